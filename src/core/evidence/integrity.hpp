#pragma once
// Integrity record and analysis: the exact digest of an image's decoded pixels plus a coarse
// 128 x 128, 16-level luma picture that survives re-encoding; a later candidate is judged
// against it as INTACT, TAMPERED (same size, localised changes) or DERIVATIVE. Stateless.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/bytes.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"

namespace lumitra {

namespace integrity {
inline constexpr int INTEGRITY_VERSION = 1;
inline constexpr int REFERENCE_SIZE = 128;                 // cells per side of the coarse grid
inline constexpr int QUANT_LEVELS = 16;                    // levels per cell (step 16)
inline constexpr int DIFF_THRESHOLD = 2;                   // a strongly changed cell
inline constexpr int BLOCK_SIZE = 8;                       // analysis block side, in cells
inline constexpr double BLOCK_CHANGE_THRESHOLD = 0.08;     // fraction of a block's cells
inline constexpr double STRONG_CHANGE_RATIO_THRESHOLD = 0.0005;
inline constexpr std::size_t REFERENCE_CELLS = REFERENCE_SIZE * REFERENCE_SIZE;
inline constexpr std::size_t PACKED_BYTES = REFERENCE_CELLS / 2;
// The longest reference text accepted when reading a record.
inline constexpr std::size_t MAX_REFERENCE_CHARS = 16384;
}  // namespace integrity

// {"version", "reference_size", "quant_levels", "source_width", "source_height",
//  "exact_rgb_sha256", "reference"} of the image. Cannot fail for a valid image.
Json create_integrity_record(const RgbImage& image);

// The analysis of `candidate` against `record`: the normal form, or the four-key "UNKNOWN"
// form when the record's reference cannot be decoded. Raises TypeError when the record is not
// an object and InvalidInput/TypeError when "source_width"/"source_height" cannot be read as
// integers.
Json analyze_integrity(const RgbImage& candidate, const Json& record);
// True when the analysis status is "INTACT".
bool verify_integrity(const RgbImage& candidate, const Json& record);

// One candidate analysed against several records (verification against every registered
// Twin): its exact digest and coarse reference are computed on first need and then reused.
// Keeps a reference to the image, which must outlive it. Not for two threads at once.
class IntegrityCandidate {
 public:
  explicit IntegrityCandidate(const RgbImage& image) : image_(image) {}
  explicit IntegrityCandidate(const RgbImage&& image) = delete;  // would outlive it
  const RgbImage& image() const { return image_; }
  // Starts making the exact digest on another thread, unless it is made or under way.
  void start_digest();
  const std::string& exact_rgb_sha256();
  const std::vector<std::uint8_t>& coarse_reference();

 private:
  const RgbImage& image_;
  std::future<std::string> pending_;
  std::optional<std::string> digest_;
  std::optional<std::vector<std::uint8_t>> coarse_;
};
// Exactly analyze_integrity(candidate.image(), record).
Json analyze_integrity(IntegrityCandidate& candidate, const Json& record);

// Internal steps, exposed for tests.
namespace detail {
// 16384 values 0..15, row-major: luma, Lanczos to 128 x 128, then v / 16.
std::vector<std::uint8_t> _grayscale_quantized(const RgbImage& image);
Bytes _pack_nibbles(const std::vector<std::uint8_t>& values);
std::vector<std::uint8_t> _unpack_nibbles(ByteView packed, std::size_t count);
std::string _encode_reference(const std::vector<std::uint8_t>& values);
// InvalidInput with the fixed messages, or the base64/zlib decoder's own message.
std::vector<std::uint8_t> _decode_reference(const Json& encoded);
// Changed-block entries of a 128 x 128 difference matrix, row-major block order.
JsonArray _block_change_map(const std::vector<std::uint8_t>& difference);
}  // namespace detail

}  // namespace lumitra

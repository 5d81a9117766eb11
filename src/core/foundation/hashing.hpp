#pragma once
// The byte forms digests and signatures are computed over, and the digests themselves.
// Stateless.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/foundation/bytes.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/raster.hpp"

namespace lumitra {

// Canonical JSON: sorted members, no white space, UTF-8 kept. A text holding an unpaired
// surrogate cannot be encoded: InvalidInput.
Bytes canonical_json_bytes(const Json& value);
std::string canonical_json(const Json& value);
std::string canonical_json_hash(const Json& value);

// "LUMITRA-CANONICAL-RGB-V4\0", width and height as big-endian u32, then the RGB rows.
Bytes canonical_rgb_bytes(const RgbImage& image);
std::string asset_commitment(const RgbImage& image);
inline std::string canonical_commitment(const RgbImage& image) { return asset_commitment(image); }

// SHA-256 of a file read in 1 MiB chunks. Missing file: MissingFile; other failures:
// SystemError.
std::string sha256_file(const std::filesystem::path& path);
inline std::string file_sha256(const std::filesystem::path& path) { return sha256_file(path); }

// 64 lower-case hex characters.
std::string sha256_bytes(ByteView data);
inline std::string sha256_bytes(std::string_view data) { return sha256_bytes(as_bytes(data)); }
// Raw 32-byte digest.
Bytes sha256_raw(ByteView data);
inline Bytes sha256_raw(std::string_view data) { return sha256_raw(as_bytes(data)); }

// SHA-256 over each argument's length (8-byte big-endian) followed by its bytes.
std::string combined_hash(std::initializer_list<ByteView> parts);

inline constexpr std::size_t kFileDigestChunk = 1 << 20;

}  // namespace lumitra

/*
 * Samples videos into frame fingerprints, copies a video under a new name, and compares two
 * sampled records. Inspection opens the file once, checks size and type on that open file, passes
 * it to the decoder and fingerprints frames spread from first to last. Copying writes to a
 * temporary neighbour of the target and renames it only when the data is complete and synced.
 * Comparison builds a matrix of frame similarities, then derives from it a mean score and the
 * longest run of matches in the same order.
 */
#include "core/evidence/video.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/evidence/fingerprint.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/text.hpp"
#include "core/media/image.hpp"
#include "core/media/video_decoder.hpp"

namespace lumitra {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSelectVideo = "Select a supported local video file";
// The figures in these messages come from the limits themselves.
static_assert(MAX_VIDEO_BYTES % (1ULL << 30) == 0, "the size limit is told in whole GiB");
// The message divides by 3600 as whole numbers, so a limit of 5400 seconds would be told as 1
// hour. The second condition rules out a fraction of a second, which the cast would drop.
static_assert(static_cast<long long>(MAX_VIDEO_SECONDS) % 3600 == 0 &&
                  MAX_VIDEO_SECONDS == static_cast<double>(static_cast<long long>(MAX_VIDEO_SECONDS)),
              "the duration limit is told in whole hours");
const std::string kTooLarge = "Video exceeds the configured " +
                              std::to_string(MAX_VIDEO_BYTES >> 30) + " GiB safety limit";
constexpr const char* kUndecodable = "Video cannot be decoded by local OpenCV/FFmpeg";
constexpr const char* kUnsafeProperties =
    "Unsafe or unsupported video dimensions, duration or frame rate";
const std::string kTooLong =
    "Video longer than " + std::to_string(static_cast<long long>(MAX_VIDEO_SECONDS) / 3600) +
    " hours is not supported in this preview";
constexpr const char* kNoFrames = "Unable to extract any video frames";
const std::string kSamplingNote = "up to " + std::to_string(FRAME_SAMPLES) +
                                  " evenly distributed decoded frames; not exhaustive";

constexpr const char* kSelfOverwrite = "Twin must not overwrite original video";
constexpr const char* kUnsupportedClone = "Unsupported video type or size";
constexpr const char* kIncompleteSuffix = ".incomplete";
constexpr std::size_t kCopyChunk = 1 << 20;

// One bar for three uses in compare_video: a frame's best match, a link in the ordered chain, and
// the mean score.
constexpr double kStrongMatch = 0.85;
constexpr const char* kSimilar = "VISUAL SIMILARITY";
constexpr const char* kInconclusive = "INCONCLUSIVE";
constexpr const char* kWarning =
    "Sparse visual frame correspondence is not proof of source, authorized reuse or AI "
    "alteration";

// ---- Files --------------------------------------------------------------------------------

[[noreturn]] void _throw_file_error(int error_number, const fs::path& path) {
  // A missing file gets its own error type; other failures carry the system error number. Callers
  // pass errno as an argument, so it is read before the string work here can change it.
  if (error_number == ENOENT) throw MissingFile("No such file: " + path.string());
  throw SystemError::from_errno(error_number, "read", path);
}

fs::path _resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec) {
    // Links are resolved in the part of the path that exists and the rest is only normalised, so
    // this also works for a target that has not been created.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (!ec) return resolved;
  }
  throw SystemError::from_errno(ec.value(), "resolve", path);
}

// ---- Comparison ---------------------------------------------------------------------------

const JsonArray& _sampled_frames(const Json& reference) {
  // Returned by reference, so the empty list must outlive the call. A missing or mistyped list is
  // treated as having no frames.
  static const JsonArray kNone;
  const Json* frames = reference.find("sampled_frames");
  return frames && frames->is_array() ? frames->as_array() : kNone;
}

// A malformed stored entry has no fingerprint, so it resembles nothing (similarity never
// throws, whatever the records hold).
const Json& _fingerprint_of(const Json& entry) {
  static const Json kNone;
  const Json* fingerprint = entry.find("fingerprint");
  return fingerprint ? *fingerprint : kNone;
}

}  // namespace

bool is_video_path(const fs::path& path) {
  // Only the name is judged, without regard to letter case; the contents are not looked at.
  const std::string extension = ascii_lower(path.extension().string());
  return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), extension) !=
         VIDEO_EXTENSIONS.end();
}

Json inspect_video(const fs::path& path, int max_samples) {
  if (!is_video_path(path)) throw InvalidInput(kSelectVideo);
  // One open file from here on: what is checked is what is decoded, whatever happens to the
  // name meanwhile.
  std::optional<OpenedFile> opened;
  try {
    opened.emplace(open_for_reading(path));
  } catch (const Error&) {
    std::error_code ec;
    // Tells a name that is missing or is not a regular file from a regular file that could not be
    // opened, since the two get different messages.
    if (!fs::is_regular_file(path, ec)) throw InvalidInput(kSelectVideo);
    throw InvalidInput(kUndecodable);  // a regular file we may not read
  }
  if (!S_ISREG(opened->status.st_mode)) throw InvalidInput(kSelectVideo);
  const auto size = static_cast<std::uint64_t>(opened->status.st_size);
  if (size > MAX_VIDEO_BYTES) throw InvalidInput(kTooLarge);
  make_blocking(opened->fd, path);

  // The descriptor moves into the decoder, so opened->fd must not be used after this.
  std::unique_ptr<VideoDecoder> decoder =
      VideoDecoder::open(std::move(opened->fd), static_cast<std::int64_t>(size),
                         ascii_lower(path.extension().string()));
  if (!decoder) throw InvalidInput(kUndecodable);

  // Judged as doubles so that absurd or NaN reports are refused rather than converted.
  const auto count = static_cast<double>(decoder->frame_count());
  const double fps = decoder->fps();
  const double width = decoder->width();
  const double height = decoder->height();
  // Stated as what must hold, then negated: comparisons with NaN are false, so a NaN frame rate
  // fails. Listing the bad cases instead would let it pass. This also ensures that fps is above
  // zero before the division below.
  const bool acceptable = count >= 1 && count <= static_cast<double>(MAX_VIDEO_FRAMES) &&
                          fps > 0 && fps <= MAX_VIDEO_FPS &&
                          width >= static_cast<double>(MIN_VIDEO_SIDE) &&
                          height >= static_cast<double>(MIN_VIDEO_SIDE) &&
                          width * height <= static_cast<double>(MAX_VIDEO_PIXELS);
  if (!acceptable) throw InvalidInput(kUnsafeProperties);
  const double duration = count / fps;
  if (duration > MAX_VIDEO_SECONDS) throw InvalidInput(kTooLong);

  const auto frames = static_cast<std::int64_t>(count);
  // A video shorter than the requested number gives each frame once. A max_samples of zero or less
  // samples nothing and ends in the error for no frames.
  const std::int64_t samples = std::min<std::int64_t>(max_samples, frames);
  // A single sample would otherwise divide by zero; with 1 it takes frame 0.
  const std::int64_t spacing_divisor = std::max<std::int64_t>(1, samples - 1);
  JsonArray entries;
  for (std::int64_t i = 0; i < samples; ++i) {
    // Multiplying before dividing spreads the rounding. 100 frames and 5 samples give 0, 24, 49,
    // 74 and 99, so first and last are both included. Since samples never exceed frames, no
    // position repeats and each is later than the one before.
    const std::int64_t position = i * (frames - 1) / spacing_divisor;
    std::optional<RgbImage> image = decoder->frame_at(position);
    if (!image) continue;  // no retry and no substitute: the entry is simply missing
    JsonObject entry;
    entry.set("frame", Json(static_cast<long long>(position)));
    // Derived from the frame number at a constant rate: frame 75 at 25 fps is 3.0 seconds.
    entry.set("seconds", Json(round_places(static_cast<double>(position) / fps, 3)));
    entry.set("fingerprint", fingerprints(*image));
    entries.emplace_back(std::move(entry));
  }
  if (entries.empty()) throw InvalidInput(kNoFrames);

  JsonObject reference;
  reference.set("fps", Json(round_places(fps, 3)));
  reference.set("duration_seconds", Json(round_places(duration, 3)));
  reference.set("width", Json(static_cast<long long>(width)));
  reference.set("height", Json(static_cast<long long>(height)));
  reference.set("sampled_frames", Json(std::move(entries)));
  reference.set("sampling", Json(kSamplingNote));
  return Json(std::move(reference));
}

std::string clone_video(const fs::path& source, const fs::path& target) {
  // Compared after resolving, so a symbolic link or a ".." path that leads to the source is
  // recognised as the source.
  if (_resolved(source) == _resolved(target)) throw InvalidInput(kSelfOverwrite);
  if (!is_video_path(source)) throw InvalidInput(kUnsupportedClone);
  // An early check by name, before anything is created. The opened file is checked again for its
  // type, and the limit is enforced again while copying.
  struct stat source_stat {};
  if (::stat(source.c_str(), &source_stat) != 0) _throw_file_error(errno, source);
  if (static_cast<std::uint64_t>(source_stat.st_size) > MAX_VIDEO_BYTES) {
    throw InvalidInput(kUnsupportedClone);
  }
  if (target.filename().empty()) throw InvalidInput("Twin path must name a file");

  // Appending to the full target name keeps the temporary file in the target's directory, so the
  // rename stays within a directory and replaces the target in one step.
  fs::path temp = target;
  temp += kIncompleteSuffix;
  // From here on the temporary name goes away whatever happens, a stale one included.
  RemoveOnExit remove_temp(temp);

  // O_NONBLOCK keeps a FIFO wearing a video name from blocking the open.
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (input.get() < 0) _throw_file_error(errno, source);
  struct stat opened {};
  // Asks the open descriptor, not the name, which may lead to another file since the first check.
  if (::fstat(input.get(), &opened) != 0) throw SystemError::from_errno(errno, "read", source);
  if (!S_ISREG(opened.st_mode)) throw InvalidInput(kUnsupportedClone);

  // Owner-only from the first byte, whatever the umask; exclusive, so never through a link.
  FileDescriptor output = create_exclusive(temp, 0600);

  std::uint64_t copied = 0;
  read_chunks(input.get(), kCopyChunk, source, [&](ByteView piece) {
    // Counted before writing, so the piece that crosses the limit never reaches the temporary
    // file.
    copied += piece.size();
    // A source still growing past the limit is refused rather than copied without end.
    if (copied > MAX_VIDEO_BYTES) throw InvalidInput(kUnsupportedClone);
    write_all(output.get(), piece, temp);
  });
  // The data is synced before the rename, so that after a crash the final name should not stand
  // for a half-written copy.
  sync_file(output.get(), temp);
  close_file(output, temp);
  input.close();

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    throw SystemError::from_errno(errno, "move the copy to", target);
  }
  // Released only after the rename succeeded; a failed rename still removes the temporary file.
  remove_temp.release();
  // Syncing the directory makes the rename itself durable, which syncing the file does not do.
  sync_directory(target.parent_path());

  // Read back from the finished target, so the digest describes the stored file and not the bytes
  // as they passed through.
  return sha256_file(target);
}

Json compare_video(const Json& reference, const Json& candidate) {
  const JsonArray& r = _sampled_frames(reference);
  const JsonArray& c = _sampled_frames(candidate);
  // A side beyond the bound is judged like one without frames, before anything is allocated.
  const auto unusable = [](const JsonArray& frames) {
    return frames.empty() || frames.size() > MAX_COMPARED_FRAMES;
  };
  if (unusable(r) || unusable(c)) {
    JsonObject short_form;
    // This form leaves out the frame counts and the warning that the full form has.
    short_form.set("status", Json(kInconclusive));
    short_form.set("score", Json(0.0));
    short_form.set("matched_frames", Json(0));
    short_form.set("temporally_ordered_matches", Json(0));
    return Json(std::move(short_form));
  }

  const std::size_t rows = r.size();
  const std::size_t cols = c.size();
  // One row for each reference frame and one column for each candidate frame, stored row by row.
  std::vector<double> s(rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      s[i * cols + j] = similarity(_fingerprint_of(r[i]), _fingerprint_of(c[j]));
    }
  }

  double total = 0.0;
  long long strong = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    // Each reference frame takes its best candidate frame, and several may take the same one.
    // Bests of 0.9, 0.8 and 1.0 give a score of 0.9 and 2 strong matches. The mean covers
    // reference frames only, so swapping the arguments can change the score.
    const double best = *std::max_element(s.begin() + static_cast<std::ptrdiff_t>(i * cols),
                                          s.begin() + static_cast<std::ptrdiff_t>((i + 1) * cols));
    total += best;
    if (best >= kStrongMatch) ++strong;
  }
  const double score = total / static_cast<double>(rows);

  // Longest chain of strong matches whose order agrees in both lists, each frame used once.
  std::vector<long long> d((rows + 1) * (cols + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> long long& { return d[i * (cols + 1) + j]; };
  for (std::size_t i = 1; i <= rows; ++i) {
    for (std::size_t j = 1; j <= cols; ++j) {
      // Either frame may be skipped at no cost; a strong pair extends the chain that ended before
      // both. If reference frames 0, 1 and 2 match candidate frames 2, 0 and 1, all three are
      // strong but the longest ordered chain is 2.
      long long value = std::max(at(i - 1, j), at(i, j - 1));
      if (s[(i - 1) * cols + (j - 1)] >= kStrongMatch) value = std::max(value, at(i - 1, j - 1) + 1);
      at(i, j) = value;
    }
  }
  const long long ordered = at(rows, cols);

  // A high score alone is not enough: one identical frame, or three matching frames in reverse
  // order, gives a chain of 1 and stays INCONCLUSIVE. The unrounded score is tested, so 0.84996
  // fails although it is reported as 0.85.
  const bool similar = score >= kStrongMatch && strong >= 2 && ordered >= 2;
  JsonObject comparison;
  comparison.set("status", Json(similar ? kSimilar : kInconclusive));
  comparison.set("score", Json(round_places(score, 4)));
  comparison.set("matched_frames", Json(strong));
  comparison.set("temporally_ordered_matches", Json(ordered));
  comparison.set("reference_frames", Json(static_cast<long long>(rows)));
  comparison.set("candidate_frames", Json(static_cast<long long>(cols)));
  comparison.set("warning", Json(kWarning));
  return Json(std::move(comparison));
}

}  // namespace lumitra

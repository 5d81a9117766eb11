#pragma once
// Video Twins: safety checks and sampled-frame references of local videos, the exact byte copy
// that becomes the Twin, and the comparison of two references. Stateless.
//
// Decoding goes through FFmpeg's libraries (core/video_decoder), restricted to the real
// containers of the video extensions; every limit on the file and on what the decoder reports
// is checked before any frame is sampled, and every sampled frame must have the announced size.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/media/video_decoder.hpp"  // MAX_VIDEO_PIXELS

namespace lumitra {

// Lower-cased file extensions treated as video everywhere in the application.
inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {".avi", ".mkv", ".mov",
                                                                     ".mp4", ".webm"};
// Largest video file accepted (inclusive).
inline constexpr std::uint64_t MAX_VIDEO_BYTES = 4294967296ULL;
// Default number of sampled frames.
inline constexpr int FRAME_SAMPLES = 12;

// What the decoder may report (all bounds inclusive of what is accepted).
inline constexpr std::int64_t MAX_VIDEO_FRAMES = 100'000'000;
inline constexpr double MAX_VIDEO_FPS = 240.0;
inline constexpr std::int64_t MIN_VIDEO_SIDE = 32;
inline constexpr double MAX_VIDEO_SECONDS = 14400.0;

// The most sampled frames a side may have in a comparison: far more than any sampling makes,
// few enough that the table of similarities stays small. A stored reference with more is no
// reference this module wrote.
inline constexpr std::size_t MAX_COMPARED_FRAMES = 1000;

// True when the path's extension, lower-cased, is one of VIDEO_EXTENSIONS. Looks at the name
// only, never at the file.
bool is_video_path(const std::filesystem::path& path);

// Checks the file and samples up to `max_samples` evenly spaced frames into a video reference
// {"fps", "duration_seconds", "width", "height", "sampled_frames", "sampling"}. Every refusal is
// an InvalidInput with the user-facing reason; the decoder is released on every path. The file
// is opened once and everything after the name check reads that open file.
Json inspect_video(const std::filesystem::path& path, int max_samples = FRAME_SAMPLES);

// Copies `source` byte for byte to `target` through an exclusive "<target>.incomplete" file that
// is synced and then renamed onto `target` (mode 0600), and returns the SHA-256 hex digest of
// `target` as read back from disk. Refusals are InvalidInput; I/O failures SystemError (a
// missing source MissingFile). The temporary is removed on every failure path, including a
// stale one left by an earlier run. Streams in 1 MiB chunks.
std::string clone_video(const std::filesystem::path& source, const std::filesystem::path& target);

// Matches the candidate's sampled frames against the reference's and reports
// {"status", "score", "matched_frames", "temporally_ordered_matches", "reference_frames",
// "candidate_frames", "warning"}; the four-member short form when either side has no frames
// or more than MAX_COMPARED_FRAMES. Never throws for references of any shape or size.
Json compare_video(const Json& reference, const Json& candidate);

}  // namespace lumitra

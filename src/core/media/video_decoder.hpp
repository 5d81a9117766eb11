#pragma once
// Frames of a local video file, decoded with FFmpeg's libraries from a descriptor already open.
//
// Only the QuickTime/MP4, Matroska/WebM and AVI demuxers may read the file. The demuxer is
// chosen from the content and checked against that list before it parses anything, so
// playlists, concatenation lists, image sequences and every other format FFmpeg knows are
// refused. All reads go through the given descriptor (never a name that could be looked up
// again), and the demuxer cannot open any other file or URL. Every decoded frame must have the
// size the container announced: decoders refuse larger pictures before allocating them, and a
// frame of another size counts as a frame that did not come back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/raster.hpp"

namespace lumitra {

// The largest frame accepted, in pixels (width x height, inclusive).
inline constexpr std::int64_t MAX_VIDEO_PIXELS = 33'000'000;

class VideoDecoder {
 public:
  // Opens the video held by `file`, a regular file open for reading (its offset is not used).
  // Only its first `size` bytes are read. `extension` (".mp4", ...) is a hint to the format
  // probe, as a file name would be. nullptr when the content is not one of the accepted
  // containers or holds no video stream that can be decoded.
  static std::unique_ptr<VideoDecoder> open(FileDescriptor file, std::int64_t size,
                                            std::string_view extension);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // What the container reports, taken as OpenCV's FFmpeg back end takes it (so references
  // made before keep their meaning): the stream's frame count, else its duration times the
  // frame rate; the average frame rate, else FFmpeg's guess, else the time base. Either may be
  // zero, negative, NaN or infinite for hostile files; the caller judges them.
  std::int64_t frame_count() const;
  double fps() const;
  // The frame size as displayed: a rotation of a quarter turn asked by the container swaps
  // the stored width and height.
  int width() const;
  int height() const;

  // Seeks to frame `index` (0 is the first frame decoded) and decodes it, as RGB, turned as
  // the container asks. nullopt when no frame comes back there, or the frame is not of the
  // announced size. Each result is converted afresh from that frame's own pixels.
  std::optional<RgbImage> frame_at(std::int64_t index);

 private:
  struct State;
  explicit VideoDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumitra

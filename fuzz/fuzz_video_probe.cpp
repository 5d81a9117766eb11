// Video opening from an open descriptor: demuxer choice and its restriction, header parsing,
// stream probing, seeking and the size check of decoded frames. The first byte picks the
// extension hint; the rest is the file, held in an anonymous memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/evidence/video.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/media/video_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view extension = lumitra::VIDEO_EXTENSIONS[data[0] % 5];
  lumitra::FileDescriptor file(::memfd_create("video", MFD_CLOEXEC));
  if (file.get() < 0) return 0;
  std::size_t written = 0;
  while (written < size - 1) {
    const ssize_t n = ::write(file.get(), data + 1 + written, size - 1 - written);
    if (n <= 0) return 0;
    written += static_cast<std::size_t>(n);
  }
  auto decoder = lumitra::VideoDecoder::open(std::move(file), static_cast<std::int64_t>(size - 1),
                                             extension);
  if (!decoder) return 0;
  const std::int64_t count = decoder->frame_count();
  // A few samples as inspect_video takes them, bounded so that one input stays quick.
  const std::array<std::int64_t, 3> positions = {0, count / 2, count - 1};
  for (const std::int64_t position : positions) {
    if (position < 0 || position > 10'000) continue;
    const auto frame = decoder->frame_at(position);
    if (frame && (frame->width != decoder->width() || frame->height != decoder->height())) {
      __builtin_trap();  // a frame of another size than announced came back
    }
  }
  return 0;
}

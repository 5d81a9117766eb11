#include "core/media/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vips/vips8>

// After <cstdio>: the JPEG library's header needs FILE declared.
#include <jerror.h>
#include <jpeglib.h>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/handle.hpp"
#include "core/foundation/task_runner.hpp"
#include "core/media/resample.hpp"

namespace lumitra {

namespace {

using vips::VImage;

std::atomic<std::int64_t> g_max_pixels{DEFAULT_MAX_IMAGE_PIXELS};

// ---- Small RAII helpers ------------------------------------------------------------------

void release_blob(VipsBlob* blob) noexcept { vips_area_unref(VIPS_AREA(blob)); }
// One reference to a VipsBlob (libvips' ref-counted byte area).
using Blob = Handle<VipsBlob, release_blob>;

// The last line libvips wrote to its (process-wide) error buffer, which is then cleared so
// that messages do not pile up across calls.
std::string vips_message(const vips::VError& error) {
  std::string_view text = error.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  std::string message(text);
  vips_error_clear();
  return message.empty() ? "unknown image library error" : message;
}

[[noreturn]] void throw_decode_error(const vips::VError& error) {
  throw InvalidInput("Unable to decode image: " + vips_message(error));
}

// ---- Formats -----------------------------------------------------------------------------

enum class Format { Jpeg, Png, Webp, Tiff, Bmp };

constexpr std::size_t kSniffBytes = 32;

// The format is chosen from the content alone, never from a file name or a content type.
Format sniff(ByteView head) {
  auto starts = [&](std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    if (head.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (head.empty()) throw InvalidInput("Unable to decode image: the data is empty");
  if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::Webp;
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A}) ||
      starts({'I', 'I', 0x2B, 0x00}) || starts({'M', 'M', 0x00, 0x2B})) {
    return Format::Tiff;
  }
  if (starts({'B', 'M'})) return Format::Bmp;
  throw InvalidInput(
      "Unable to decode image: unsupported or unrecognised format (JPEG, PNG, WebP, TIFF and BMP "
      "are accepted)");
}

void check_pixel_guard(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) {
    throw InvalidInput("Unable to decode image: invalid image dimensions");
  }
  const std::int64_t limit = g_max_pixels.load();
  // Dimensions come from untrusted headers; compare without overflowing.
  if (width > limit || height > limit / width) {
    throw InvalidInput("Image size " + std::to_string(width) + " x " + std::to_string(height) +
                       " exceeds the decompression limit of " + std::to_string(limit) +
                       " pixels");
  }
}

// ---- BMP (OpenCV) --------------------------------------------------------------------------

std::int32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[at]) |
                                   static_cast<std::uint32_t>(b[at + 1]) << 8 |
                                   static_cast<std::uint32_t>(b[at + 2]) << 16 |
                                   static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Reads the BMP info header ourselves so the guard runs before OpenCV allocates anything.
ImageSize bmp_size(ByteView head) {
  if (head.size() < 26) throw InvalidInput("Unable to decode image: truncated BMP header");
  const std::int32_t header_size = le32(head, 14);
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (header_size == 12) {  // OS/2 BITMAPCOREHEADER: 16-bit dimensions
    width = head[18] | head[19] << 8;
    height = head[20] | head[21] << 8;
  } else if (header_size >= 16 && header_size <= 4096) {
    width = le32(head, 18);
    height = le32(head, 22);
    if (height < 0) height = -height;  // top-down bitmap
  } else {
    throw InvalidInput("Unable to decode image: invalid BMP header");
  }
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
    throw InvalidInput("Unable to decode image: invalid image dimensions");
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

RgbImage decode_bmp(ByteView data) {
  const ImageSize size = bmp_size(data);
  check_pixel_guard(size.width, size.height);
  cv::Mat encoded(1, static_cast<int>(data.size()), CV_8U,
                  const_cast<std::uint8_t*>(data.data()));  // imdecode only reads it
  cv::Mat decoded;
  try {
    decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    throw InvalidInput(std::string("Unable to decode image: ") + e.what());
  }
  if (decoded.empty() || decoded.type() != CV_8UC3 || decoded.cols != size.width ||
      decoded.rows != size.height) {
    throw InvalidInput("Unable to decode image: invalid or truncated BMP data");
  }
  RgbImage out(decoded.cols, decoded.rows);
  for (int y = 0; y < decoded.rows; ++y) {
    const std::uint8_t* src = decoded.ptr<std::uint8_t>(y);
    std::uint8_t* dst = out.row(y);
    for (int x = 0; x < decoded.cols; ++x) {  // OpenCV gives B, G, R
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  }
  return out;
}

// ---- libvips loading -----------------------------------------------------------------------

// Where the encoded bytes come from: a descriptor of an open file, or memory owned by the
// caller for the duration of the call.
struct Input {
  int fd = -1;
  ByteView data;
};

vips::VSource make_source(const Input& input) {
  if (input.fd >= 0) return vips::VSource::new_from_descriptor(input.fd);
  return vips::VSource::new_from_memory(input.data.data(), input.data.size());
}

// Opens the image with the loader of the sniffed format only; the header is read, no pixels.
VImage open_vips(Format format, const Input& input) {
  vips::VSource source = make_source(input);
  auto options = [] {
    return VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_ERROR);
  };
  switch (format) {
    case Format::Jpeg: return VImage::jpegload_source(source, options());
    case Format::Png: return VImage::pngload_source(source, options());
    case Format::Webp: return VImage::webpload_source(source, options());
    case Format::Tiff: return VImage::tiffload_source(source, options());
    case Format::Bmp: break;
  }
  throw InvalidInput("Unable to decode image: unsupported format");
}

bool needs_colour_conversion(VipsInterpretation interpretation) {
  switch (interpretation) {
    case VIPS_INTERPRETATION_CMYK:
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_HSV:
    case VIPS_INTERPRETATION_scRGB:
      return true;
    default:
      return false;
  }
}

// Every mode becomes 8-bit, 3-band RGB. Alpha is dropped, not composited: the colour values
// are kept as stored, as a plain "convert to RGB" does. Embedded ICC profiles of RGB and grey
// images are ignored; CMYK and other colour spaces go through the library's conversion.
VImage normalise_to_rgb8(VImage image) {
  if (needs_colour_conversion(image.interpretation())) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.has_alpha()) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
      break;
    case VIPS_FORMAT_USHORT:  // 16-bit: keep the high byte
      image = image.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
      break;
    case VIPS_FORMAT_COMPLEX:
    case VIPS_FORMAT_DPCOMPLEX:
      throw InvalidInput("Unable to decode image: complex pixel values are not supported");
    default:  // signed, 32-bit and float samples: clipped to 0..255
      image = image.cast(VIPS_FORMAT_UCHAR);
      break;
  }
  if (image.bands() == 1 || image.bands() == 2) {
    VImage grey = image.bands() == 1 ? image : image.extract_band(0);
    image = VImage::bandjoin({grey, grey, grey});
  } else if (image.bands() > 3) {
    image = image.extract_band(0, VImage::option()->set("n", 3));
  }
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// How far the rows of a raster being decoded have come, for a reduction that runs beside the
// decoding on another thread.
class RowProgress {
 public:
  // Thrown to the reading side when the decoding failed; the decoding side reports why.
  struct Abandoned {};

  void start(const std::uint8_t* base) {
    std::lock_guard lock(mutex_);
    base_ = base;
    changed_.notify_all();
  }
  void publish(int rows) {
    std::lock_guard lock(mutex_);
    rows_ = rows;
    changed_.notify_all();
  }
  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }
  const std::uint8_t* wait_start() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return base_ != nullptr || failed_; });
    if (failed_) throw Abandoned{};
    return base_;
  }
  void wait_rows(int rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rows_ >= rows || failed_; });
    if (rows_ < rows) throw Abandoned{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* base_ = nullptr;
  int rows_ = 0;
  bool failed_ = false;
};

// Pulls the pixels through the pipeline on the calling thread, strip by strip from the top,
// into `out`, telling `progress` (when given) where the rows are and how many are in place.
// libvips' worker pool is deliberately not used here: with a sequential loader it can let a
// failure inside the data (a CRC error, say) go unreported and hand back a partial image.
void render_rgb_into(const VImage& image, RgbImage& out, RowProgress* progress) {
  if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR) {
    throw OperationError("Image conversion did not produce 8-bit RGB");
  }
  const int width = image.width();
  const int height = image.height();
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  // Rows are appended as their strips decode, into memory reserved but not yet touched: data
  // that turns out damaged fails after the work its valid part asked for, not after a whole
  // raster was allocated and cleared. The reservation is never exceeded, so the rows stay
  // where a reader on another thread was told they are.
  out.pixels.clear();
  out.pixels.reserve(row_bytes * static_cast<std::size_t>(height));
  if (progress) progress->start(out.pixels.data());
  vips::VRegion region = image.region();
  constexpr int kStripRows = 128;
  for (int top = 0; top < height; top += kStripRows) {
    const int rows = std::min(kStripRows, height - top);
    region.prepare(0, top, width, rows);
    for (int y = top; y < top + rows; ++y) {
      const auto* row = static_cast<const std::uint8_t*>(
          static_cast<const void*>(VIPS_REGION_ADDR(region.get_region(), 0, y)));
      out.pixels.insert(out.pixels.end(), row, row + row_bytes);
    }
    if (progress) progress->publish(top + rows);
  }
  out.width = width;
  out.height = height;
}

RgbImage render_rgb(const VImage& image) {
  RgbImage out;
  render_rgb_into(image, out, nullptr);
  return out;
}

// The EXIF orientation tag (1..8) as libvips parsed it from the header; 1 when absent or odd.
int orientation_of(const VImage& image) {
  if (vips_image_get_typeof(image.get_image(), VIPS_META_ORIENTATION) == 0) return 1;
  const int value = image.get_int(VIPS_META_ORIENTATION);
  return value >= 1 && value <= 8 ? value : 1;
}

// Turns/flips stored pixels so they stand upright for an EXIF orientation tag.
RgbImage apply_exif_orientation(RgbImage stored, int orientation) {
  if (orientation == 1) return stored;
  const int w = stored.width;
  const int h = stored.height;
  const bool swaps = orientation >= 5;
  RgbImage out(swaps ? h : w, swaps ? w : h);
  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* dst = out.row(y);
    for (int x = 0; x < out.width; ++x) {
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                      // mirrored left-right
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;      // half turn
        case 4: sy = h - 1 - y; break;                      // mirrored top-bottom
        case 5: sx = y; sy = x; break;                      // transposed
        case 6: sx = y; sy = h - 1 - x; break;              // quarter turn clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;      // transversed
        case 8: sx = w - 1 - y; sy = x; break;              // quarter turn anticlockwise
        default: break;
      }
      std::memcpy(dst + 3 * x, stored.row(sy) + 3 * sx, 3);
    }
  }
  return out;
}

// ---- Structure checks ------------------------------------------------------------------------

// More scans than any encoder writes (libjpeg's own progressions have at most 10; hand-made
// scripts a few dozen), and libjpeg-turbo's figure for untrusted input. Each scan of a
// progressive image is another pass over its whole coefficient buffer.
constexpr int kMaxJpegScans = 500;

// Reads the encoded bytes front to back: memory, or a file through pread in blocks (the
// descriptor's offset, which libvips reads with, is left alone).
class ByteReader {
 public:
  explicit ByteReader(const Input& input) : input_(input) {
    if (input_.fd >= 0) {
      struct stat status {};
      if (::fstat(input_.fd, &status) != 0) {
        throw SystemError(errno, std::string("Could not read the image: ") + std::strerror(errno));
      }
      size_ = static_cast<std::uint64_t>(status.st_size);
    } else {
      size_ = input_.data.size();
    }
  }

  // The next byte, or -1 at the end of the data.
  int next() {
    if (!available()) return -1;
    ++offset_;
    return block_[start_++];
  }

  // Consumes bytes up to and including the next 0xFF; false when the data ends first.
  bool past_next_ff() {
    while (available()) {
      const std::size_t left = block_.size() - start_;
      const void* found = std::memchr(block_.data() + start_, 0xFF, left);
      if (found) {
        const auto taken = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) -
                                                    (block_.data() + start_)) + 1;
        start_ += taken;
        offset_ += taken;
        return true;
      }
      start_ += left;
      offset_ += left;
    }
    return false;
  }

  // Skips `count` bytes; false when the data ends first.
  bool skip(std::uint64_t count) {
    const std::uint64_t in_block = std::min<std::uint64_t>(count, block_.size() - start_);
    start_ += static_cast<std::size_t>(in_block);
    offset_ += in_block;
    count -= in_block;
    if (count == 0) return true;
    if (count > size_ - offset_) {
      offset_ = size_;
      return false;
    }
    offset_ += count;
    return true;
  }

 private:
  bool available() {
    if (start_ < block_.size()) return true;
    block_ = {};
    start_ = 0;
    if (offset_ >= size_) return false;
    if (input_.fd < 0) {
      // Memory: one block over the rest of the data, without copying.
      block_ = ByteView(input_.data.data() + offset_, input_.data.size() - offset_);
      return true;
    }
    storage_.resize(1 << 16);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(storage_.size(), size_ - offset_));
    const ssize_t got = read_at(input_.fd, std::span(storage_.data(), want), offset_);
    if (got < 0) throw SystemError(errno, std::string("Could not read the image: ") + std::strerror(errno));
    if (got == 0) {
      size_ = offset_;  // the file shrank
      return false;
    }
    block_ = ByteView(storage_.data(), static_cast<std::size_t>(got));
    return true;
  }

  const Input& input_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;  // of the next byte to read
  Bytes storage_;
  ByteView block_;
  std::size_t start_ = 0;  // of the next byte within block_
};

// The code of the next marker, skipping stray bytes and 0xFF fill as libjpeg does (and, inside
// entropy-coded data, stuffed zeros and restart markers); -1 when the data ends first.
int next_jpeg_marker(ByteReader& in, bool in_entropy_data) {
  while (true) {
    if (!in.past_next_ff()) return -1;
    int code = in.next();
    while (code == 0xFF) code = in.next();
    if (code < 0) return -1;
    if (code == 0x00) continue;
    if (in_entropy_data && code >= 0xD0 && code <= 0xD7) continue;
    return code;
  }
}

// Walks the marker segments and entropy-coded data of a JPEG up to its end-of-image marker,
// without decoding. Data that ends before that marker is truncated, which libjpeg would only
// notice after setting up (and, for a progressive image, clearing) buffers for the whole
// picture; it is refused here instead, as is an absurd number of scans.
void check_jpeg_structure(const Input& input) {
  const auto refuse = [](const std::string& why) {
    throw InvalidInput("Unable to decode image: " + why);
  };
  ByteReader in(input);
  in.skip(2);  // the start-of-image marker, sniffed already
  int scans = 0;
  int marker = next_jpeg_marker(in, false);
  while (true) {
    if (marker < 0) refuse("truncated JPEG data (no end-of-image marker)");
    if (marker == 0xD9) return;
    const bool has_length =
        marker != 0xD8 && marker != 0x01 && !(marker >= 0xD0 && marker <= 0xD7);
    if (has_length) {
      const int high = in.next();
      const int low = in.next();
      if (low < 0) refuse("truncated JPEG data (no end-of-image marker)");
      const int length = high << 8 | low;
      if (length < 2) refuse("damaged JPEG marker segment");
      if (!in.skip(static_cast<std::uint64_t>(length - 2))) {
        refuse("truncated JPEG data (no end-of-image marker)");
      }
    }
    if (marker == 0xDA) {
      if (++scans > kMaxJpegScans) {
        refuse("JPEG with more than " + std::to_string(kMaxJpegScans) + " scans");
      }
      marker = next_jpeg_marker(in, true);
    } else {
      marker = next_jpeg_marker(in, false);
    }
  }
}

// ---- Entropy-coded data that ends early -------------------------------------------------------

// libjpeg meets the end of a scan's data before the scan's last block only with a warning, and
// then decodes the rest of the picture from zeros: a few hundred bytes become a grey raster of
// whatever size the header announces. The image library used for the real decode cannot be told
// to fail on that one warning alone (only on every warning, which would refuse harmless damage
// such as stray bytes before a marker), so the entropy-coded data is walked once with libjpeg
// itself beforehand: Huffman decoding only, no picture made. For a single-scan image that is
// one row of blocks at a time; a multi-scan (progressive) image is gathered into libjpeg's
// coefficient buffer as the real decode does, and the walk stops at the first block past the
// data, before the rest of that buffer is touched.

struct JpegCheck {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr source{};
  std::jmp_buf escape{};
  int failure_code = 0;       // the libjpeg message that ended the walk
  char failure[JMSG_LENGTH_MAX] = {};
  const Input* input = nullptr;
  std::uint64_t offset = 0;   // next byte of a file to read
  std::uint8_t buffer[1 << 16] = {};
  std::uint8_t end_marker[2] = {0xFF, JPEG_EOI};
  int read_errno = 0;
};

JpegCheck* check_of(j_common_ptr info) { return static_cast<JpegCheck*>(info->client_data); }

[[noreturn]] void jpeg_check_error(j_common_ptr info) {
  JpegCheck* check = check_of(info);
  check->failure_code = info->err->msg_code;
  info->err->format_message(info, check->failure);
  std::longjmp(check->escape, 1);
}

void jpeg_check_message(j_common_ptr info, int level) {
  // Warnings other than data that ends early are left to the real decode, which recovers from
  // them as before; trace messages are dropped.
  if (level == -1 &&
      (info->err->msg_code == JWRN_HIT_MARKER || info->err->msg_code == JWRN_JPEG_EOF)) {
    jpeg_check_error(info);
  }
}

void jpeg_check_output(j_common_ptr) {}

void jpeg_check_init_source(j_decompress_ptr) {}

boolean jpeg_check_fill(j_decompress_ptr info) {
  JpegCheck* check = check_of(reinterpret_cast<j_common_ptr>(info));
  std::size_t got = 0;
  if (check->input->fd >= 0) {
    // pread: the descriptor's offset, which the image library reads with, is left alone.
    const ssize_t n = read_at(check->input->fd, check->buffer, check->offset);
    if (n < 0) {
      check->read_errno = errno;
      ERREXIT(info, JERR_FILE_READ);
    }
    got = static_cast<std::size_t>(n);
  } else if (check->offset < check->input->data.size()) {
    got = std::min<std::size_t>(sizeof check->buffer, check->input->data.size() - check->offset);
    std::memcpy(check->buffer, check->input->data.data() + check->offset, got);
  }
  check->offset += got;
  if (got == 0) {
    WARNMS(info, JWRN_JPEG_EOF);  // refused by jpeg_check_message
    info->src->next_input_byte = check->end_marker;
    info->src->bytes_in_buffer = 2;
    return TRUE;
  }
  info->src->next_input_byte = check->buffer;
  info->src->bytes_in_buffer = got;
  return TRUE;
}

void jpeg_check_skip(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  auto left = static_cast<std::size_t>(count);
  while (left > info->src->bytes_in_buffer) {
    left -= info->src->bytes_in_buffer;
    info->src->bytes_in_buffer = 0;
    jpeg_check_fill(info);
  }
  info->src->next_input_byte += left;
  info->src->bytes_in_buffer -= left;
}

void jpeg_check_term_source(j_decompress_ptr) {}

// Runs the walk; false (with the check's failure set) when libjpeg gave up or the data ended
// early. Nothing here may own memory that needs a destructor: libjpeg leaves by longjmp.
bool walk_jpeg_entropy(JpegCheck& check) {
  jpeg_decompress_struct& info = check.info;
  info.err = jpeg_std_error(&check.errors);
  check.errors.error_exit = jpeg_check_error;
  check.errors.emit_message = jpeg_check_message;
  check.errors.output_message = jpeg_check_output;
  if (setjmp(check.escape)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.client_data = &check;
  check.source.init_source = jpeg_check_init_source;
  check.source.fill_input_buffer = jpeg_check_fill;
  check.source.skip_input_data = jpeg_check_skip;
  check.source.resync_to_restart = jpeg_resync_to_restart;
  check.source.term_source = jpeg_check_term_source;
  info.src = &check.source;
  jpeg_read_header(&info, TRUE);
  // The cheapest output: an eighth of the size, luma alone where the data allows it. Every
  // block is still Huffman-decoded.
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  if (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_GRAYSCALE) {
    info.out_color_space = JCS_GRAYSCALE;
  }
  // A multi-scan image is read whole here, into the coefficient buffer.
  jpeg_start_decompress(&info);
  if (info.output_height > 1) jpeg_skip_scanlines(&info, info.output_height - 1);
  // The last row needs the last row of blocks decoded.
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                            info.output_width * info.output_components, 1);
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
  jpeg_destroy_decompress(&info);
  return true;
}

void check_jpeg_entropy(const Input& input) {
  auto check = std::make_unique<JpegCheck>();
  check->input = &input;
  if (walk_jpeg_entropy(*check)) return;
  if (check->failure_code == JERR_FILE_READ && check->read_errno != 0) {
    throw SystemError(check->read_errno, std::string("Could not read the image: ") +
                                             std::strerror(check->read_errno));
  }
  throw InvalidInput(std::string("Unable to decode image: ") + check->failure);
}

// The picture opened with its size (and, for a JPEG, its structure and scan data) checked, as
// 8-bit RGB, with the EXIF turn still to apply (1: none). libvips' errors pass unchanged.
struct CheckedPicture {
  VImage rgb;
  int orientation = 1;
};
CheckedPicture open_checked(Format format, const Input& input, bool apply_orientation) {
  VImage image = open_vips(format, input);
  check_pixel_guard(image.width(), image.height());
  if (format == Format::Jpeg) {
    check_jpeg_structure(input);
    check_jpeg_entropy(input);
  }
  const int orientation = apply_orientation ? orientation_of(image) : 1;
  return {normalise_to_rgb8(image), orientation};
}

RgbImage decode_vips(Format format, const Input& input, bool apply_orientation) {
  try {
    const CheckedPicture picture = open_checked(format, input, apply_orientation);
    return apply_exif_orientation(render_rgb(picture.rgb), picture.orientation);
  } catch (const vips::VError& e) {
    throw_decode_error(e);
  }
}

void check_target_size(int width, int height);

// decode_vips, then the Lanczos reduction to the size `target` names for the upright size.
// Upright as stored (no turn to apply), the reduction runs on another thread beside the
// decoding, row window by row window as the strips land: the same bytes, sooner.
RgbImage decode_vips_reduced(Format format, const Input& input, bool apply_orientation,
                             const ReducedSize& target) {
  try {
    const CheckedPicture picture = open_checked(format, input, apply_orientation);
    const VImage& rgb = picture.rgb;
    const int orientation = picture.orientation;
    if (orientation != 1) {
      RgbImage upright = apply_exif_orientation(render_rgb(rgb), orientation);
      const auto size = target(ImageSize{upright.width, upright.height});
      return size ? resize_lanczos(upright, size->width, size->height) : upright;
    }
    const int width = rgb.width();
    const int height = rgb.height();
    const auto size = target(ImageSize{width, height});
    if (!size) return render_rgb(rgb);
    check_target_size(size->width, size->height);
    // Declared in this order so that the reduction has finished (the future waits for it)
    // before the rows it reads and their progress go, on failure too.
    RgbImage stored;
    RowProgress progress;
    std::future<std::vector<std::uint8_t>> reduced = in_background([&] {
      const std::uint8_t* base = progress.wait_start();
      return resample_arriving(RasterView{base, width, height, 3}, size->width, size->height,
                               ResampleFilter::lanczos3,
                               [&progress](int rows) { progress.wait_rows(rows); });
    });
    try {
      render_rgb_into(rgb, stored, &progress);
    } catch (...) {
      progress.fail();
      throw;
    }
    RgbImage result;
    result.width = size->width;
    result.height = size->height;
    result.pixels = reduced.get();
    return result;
  } catch (const vips::VError& e) {
    throw_decode_error(e);
  }
}

ImageSize size_vips(Format format, const Input& input) {
  try {
    VImage image = open_vips(format, input);
    return {image.width(), image.height()};
  } catch (const vips::VError& e) {
    throw_decode_error(e);
  }
}

// ---- Files ---------------------------------------------------------------------------------

FileDescriptor open_image_file(const std::filesystem::path& path) {
  OpenedFile file = open_for_reading(path);
  if (S_ISDIR(file.status.st_mode)) throw SystemError::from_errno(EISDIR, path);
  // Pipes, sockets and devices could block or never end.
  if (!S_ISREG(file.status.st_mode)) {
    throw InvalidInput("Unable to decode image: '" + path.string() + "' is not a regular file");
  }
  make_blocking(file.fd, path);
  return std::move(file.fd);
}

// Reads up to `limit` bytes from the start of the file (pread: the offset is left alone).
Bytes read_prefix(const FileDescriptor& file, const std::filesystem::path& path,
                  std::size_t limit) {
  Bytes out;
  std::uint8_t buffer[1 << 16];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t got = read_at(file.get(), std::span(buffer, want), out.size());
    if (got < 0) throw SystemError::from_errno(errno, path);
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

void check_target_size(int width, int height) {
  if (width <= 0 || height <= 0) throw InvalidInput("Target image size must be positive");
}

void check_box(int width, int height, const PixelBox& box) {
  if (box.left < 0 || box.top < 0 || box.right > width || box.bottom > height ||
      box.left >= box.right || box.top >= box.bottom) {
    throw InvalidInput("Crop box lies outside the image");
  }
}

void check_source(int width, int height, std::size_t bytes, int bands) {
  if (width <= 0 || height <= 0 ||
      bytes != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * bands) {
    throw InvalidInput("Image buffer does not match its size");
  }
}

Bytes blob_bytes(VipsBlob* raw) {
  const Blob blob(raw);
  std::size_t size = 0;
  const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob.get(), &size));
  return Bytes(data, data + size);
}

VImage wrap_rgb(const RgbImage& image) {
  check_source(image.width, image.height, image.pixels.size(), 3);
  return VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()),
                                 image.pixels.size(), image.width, image.height, 3,
                                 VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace

// ---- Library set-up --------------------------------------------------------------------------

void init_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("lumitra") != 0) {
      throw OperationError("Unable to start the image library: " +
                           std::string(vips_error_buffer()));
    }
    // Only the four loaders we decode with stay reachable, for files and memory alike; the
    // rest (ImageMagick, SVG, PDF, HEIF, ...) would expand the attack surface for nothing.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp",
                             "VipsForeignLoadTiff"}) {
      vips_operation_block_set(name, FALSE);
    }
    // The operation cache keys file loads by name; a file rewritten in place must be decoded
    // again, and nothing here benefits from caching.
    vips_cache_set_max(0);
  });
}

void set_max_image_pixels(std::int64_t max_pixels) {
  if (max_pixels <= 0) throw InvalidInput("The image pixel limit must be positive");
  g_max_pixels.store(max_pixels);
}

std::int64_t max_image_pixels() { return g_max_pixels.load(); }

std::string image_library_version() {
  init_image_library();
  return std::string("libvips ") + vips_version_string() + ", OpenCV " + CV_VERSION;
}

// ---- Decoding --------------------------------------------------------------------------------

ImageSize read_image_size(const std::filesystem::path& path) {
  init_image_library();
  FileDescriptor file = open_image_file(path);
  const Bytes head = read_prefix(file, path, kSniffBytes);
  const Format format = sniff(head);
  if (format == Format::Bmp) return bmp_size(head);
  return size_vips(format, Input{file.get(), {}});
}

ImageSize read_image_size(ByteView data) {
  init_image_library();
  const Format format = sniff(data);
  if (format == Format::Bmp) return bmp_size(data);
  return size_vips(format, Input{-1, data});
}

RgbImage decode_image(const std::filesystem::path& path, bool apply_orientation) {
  init_image_library();
  FileDescriptor file = open_image_file(path);
  const Bytes head = read_prefix(file, path, kSniffBytes);
  const Format format = sniff(head);
  if (format == Format::Bmp) {
    const ImageSize size = bmp_size(head);
    check_pixel_guard(size.width, size.height);  // refuse before reading the file
    // A BMP never needs more than 4 bytes a pixel plus headers and palette, so a file padded
    // with gigabytes after a small header is not read into memory whole.
    const std::size_t bound =
        65536 + 4 * (static_cast<std::size_t>(size.width) + 4) * static_cast<std::size_t>(size.height);
    return decode_bmp(read_prefix(file, path, bound));
  }
  return decode_vips(format, Input{file.get(), {}}, apply_orientation);
}

RgbImage decode_image(ByteView data, bool apply_orientation) {
  init_image_library();
  const Format format = sniff(data);
  if (format == Format::Bmp) return decode_bmp(data);
  return decode_vips(format, Input{-1, data}, apply_orientation);
}

RgbImage decode_reduced(const std::filesystem::path& path, bool apply_orientation,
                        const ReducedSize& target) {
  init_image_library();
  FileDescriptor file = open_image_file(path);
  const Bytes head = read_prefix(file, path, kSniffBytes);
  const Format format = sniff(head);
  if (format != Format::Bmp) {
    return decode_vips_reduced(format, Input{file.get(), {}}, apply_orientation, target);
  }
  file = FileDescriptor();
  RgbImage decoded = decode_image(path, apply_orientation);
  const auto size = target(ImageSize{decoded.width, decoded.height});
  return size ? resize_lanczos(decoded, size->width, size->height) : decoded;
}

// ---- Pixel operations ------------------------------------------------------------------------

GrayImage to_luma(const RgbImage& image) {
  check_source(image.width, image.height, image.pixels.size(), 3);
  GrayImage out(image.width, image.height);
  rgb_to_luma(image.pixels.data(), out.pixels.data(), out.pixels.size());
  return out;
}

GrayImage resize_lanczos(const GrayImage& image, int width, int height) {
  return resize_lanczos(image, PixelBox{0, 0, image.width, image.height}, width, height);
}

GrayImage resize_lanczos(const GrayImage& image, const PixelBox& box, int width, int height) {
  check_source(image.width, image.height, image.pixels.size(), 1);
  check_target_size(width, height);
  check_box(image.width, image.height, box);
  GrayImage result;
  result.width = width;
  result.height = height;
  result.pixels = resample(RasterView{image.pixels.data(), image.width, image.height, 1}, box,
                           width, height, ResampleFilter::lanczos3);
  return result;
}

RgbImage resize_lanczos(const RgbImage& image, int width, int height) {
  check_source(image.width, image.height, image.pixels.size(), 3);
  check_target_size(width, height);
  RgbImage result;
  result.width = width;
  result.height = height;
  result.pixels = resample(RasterView{image.pixels.data(), image.width, image.height, 3},
                           PixelBox{0, 0, image.width, image.height}, width, height,
                           ResampleFilter::lanczos3);
  return result;
}

namespace {

template <typename Image>
Image crop_box(const Image& image, int left, int top, int right, int bottom, int bands) {
  check_source(image.width, image.height, image.pixels.size(), bands);
  check_box(image.width, image.height, PixelBox{left, top, right, bottom});
  Image out(right - left, bottom - top);
  const std::size_t row_bytes = static_cast<std::size_t>(out.width) * bands;
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* src = image.pixels.data() +
                              (static_cast<std::size_t>(top + y) * image.width + left) * bands;
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * row_bytes, src, row_bytes);
  }
  return out;
}

}  // namespace

RgbImage crop(const RgbImage& image, int left, int top, int right, int bottom) {
  return crop_box(image, left, top, right, bottom, 3);
}

GrayImage crop(const GrayImage& image, int left, int top, int right, int bottom) {
  return crop_box(image, left, top, right, bottom, 1);
}

RgbImage fit_within(const RgbImage& image, int max_width, int max_height) {
  check_source(image.width, image.height, image.pixels.size(), 3);
  check_target_size(max_width, max_height);
  if (image.width <= max_width && image.height <= max_height) return image;
  // The limiting side becomes exactly the box side; the other is rounded to the nearest
  // whole number (halves to even) and is at least 1.
  const double ratio = std::min(static_cast<double>(max_width) / image.width,
                                static_cast<double>(max_height) / image.height);
  int width = 0;
  int height = 0;
  if (static_cast<double>(max_width) / image.width <= static_cast<double>(max_height) / image.height) {
    width = max_width;
    height = std::max(1, static_cast<int>(std::nearbyint(image.height * ratio)));
  } else {
    height = max_height;
    width = std::max(1, static_cast<int>(std::nearbyint(image.width * ratio)));
  }
  width = std::min(width, max_width);
  height = std::min(height, max_height);
  RgbImage result;
  result.width = width;
  result.height = height;
  result.pixels = resample(RasterView{image.pixels.data(), image.width, image.height, 3},
                           PixelBox{0, 0, image.width, image.height}, width, height,
                           ResampleFilter::bicubic);
  return result;
}

// ---- Encoding --------------------------------------------------------------------------------

Bytes encode_jpeg(const RgbImage& image, int quality, JpegChroma chroma) {
  if (quality < 1 || quality > 100) throw InvalidInput("JPEG quality must be between 1 and 100");
  init_image_library();
  try {
    return blob_bytes(wrap_rgb(image).jpegsave_buffer(
        VImage::option()
            ->set("Q", quality)
            ->set("optimize_coding", true)
            ->set("interlace", false)
            ->set("subsample_mode", chroma == JpegChroma::Subsampled420
                                        ? VIPS_FOREIGN_SUBSAMPLE_ON
                                        : VIPS_FOREIGN_SUBSAMPLE_AUTO)
            ->set("strip", true)));
  } catch (const vips::VError& e) {
    throw OperationError("JPEG encoding failed: " + vips_message(e));
  }
}

void write_jpeg(const RgbImage& image, const std::filesystem::path& path, int quality,
                JpegChroma chroma) {
  const Bytes data = encode_jpeg(image, quality, chroma);
  // At its final name with the default permissions, like any encoder; but complete and synced,
  // and never left half-written.
  write_file_in_place(path, data, FileMode::system_default());
}

Bytes encode_png(const RgbImage& image) {
  init_image_library();
  try {
    return blob_bytes(wrap_rgb(image).pngsave_buffer(VImage::option()->set("strip", true)));
  } catch (const vips::VError& e) {
    throw OperationError("PNG encoding failed: " + vips_message(e));
  }
}

}  // namespace lumitra

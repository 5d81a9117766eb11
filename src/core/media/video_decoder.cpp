#include "core/media/video_decoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include "core/foundation/file_io.hpp"
#include "core/foundation/handle.hpp"


namespace lumitra {

namespace {

// FFmpeg's names of the demuxers a video may be read by: QuickTime/MP4, Matroska/WebM, AVI.
constexpr std::string_view kAcceptedDemuxers[] = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm",
                                                  "avi"};

constexpr int kIoBufferSize = 1 << 16;
// How long one read keeps going through packets of other streams, or through frames that fail
// to decode, before that frame is given up (the figures OpenCV's back end uses).
constexpr int kMaxForeignPackets = 4096;
constexpr int kMaxDecodeFailures = 64;
// A seek aims this many frames before the wanted one; when the decoder still lands after it,
// the margin grows until the seek goes to the start.
constexpr std::int64_t kSeekMargin = 16;
// Decoders allocate pictures and scratch buffers somewhat larger than the frame (alignment,
// edges; MPEG-4 asks for 280 rows whatever the height). An allocation beyond the announced size
// plus this margin on each side is refused by the decoder before it is made.
constexpr std::int64_t kAllocationMargin = 512;
// Frame rates below this count as unknown, as OpenCV's back end counts them.
constexpr double kZeroRate = 0.000025;

// The library's release functions take the address of the pointer they clear.
void close_format(AVFormatContext* p) { avformat_close_input(&p); }
void free_codec(AVCodecContext* p) { avcodec_free_context(&p); }
void free_io(AVIOContext* p) {
  av_freep(&p->buffer);
  avio_context_free(&p);
}
void free_frame(AVFrame* p) { av_frame_free(&p); }
void free_packet(AVPacket* p) { av_packet_free(&p); }

using FramePtr = Handle<AVFrame, free_frame>;

// Reads the descriptor with pread at our own offset, and never past the size that was checked.
struct FileReader {
  FileDescriptor file;
  std::int64_t size = 0;
  std::int64_t position = 0;
};

int read_file(void* opaque, std::uint8_t* buffer, int wanted) {
  auto* reader = static_cast<FileReader*>(opaque);
  const std::int64_t left = reader->size - reader->position;
  if (left <= 0 || wanted <= 0) return AVERROR_EOF;
  const auto count = static_cast<std::size_t>(std::min<std::int64_t>(wanted, left));
  const ssize_t got = read_at(reader->file.get(), std::span(buffer, count),
                              static_cast<std::uint64_t>(reader->position));
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  reader->position += got;
  return static_cast<int>(got);
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<FileReader*>(opaque);
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return reader->size;
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = reader->position; break;
    case SEEK_END: base = reader->size; break;
    default: return AVERROR(EINVAL);
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
  reader->position = target;
  return target;
}

// Demuxers ask this for every further file or URL they would read (an MP4 data reference, a
// playlist entry): the answer is always no.
int refuse_to_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

bool accepted_demuxer(const AVInputFormat* format) {
  if (!format || !format->name) return false;
  return std::find(std::begin(kAcceptedDemuxers), std::end(kAcceptedDemuxers),
                   std::string_view(format->name)) != std::end(kAcceptedDemuxers);
}

// The largest picture a decoder may allocate for a stream announcing width x height; never
// far beyond the largest frame a video may have, whatever the header says.
std::int64_t pixel_budget(int width, int height) {
  const std::int64_t limit = 2 * MAX_VIDEO_PIXELS;
  if (width <= 0 || height <= 0) return limit;
  return std::min(limit, (width + kAllocationMargin) * (height + kAllocationMargin));
}

double rational(AVRational r) { return r.num == 0 || r.den == 0 ? 0.0 : av_q2d(r); }

// The clockwise quarter turns OpenCV 4.6's back end applies for the stream's display matrix.
// It reads the matrix's angle as a clockwise one, so a quarter turn goes the other way than
// FFmpeg's own players turn it; kept, so references made before stay comparable.
int display_rotation(const AVStream* stream) {
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  const double degrees = av_display_rotation_get(matrix);
  if (!std::isfinite(degrees) || std::abs(degrees) > 360.0) return 0;
  long angle = std::lround(degrees);
  if (angle < 0) angle += 360;
  switch (angle) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;
  }
}

void silence_ffmpeg_log() {
  static std::once_flag once;
  // Hostile files make FFmpeg complain on standard error; the caller reports the outcome.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

}  // namespace

struct VideoDecoder::State {
  FileReader reader;
  Handle<AVIOContext, free_io> io;
  Handle<AVFormatContext, close_format> format;
  Handle<AVCodecContext, free_codec> codec;
  Handle<SwsContext, sws_freeContext> scaler;
  Handle<AVPacket, free_packet> packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  AVStream* stream = nullptr;

  int stored_width = 0;  // the announced size of the decoded pictures, before turning
  int stored_height = 0;
  int quarter_turns = 0;
  double rate = 0.0;
  std::int64_t count = 0;

  bool primed = false;              // the first frame was decoded to number the others
  std::int64_t first_number = 0;    // its number from its timestamp
  bool draining = false;            // the demuxer is exhausted; the decoder is being emptied
  bool has_frame = false;           // `frame` holds the last decoded frame
  std::optional<std::int64_t> position;  // that frame's index, when known
  std::optional<std::int64_t> next_hint;  // the index of the next frame when it has no timestamp

  // The frame's number from its timestamp (presentation time, else decoding time).
  std::optional<std::int64_t> number_of(const AVFrame* f) const {
    std::int64_t ts = f->pts;
    if (ts == AV_NOPTS_VALUE) ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = f->pkt_dts;
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    const double seconds = (static_cast<double>(ts) - static_cast<double>(start)) *
                           rational(stream->time_base);
    const double number = std::floor(rate * seconds + 0.5);
    // Far beyond any real frame number, and small enough to subtract without overflow.
    if (!std::isfinite(number) || std::abs(number) > 1e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }

  // Decodes the next frame of the stream into `frame`; false when none comes.
  bool decode_next() {
    has_frame = false;
    int foreign = 0;
    int failures = 0;
    while (true) {
      const int received = avcodec_receive_frame(codec.get(), frame.get());
      if (received == 0) {
        has_frame = true;
        const std::optional<std::int64_t> number = number_of(frame.get());
        position = number ? std::optional(*number - first_number) : next_hint;
        next_hint = position ? std::optional(*position + 1) : std::nullopt;
        return true;
      }
      if (received == AVERROR_EOF) return false;
      if (received != AVERROR(EAGAIN)) {
        if (++failures > kMaxDecodeFailures) return false;
        continue;
      }
      if (draining) return false;
      const int read = av_read_frame(format.get(), packet.get());
      if (read < 0) {
        if (read == AVERROR(EAGAIN) && ++foreign <= kMaxForeignPackets) continue;
        draining = true;
        avcodec_send_packet(codec.get(), nullptr);
        continue;
      }
      if (packet->stream_index != stream->index) {
        av_packet_unref(packet.get());
        if (++foreign > kMaxForeignPackets) return false;
        continue;
      }
      const int sent = avcodec_send_packet(codec.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && ++failures > kMaxDecodeFailures) return false;
    }
  }

  // Seeks so that the next frames decoded lead to frame `index`, and decodes the first of them.
  bool seek_before(std::int64_t index) {
    std::int64_t margin = kSeekMargin;
    while (true) {
      const std::int64_t start = std::max<std::int64_t>(index - margin, 0);
      const double seconds = static_cast<double>(start) / rate;
      const double offset = seconds / rational(stream->time_base) + 0.5;
      if (!std::isfinite(offset) || std::abs(offset) > 1e18) return false;
      const std::int64_t origin = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
      std::int64_t timestamp = 0;
      if (__builtin_add_overflow(origin, static_cast<std::int64_t>(offset), &timestamp)) {
        return false;
      }
      const int sought =
          av_seek_frame(format.get(), stream->index, timestamp, AVSEEK_FLAG_BACKWARD);
      if (sought < 0) {
        // Without a seek only decoding on from where we stand can reach the frame.
        return has_frame && position && *position <= index;
      }
      avcodec_flush_buffers(codec.get());
      draining = false;
      position.reset();
      next_hint = start == 0 ? std::optional<std::int64_t>(0) : std::nullopt;
      if (!decode_next()) return false;
      const bool landed_after = !position || *position > index;
      if (!landed_after || start == 0) return position.has_value();
      margin = margin < 16 ? margin * 2 : margin * 3 / 2;
    }
  }

  // The RGB pixels of `frame`, turned as the container asks; nullopt unless the frame has the
  // announced size and converts completely.
  std::optional<RgbImage> convert() {
    const AVFrame* f = frame.get();
    if (f->width != stored_width || f->height != stored_height || f->format < 0 ||
        f->hw_frames_ctx != nullptr ||
        static_cast<std::int64_t>(f->width) * f->height > MAX_VIDEO_PIXELS) {
      return std::nullopt;
    }
    scaler.reset(sws_getCachedContext(scaler.release(), f->width, f->height,
                                      static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                      AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) return std::nullopt;
    FramePtr rgb(av_frame_alloc());
    if (!rgb) return std::nullopt;
    rgb->format = AV_PIX_FMT_BGR24;
    rgb->width = f->width;
    rgb->height = f->height;
    if (av_frame_get_buffer(rgb.get(), 32) < 0) return std::nullopt;
    if (sws_scale(scaler.get(), f->data, f->linesize, 0, f->height, rgb->data, rgb->linesize) !=
        f->height) {
      return std::nullopt;
    }
    RgbImage image(f->width, f->height);
    for (int y = 0; y < f->height; ++y) {
      const std::uint8_t* from = rgb->data[0] + static_cast<std::ptrdiff_t>(y) * rgb->linesize[0];
      std::uint8_t* to = image.row(y);
      for (int x = 0; x < f->width; ++x, from += 3, to += 3) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
      }
    }
    if (quarter_turns == 0) return image;
    const bool swaps = quarter_turns != 2;
    RgbImage turned(swaps ? image.height : image.width, swaps ? image.width : image.height);
    const cv::Mat from(image.height, image.width, CV_8UC3, image.pixels.data());
    cv::Mat to(turned.height, turned.width, CV_8UC3, turned.pixels.data());
    cv::rotate(from, to,
               quarter_turns == 1   ? cv::ROTATE_90_CLOCKWISE
               : quarter_turns == 2 ? cv::ROTATE_180
                                    : cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
  }
};

VideoDecoder::VideoDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoDecoder::~VideoDecoder() = default;

std::unique_ptr<VideoDecoder> VideoDecoder::open(FileDescriptor file, std::int64_t size,
                                                 std::string_view extension) {
  silence_ffmpeg_log();
  auto state = std::make_unique<State>();
  if (!state->packet || !state->frame) return nullptr;
  state->reader.file = std::move(file);
  state->reader.size = std::max<std::int64_t>(size, 0);

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return nullptr;
  state->io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &state->reader, read_file, nullptr,
                                     seek_file));
  if (!state->io) {
    av_free(buffer);
    return nullptr;
  }

  // The demuxer is picked from the content (with the extension as the only name FFmpeg sees)
  // and must be one of ours before it reads the header.
  const std::string hint = "video" + std::string(extension);
  const AVInputFormat* demuxer = nullptr;
  if (av_probe_input_buffer2(state->io.get(), &demuxer, hint.c_str(), nullptr, 0, 0) < 0 ||
      !accepted_demuxer(demuxer)) {
    return nullptr;
  }
  AVFormatContext* context = avformat_alloc_context();
  if (!context) return nullptr;
  context->pb = state->io.get();
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->io_open = refuse_to_open;
  if (avformat_open_input(&context, hint.c_str(), demuxer, nullptr) < 0) return nullptr;
  state->format.reset(context);

  // Probing the streams decodes a few frames: bound their size too.
  std::vector<AVDictionary*> options(context->nb_streams, nullptr);
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* par = context->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      av_dict_set_int(&options[i], "max_pixels", pixel_budget(par->width, par->height), 0);
    }
  }
  const int probed = avformat_find_stream_info(context, options.empty() ? nullptr : options.data());
  for (AVDictionary*& dict : options) av_dict_free(&dict);
  if (probed < 0) return nullptr;

  for (unsigned i = 0; i < context->nb_streams && !state->stream; ++i) {
    AVStream* stream = context->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      state->stream = stream;
    }
  }
  if (!state->stream) return nullptr;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    if (context->streams[i] != state->stream) context->streams[i]->discard = AVDISCARD_ALL;
  }

  AVStream* stream = state->stream;
  const AVCodecParameters* par = stream->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return nullptr;
  state->codec.reset(avcodec_alloc_context3(codec));
  if (!state->codec || avcodec_parameters_to_context(state->codec.get(), par) < 0) return nullptr;
  state->codec->max_pixels = pixel_budget(par->width, par->height);
  state->codec->thread_count = 0;  // as many as FFmpeg finds useful
  if (avcodec_open2(state->codec.get(), codec, nullptr) < 0) return nullptr;

  state->stored_width = par->width;
  state->stored_height = par->height;
  state->quarter_turns = display_rotation(stream);

  double rate = rational(stream->avg_frame_rate);
  if (rate < kZeroRate) rate = rational(av_guess_frame_rate(context, stream, nullptr));
  if (rate < kZeroRate) {
    const double base = rational(stream->time_base);
    rate = base == 0.0 ? 0.0 : 1.0 / base;
  }
  state->rate = rate;

  std::int64_t count = stream->nb_frames;
  if (count == 0) {
    double seconds = context->duration == AV_NOPTS_VALUE
                         ? 0.0
                         : static_cast<double>(context->duration) / AV_TIME_BASE;
    if (seconds < kZeroRate && stream->duration != AV_NOPTS_VALUE) {
      seconds = static_cast<double>(stream->duration) * rational(stream->time_base);
    }
    const double frames = std::floor(seconds * rate + 0.5);
    count = std::isfinite(frames) && std::abs(frames) < 9e18 ? static_cast<std::int64_t>(frames)
                                                               : -1;
  }
  state->count = count;
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(state)));
}

std::int64_t VideoDecoder::frame_count() const { return state_->count; }
double VideoDecoder::fps() const { return state_->rate; }
int VideoDecoder::width() const {
  return state_->quarter_turns % 2 ? state_->stored_height : state_->stored_width;
}
int VideoDecoder::height() const {
  return state_->quarter_turns % 2 ? state_->stored_width : state_->stored_height;
}

std::optional<RgbImage> VideoDecoder::frame_at(std::int64_t index) {
  State& s = *state_;
  if (index < 0 || !(s.rate > 0.0) || !std::isfinite(s.rate)) return std::nullopt;
  if (!s.primed) {
    // Frames are numbered from the first one the stream gives, whatever its timestamp.
    s.primed = true;
    s.next_hint = 0;
    if (s.decode_next()) {
      s.first_number = s.number_of(s.frame.get()).value_or(0);
      s.position = 0;
      s.next_hint = 1;
    }
  }
  const bool near_ahead =
      s.has_frame && s.position && *s.position <= index && index - *s.position <= kSeekMargin;
  if (!near_ahead && !s.seek_before(index)) return std::nullopt;
  while (*s.position < index) {
    if (!s.decode_next() || !s.position) return std::nullopt;
  }
  return s.convert();
}

}  // namespace lumitra

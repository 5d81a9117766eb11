/*
 * Checks how videos are sampled into references, copied to a new file and compared with each
 * other, using small clips generated on first use. inspect_video turns a clip into a JSON
 * reference of sampled frames with fingerprints, and compare_video scores two such references, so
 * the comparison tests partly build on the inspection results. Because the generated frames follow
 * a known pattern, a fingerprint can be traced back to the frame it came from. The clips are
 * shared by the whole process and must stay unmodified; tests that need altered or additional
 * files put them in their own temporary directory.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/evidence/fingerprint.hpp"
#include "core/evidence/video.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/rounding.hpp"
#include "support/images.hpp"
#include "support/support.hpp"
#include "support/videos.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::VideoRecipe;

// Every video the suite uses, made once per process.
struct VideoLibrary {
  TempDir dir;
  fs::path h264_2997, vp9_webm, ffv1_mkv, mjpeg_avi, mpeg4_mov, h264_mov, upper_mp4, m4v;
  fs::path one_frame, hundred, reencoded, different;
  fs::path narrow, square, fps_240, fps_240_5, hours_4, hours_4_plus;
  fs::path pixels_at_limit, pixels_over, frames_at_limit, frames_over;
  fs::path claims_more_frames, blanked_frames, text_mp4, empty_mp4, rotated;

  // Order matters here: the copies and transcodes need their source clip on disk first, so
  // `h264_2997` comes before `upper_mp4`, `m4v` and `rotated`, and `hundred` before `reencoded`.
  VideoLibrary() {
    const auto make = [&](const std::string& name, VideoRecipe recipe) {
      fs::path path = dir / name;
      test::make_video(path, recipe);
      return path;
    };
    // The rate is given as a fraction so that the true 29.97003 fps is stored. It must later be
    // reported as 29.97, and 5 frames at that rate last 0.1668 s, reported as 0.167.
    h264_2997 = make("h264.mp4", {64, 48, 5, "30000/1001", 1, test::h264()});
    vp9_webm = make("vp9.webm", {64, 48, 5, "30", 1, test::vp9()});
    ffv1_mkv = make("ffv1.mkv", {64, 48, 5, "30", 1, test::ffv1()});
    mjpeg_avi = make("mjpeg.avi", {64, 48, 5, "30", 1, test::mjpeg()});
    mpeg4_mov = make("mpeg4.mov", {64, 48, 5, "30", 1, test::mpeg4()});
    h264_mov = make("h264.mov", {64, 48, 5, "30", 1, test::h264()});
    upper_mp4 = dir / "UPPER.MP4";
    fs::copy_file(h264_2997, upper_mp4);
    // The same bytes as the accepted MP4 under another extension, so a refusal of this file can
    // only come from its name.
    m4v = dir / "clip.m4v";
    fs::copy_file(h264_2997, m4v);
    one_frame = make("one.mp4", {64, 48, 1, "30", 1, test::h264()});
    hundred = make("hundred.mp4", {64, 48, 100, "30", 1, test::h264()});
    reencoded = dir / "reencoded.webm";
    test::transcode_video(hundred, reencoded,
                          {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                           "-b:v", "150k"});
    different = make("different.mp4", {64, 48, 100, "30", 2, test::h264()});
    // A quarter turn asked by the container (as phones record upright video).
    rotated = dir / "rotated.mp4";
    // Copying the stream leaves the encoded frames at 64 x 48, so any swap of width and height
    // seen later comes from the rotation entry alone.
    test::transcode_video(h264_2997, rotated, {"-c", "copy", "-metadata:s:v:0", "rotate=90"});

    // The pair brackets the smallest accepted width: 31 is refused and 32 accepted, with the
    // height at 32 in both.
    narrow = make("narrow.mkv", {31, 32, 2, "30", 1, test::ffv1()});
    square = make("square.mkv", {32, 32, 2, "30", 1, test::ffv1()});
    fps_240 = make("fps240.avi", {32, 32, 2, "240", 1, test::mjpeg()});
    // 481/2 is 240.5 fps, just above the 240 fps that `fps_240` shows to be accepted.
    fps_240_5 = make("fps240_5.avi", {32, 32, 2, "481/2", 1, test::mjpeg()});
    // Two frames at 1/7200 fps last exactly 14400 s; at 50/360001 fps, 14400.04 s.
    hours_4 = make("hours4.avi", {32, 32, 2, "1/7200", 1, test::mjpeg()});
    hours_4_plus = make("hours4plus.avi", {32, 32, 2, "50/360001", 1, test::mjpeg()});
    // Headers claiming what the stored frames are not: the limits are judged before decoding.
    const auto claim = [&](const std::string& name, std::int32_t width, std::int32_t height,
                           std::uint32_t frames) {
      fs::path path = make(name, {32, 32, 2, "30", 1, test::rawvideo()});
      // A zero leaves that header field as written, so each clip goes wrong in one respect only.
      if (width) test::avi_claim_frame_size(path, width, height);
      if (frames) test::avi_claim_frame_count(path, frames);
      return path;
    };
    // 6000 x 5500 is 33,000,000 pixels and passes the dimension check; two more rows make
    // 33,012,000 and are refused.
    pixels_at_limit = claim("pixels_at_limit.avi", 6000, 5500, 0);
    pixels_over = claim("pixels_over.avi", 6000, 5502, 0);
    // 100,000,000 frames at 30 fps would last about 3.3 million seconds, so this clip passes the
    // count check and is then refused for its length. One more frame fails the count check itself.
    frames_at_limit = claim("frames_at_limit.avi", 0, 0, 100000000);
    frames_over = claim("frames_over.avi", 0, 0, 100000001);

    claims_more_frames = make("claims.avi", {64, 48, 5, "30", 1, test::mjpeg()});
    test::avi_claim_frame_count(claims_more_frames, 10);
    blanked_frames = make("blanked.avi", {64, 48, 5, "30", 1, test::mjpeg()});
    // The container stays readable while its frames hold nothing to decode, which reaches the
    // refusal that comes after a successful opening.
    test::avi_blank_frames(blanked_frames);
    text_mp4 = dir / "text.mp4";
    std::string text;
    for (int k = 0; k < 200; ++k) text += "this is not a video\n";
    test::write_file(text_mp4, text);
    empty_mp4 = dir / "empty.mp4";
    test::write_file(empty_mp4, "");
  }
};

// The function-local static builds the clips on the first call and reuses them afterwards, so a
// filtered run that needs no clip does not pay for making them.
const VideoLibrary& videos() {
  static const VideoLibrary library;
  return library;
}

std::vector<long long> frame_positions(const Json& reference) {
  std::vector<long long> positions;
  for (const Json& entry : reference.at("sampled_frames").as_array()) {
    positions.push_back(entry.at("frame").as_int64());
  }
  return positions;
}

// Returns the keys in the object's own order, so comparing with an expected list also fixes the
// order in which the fields are written.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  return keys;
}

// The index of the 64 x 48 pattern frame (0..frames-1) whose fingerprint is closest to
// `fingerprint`, and that similarity.
std::pair<int, double> closest_pattern(const Json& fingerprint, int frames) {
  // The cache survives between calls and only grows: index k holds the fingerprint of pattern
  // frame k. A call for 5 frames after one for 100 computes nothing, and then looks only at the
  // first 5.
  static std::vector<Json> known;  // pattern fingerprints, computed once
  while (static_cast<int>(known.size()) < frames) {
    known.push_back(fingerprints(test::pattern_frame(64, 48, static_cast<int>(known.size()))));
  }
  int best = -1;
  double best_score = -1.0;
  for (int k = 0; k < frames; ++k) {
    const double s = similarity(known[k], fingerprint);
    // The strict comparison keeps the lowest index on a tie, and the start value of -1 lets even a
    // similarity of 0 select a frame.
    if (s > best_score) {
      best = k;
      best_score = s;
    }
  }
  return {best, best_score};
}

// Reading the directory opens a descriptor that is itself counted. Each call has the same extra
// one, so two counts can still be compared with each other.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Hands back the refusal text so that a test can tell which check refused. Other exception types
// pass through and fail the test, and the fallback text differs from the messages the tests
// expect.
template <typename F>
std::string invalid_input_message(F&& call) {
  try {
    call();
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "(no InvalidInput raised)";
}

// ---- inspect_video ------------------------------------------------------------------------

TEST(IsVideoPath, ExtensionsAreComparedInLowerCase) {
  for (const char* name : {"a.mp4", "b.MP4", "c.Mkv", "d.avi", "e.MOV", "f.webm", "x.y.mp4"}) {
    EXPECT_TRUE(is_video_path(name)) << name;
  }
  // A name that is only \".mp4\" has no extension under the filesystem rules, and a trailing dot
  // or space makes the extension a different one. Nothing here exists on disk: the answer depends
  // on the name alone.
  for (const char* name : {"a.m4v", "b.jpg", "mp4", ".mp4", "c.mp4.", "d.mp4 ", "e"}) {
    EXPECT_FALSE(is_video_path(name)) << name;
  }
}

TEST(InspectVideo, ContainersCodecsAndRates) {
  const auto& v = videos();
  struct Case {
    fs::path path;
    double fps;
    double duration;
  };
  const Case cases[] = {
      {v.h264_2997, 29.97, 0.167}, {v.upper_mp4, 29.97, 0.167}, {v.vp9_webm, 30.0, 0.167},
      {v.ffv1_mkv, 30.0, 0.167},   {v.mjpeg_avi, 30.0, 0.167},  {v.mpeg4_mov, 30.0, 0.167},
      {v.h264_mov, 30.0, 0.167},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    const Json ref = inspect_video(c.path);
    EXPECT_EQ(keys_of(ref), (std::vector<std::string>{"fps", "duration_seconds", "width", "height",
                                                      "sampled_frames", "sampling"}));
    // The number must be stored as a double even when it is whole, so 30 fps appears as 30.0 and
    // not as the integer 30.
    ASSERT_TRUE(ref.at("fps").is_double());
    EXPECT_EQ(ref.at("fps").as_double(), c.fps);
    EXPECT_EQ(ref.at("duration_seconds").as_double(), c.duration);
    EXPECT_EQ(ref.at("width"), Json(64));
    EXPECT_EQ(ref.at("height"), Json(48));
    EXPECT_EQ(ref.at("sampling"), Json("up to 12 evenly distributed decoded frames; not exhaustive"));
    // Twelve samples are the default, but with 5 frames each one is taken once and none is
    // repeated.
    EXPECT_EQ(frame_positions(ref), (std::vector<long long>{0, 1, 2, 3, 4}));
    // The seconds are expected from the exact rate, not from the rounded value in `fps`. Frame 4
    // at 30000/1001 fps falls at 0.13347 s, stored as 0.133.
    const double true_fps = c.fps == 29.97 ? 30000.0 / 1001.0 : 30.0;
    for (const Json& entry : ref.at("sampled_frames").as_array()) {
      const int k = static_cast<int>(entry.at("frame").as_int64());
      EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"frame", "seconds", "fingerprint"}));
      ASSERT_TRUE(entry.at("seconds").is_double());
      EXPECT_EQ(entry.at("seconds").as_double(), round_places(k / true_fps, 3));
      // The decoder landed on the requested frame: its content is that pattern frame's.
      const auto [closest, score] = closest_pattern(entry.at("fingerprint"), 5);
      EXPECT_EQ(closest, k);
      // The lossy codecs alter pixels, so the fingerprint only has to be close. The index check
      // above is what proves that seeking reached the right frame.
      EXPECT_GE(score, 0.85);
    }
  }
}

TEST(InspectVideo, LosslessFramesGiveTheFingerprintsOfTheirPixels) {
  // FFV1 is lossless, so the fingerprints must be equal without any tolerance. An error in the
  // colour conversion or channel order that shifts them would show up here.
  const Json ref = inspect_video(videos().ffv1_mkv);
  for (const Json& entry : ref.at("sampled_frames").as_array()) {
    const int k = static_cast<int>(entry.at("frame").as_int64());
    EXPECT_EQ(entry.at("fingerprint"), fingerprints(test::pattern_frame(64, 48, k))) << k;
  }
}

TEST(InspectVideo, SamplePositionsAreEvenlySpreadAndKeepTheirIndices) {
  const auto& v = videos();
  const Json all = inspect_video(v.hundred);
  // Twelve samples over the indices 0 to 99 are 99 / 11 = 9 apart, with the first and last frame
  // included.
  EXPECT_EQ(frame_positions(all),
            (std::vector<long long>{0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}));
  EXPECT_EQ(all.at("duration_seconds").as_double(), 3.333);
  for (const Json& entry : all.at("sampled_frames").as_array()) {
    const int k = static_cast<int>(entry.at("frame").as_int64());
    EXPECT_EQ(entry.at("seconds").as_double(), round_places(k / 30.0, 3));
    EXPECT_EQ(closest_pattern(entry.at("fingerprint"), 100).first, k);
  }
  // The middle of three samples lies at 49.5 and is cut down to 49. A single sample has no spacing
  // to work with and is frame 0.
  EXPECT_EQ(frame_positions(inspect_video(v.hundred, 3)), (std::vector<long long>{0, 49, 99}));
  EXPECT_EQ(frame_positions(inspect_video(v.hundred, 1)), (std::vector<long long>{0}));
  // More samples asked than there are frames: every frame once.
  EXPECT_EQ(frame_positions(inspect_video(v.h264_2997, 50)), (std::vector<long long>{0, 1, 2, 3, 4}));

  const Json one = inspect_video(v.one_frame);
  ASSERT_EQ(one.at("sampled_frames").as_array().size(), 1u);
  EXPECT_EQ(one.at("sampled_frames").as_array()[0].at("frame"), Json(0));
  EXPECT_EQ(one.at("sampled_frames").as_array()[0].at("seconds"), Json(0.0));
  EXPECT_EQ(one.at("fps"), Json(30.0));
  // 1 / 30 is 0.033: the duration covers the time the frame is shown, although the only sample
  // stands at second 0.
  EXPECT_EQ(one.at("duration_seconds"), Json(0.033));
}

TEST(InspectVideo, AFrameThatDoesNotDecodeIsSkippedWithoutSubstitute) {
  // The headers claim 10 frames; only 5 are stored. Positions 0, 3, 6, 9: the last two fail.
  const Json ref = inspect_video(videos().claims_more_frames, 4);
  EXPECT_EQ(frame_positions(ref), (std::vector<long long>{0, 3}));
  // The duration follows the claimed count, 10 / 30 = 0.333, not the frames that decoded. The
  // surviving sample keeps its own index, so frame 3 stays at 3 / 30 = 0.1 s.
  EXPECT_EQ(ref.at("duration_seconds").as_double(), 0.333);
  EXPECT_EQ(ref.at("sampled_frames").as_array()[1].at("seconds").as_double(), 0.1);
}

TEST(InspectVideo, DecoderLimitsAtTheirBoundsAreAccepted) {
  const auto& v = videos();
  const Json square = inspect_video(v.square);
  EXPECT_EQ(square.at("width"), Json(32));
  EXPECT_EQ(square.at("height"), Json(32));
  EXPECT_EQ(inspect_video(v.fps_240).at("fps"), Json(240.0));
  const Json hours = inspect_video(v.hours_4);
  EXPECT_EQ(hours.at("duration_seconds"), Json(14400.0));
  EXPECT_EQ(frame_positions(hours), (std::vector<long long>{0, 1}));
  // Frame 1 at 1/7200 fps begins at 7200 s. The rate rounds to 0.0 at three places, so the time
  // has to be worked out from the unrounded value.
  EXPECT_EQ(hours.at("sampled_frames").as_array()[1].at("seconds"), Json(7200.0));
}

TEST(InspectVideo, Refusals) {
  const auto& v = videos();
  TempDir scratch;
  fs::create_directory(scratch / "folder.mp4");
  const std::string select = "Select a supported local video file";
  const std::string undecodable = "Video cannot be decoded by local OpenCV/FFmpeg";
  const std::string unsafe = "Unsafe or unsupported video dimensions, duration or frame rate";
  // The messages reveal the order of the checks. `frames_over` would also last longer than 4
  // hours, yet it is refused as unsafe, so the count is judged before the duration.
  const std::map<fs::path, std::string> cases = {
      {scratch / "missing.mp4", select},
      {scratch / "folder.mp4", select},
      {v.m4v, select},
      {v.text_mp4, undecodable},
      {v.empty_mp4, undecodable},
      {v.narrow, unsafe},
      {v.fps_240_5, unsafe},
      {v.pixels_over, unsafe},
      {v.frames_over, unsafe},
      // Past the limits on size and count, and then refused for what follows.
      {v.pixels_at_limit, "Unable to extract any video frames"},
      {v.frames_at_limit, "Video longer than 4 hours is not supported in this preview"},
      {v.hours_4_plus, "Video longer than 4 hours is not supported in this preview"},
      {v.blanked_frames, "Unable to extract any video frames"},
  };
  // Taken after the clips exist, so that the files opened while making them do not disturb the
  // count.
  const std::size_t open_before = open_descriptors();
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_input_message([&] { inspect_video(c.first); }), c.second) << c.first;
  }
  // Asking for zero samples of a good clip ends in the same refusal as a clip whose frames all
  // fail.
  EXPECT_EQ(invalid_input_message([&] { inspect_video(v.hundred, 0); }),
            "Unable to extract any video frames");
  // Every refusal after the file was opened released the decoder and its file.
  EXPECT_EQ(open_descriptors(), open_before);
}

TEST(InspectVideo, SizeLimitIsInclusive) {
  TempDir scratch;
  // Sparse files: the size is judged before anything is decoded.
  const fs::path at_limit = scratch / "limit.mp4";
  test::write_file(at_limit, "");
  // A file of exactly the limit passes the size check and fails only in the decoder, where the
  // unwritten content reads as zeros. One byte more gives the size message instead.
  fs::resize_file(at_limit, MAX_VIDEO_BYTES);
  EXPECT_EQ(invalid_input_message([&] { inspect_video(at_limit); }),
            "Video cannot be decoded by local OpenCV/FFmpeg");
  const fs::path over = scratch / "over.mp4";
  test::write_file(over, "");
  fs::resize_file(over, MAX_VIDEO_BYTES + 1);
  EXPECT_EQ(invalid_input_message([&] { inspect_video(over); }),
            "Video exceeds the configured 4 GiB safety limit");
}

TEST(InspectVideo, FileNamesAreNeverReadAsUrls) {
  TempDir scratch;
  fs::copy_file(videos().h264_2997, scratch / "http:clip.mp4");
  const fs::path previous = fs::current_path();
  // The name has to be passed without a directory, because a leading path would hide the part that
  // looks like a URL scheme. The working directory belongs to the whole process, so it is put back
  // before the result is checked.
  fs::current_path(scratch.path());
  Json ref;
  // Catching an exception here lets the next line restore the working directory in either case.
  EXPECT_NO_THROW(ref = inspect_video("http:clip.mp4"));
  fs::current_path(previous);
  EXPECT_EQ(frame_positions(ref).size(), 5u);
}

// A loopback TCP port that accepts and drops every connection, counting them.
class LoopbackListener {
 public:
  // The close-on-exec flag keeps programs started by the tests from inheriting the socket.
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still zero, so the system picks a free one and getsockname reads it
    // back. The steps stop at the first failure, and listening starts before the thread does, so a
    // connection cannot arrive too early to be queued.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout lets the loop look at `stop_` regularly. A plain accept would block
        // without a client, and the destructor would then wait forever in join.
        if (::poll(&p, 1, 50) > 0) {
          const int client = ::accept(fd_, nullptr, nullptr);
          if (client >= 0) {
            ++connections_;
            ::close(client);
          }
        }
      }
    });
  }
  // The thread has to end before the descriptor is closed; otherwise it could poll a number that
  // the system has already given to another file.
  ~LoopbackListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

 private:
  int fd_;
  int port_ = 0;
  // Written by the destroying thread and read by the listening one, hence atomic, as is the
  // connection count.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Opens the file with none of the restrictions of inspect_video. It serves as the control that
// shows a prepared file really leads somewhere.
bool ffmpeg_through_opencv_opens(const fs::path& path) {
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  return capture.isOpened();
}

TEST(InspectVideo, OnlyRealContainersOpenWhateverTheContentAsks) {
  TempDir scratch;
  LoopbackListener listener;
  const fs::path other = scratch / "other.mp4";
  fs::copy_file(videos().hundred, other);
  const auto write = [&](const std::string& name, const std::string& content) {
    test::write_file(scratch / name, content);
    return scratch / name;
  };
  const Bytes jpeg = encode_jpeg(test::pattern_frame(64, 48, 0), 90);
  const std::string jpeg_text(jpeg.begin(), jpeg.end());
  const fs::path local_playlist = write(
      "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" +
                          fs::absolute(other).string() + "\n#EXT-X-ENDLIST\n");
  const fs::path local_list = write("list.mkv", "ffconcat version 1.0\nfile 'other.mp4'\n");
  // FFmpeg left to itself follows both to the other video.
  ASSERT_TRUE(ffmpeg_through_opencv_opens(local_playlist));
  ASSERT_TRUE(ffmpeg_through_opencv_opens(local_list));
  const fs::path refused[] = {
      local_playlist,
      local_list,
      write("remote.webm", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" +
                               listener.url("/segment.ts") + "\n#EXT-X-ENDLIST\n"),
      write("remote.mov", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" +
                              listener.url("/variant.m3u8") + "\n"),
      write("remote_list.avi", "ffconcat version 1.0\nfile '" + listener.url("/clip.mp4") + "'\n"),
      // Image sequences: a still picture, and a numbered pattern with files to match it.
      write("still.mp4", jpeg_text),
      write("seq%03d.mp4", jpeg_text),
  };
  // These match the pattern in `seq%03d.mp4`, so a reader that expands the name as an image
  // sequence would find pictures to open.
  write("seq000.mp4", jpeg_text);
  write("seq001.mp4", jpeg_text);
  for (const fs::path& path : refused) {
    EXPECT_EQ(invalid_input_message([&] { inspect_video(path); }),
              "Video cannot be decoded by local OpenCV/FFmpeg")
        << path.filename();
  }
  // A refusal alone does not show that nothing was requested, since a reader could contact the
  // address first and fail afterwards. Zero accepted connections settles that.
  EXPECT_EQ(listener.connections(), 0);
}

TEST(InspectVideo, FramesOfAnotherSizeThanAnnouncedAreSkipped) {
  TempDir scratch;
  const auto frame = [](int width, int height, int k) {
    return encode_jpeg(test::pattern_frame(width, height, k), 95);
  };
  // The headers announce 64 x 48 (the first frame); frame 1 claims 9000 x 9000 on a few bytes,
  // frames 2 and 3 are real pictures of other sizes.
  const fs::path mixed = scratch / "mixed.avi";
  const Bytes claims_9000 = test::jpeg_claiming(test::pattern_frame(64, 48, 1), 9000, 9000);
  // All 5 stored frames are sampled, since the default of 12 exceeds their number, so each frame
  // is tried at its own position.
  test::make_mjpeg_avi(mixed, {frame(64, 48, 0), claims_9000, frame(96, 72, 2), frame(32, 24, 3),
                               frame(64, 48, 4)});
  const Json reference = inspect_video(mixed);
  EXPECT_EQ(reference.at("width"), Json(64));
  EXPECT_EQ(reference.at("height"), Json(48));
  // The odd sizes are left out rather than scaled, and the last frame keeps index 4 instead of
  // moving up to 1.
  EXPECT_EQ(frame_positions(reference), (std::vector<long long>{0, 4}));
  for (const Json& entry : reference.at("sampled_frames").as_array()) {
    const auto [closest, score] = closest_pattern(entry.at("fingerprint"), 5);
    EXPECT_EQ(closest, entry.at("frame").as_int64());
    EXPECT_GE(score, 0.85);
  }

  // Headers edited to announce 64 x 48 over frames of 1024 x 768 and 9000 x 9000.
  const fs::path huge = scratch / "huge.avi";
  const Bytes claim = test::jpeg_claiming(test::pattern_frame(64, 48, 0), 9000, 9000);
  const Bytes large = encode_jpeg(test::uniform_image(1024, 768, 90, 120, 200), 90);
  test::make_mjpeg_avi(huge, {large, claim, large, claim});
  // Done after the file is written, because the header would otherwise announce the size of the
  // first real picture, 1024 x 768.
  test::avi_claim_frame_size(huge, 64, 48);
  // Refused either while probing the streams (the pictures do not fit the announced size, so
  // no size is known) or frame by frame.
  EXPECT_THAT(invalid_input_message([&] { inspect_video(huge); }),
              testing::AnyOf("Unsafe or unsupported video dimensions, duration or frame rate",
                             "Unable to extract any video frames"));
}

// OpenCV's FFmpeg back end, which made the references stored so far, sees the same frames.
TEST(InspectVideo, FramesAreThoseOpenCvDecodes) {
  const auto& v = videos();
  for (const fs::path& path : {v.h264_2997, v.vp9_webm, v.ffv1_mkv, v.mjpeg_avi, v.mpeg4_mov,
                               v.h264_mov, v.hundred, v.rotated}) {
    SCOPED_TRACE(path.filename().string());
    const Json reference = inspect_video(path);
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    EXPECT_EQ(reference.at("width").as_int64(), capture.get(cv::CAP_PROP_FRAME_WIDTH));
    EXPECT_EQ(reference.at("height").as_int64(), capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    // The reference holds the rate to three places, so OpenCV's value is rounded the same way
    // before the two are compared.
    EXPECT_EQ(reference.at("fps").as_double(), round_places(capture.get(cv::CAP_PROP_FPS), 3));
    for (const Json& entry : reference.at("sampled_frames").as_array()) {
      cv::Mat bgr;
      capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(entry.at("frame").as_int64()));
      ASSERT_TRUE(capture.read(bgr));
      RgbImage rgb(bgr.cols, bgr.rows);
      // This Mat is a view on the pixels of `rgb`. Size and type already fit the result of
      // cvtColor, so the conversion writes straight into the image and allocates nothing.
      cv::Mat target(bgr.rows, bgr.cols, CV_8UC3, rgb.pixels.data());
      cv::cvtColor(bgr, target, cv::COLOR_BGR2RGB);
      // Equality, not similarity, is required even for lossy clips: both paths decode the same
      // stream, so references stored earlier still match exactly.
      EXPECT_EQ(entry.at("fingerprint"), fingerprints(rgb)) << entry.at("frame").as_int64();
    }
  }
  // The quarter turn is applied, so a 64 x 48 clip is reported as 48 wide.
  EXPECT_EQ(inspect_video(v.rotated).at("width"), Json(48));
}

// ---- clone_video --------------------------------------------------------------------------

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CloneVideo, WritesAnOwnerOnlyByteCopyAndReturnsItsDigest) {
  TempDir scratch;
  // One real video and one file spanning several 1 MiB chunks with a ragged end.
  const fs::path big = scratch / "big.MOV";
  // This gives 2,621,447 bytes: two full chunks of 1,048,576 and a remainder of 524,295. The fixed
  // seed repeats the same content on each run, and random bytes would expose chunks that are lost,
  // repeated or swapped.
  std::string bytes(5 * 1048576 / 2 + 7, '\0');
  std::mt19937 rng(7);
  for (char& b : bytes) b = static_cast<char>(rng());
  test::write_file(big, bytes);
  fs::create_directory(scratch / "twins");
  // With a permissive umask, a default creation would be group- and world-readable.
  const mode_t previous_umask = ::umask(022);
  for (const fs::path& source : {videos().hundred, big}) {
    SCOPED_TRACE(source.string());
    const fs::path target = scratch / "twins" / ("LM-" + source.filename().string());
    const std::string digest = clone_video(source, target);
    EXPECT_EQ(digest, sha256_file(source));
    EXPECT_EQ(test::read_file(target), test::read_file(source));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  ::umask(previous_umask);
  // The exact list also shows that no temporary file stayed beside the finished copies.
  EXPECT_EQ(listing(scratch / "twins"),
            (std::vector<std::string>{"LM-big.MOV", "LM-hundred.mp4"}));
}

TEST(CloneVideo, RefusesToOverwriteTheSourceAlsoThroughLinks) {
  TempDir scratch;
  const fs::path source = scratch / "clip.mp4";
  fs::copy_file(videos().h264_2997, source);
  fs::create_symlink(source, scratch / "link.mp4");
  fs::create_directory_symlink(scratch.path(), scratch / "dirlink");
  const auto before = listing(scratch.path());
  const std::string original = test::read_file(source);
  // The pairs reach one file by the same name, by a link on either side, through a linked
  // directory and through `sub/..`. `sub` does not exist, so that last target is recognised only
  // if the path is normalised first.
  const std::pair<fs::path, fs::path> cases[] = {
      {source, source},
      {source, scratch / "link.mp4"},
      {scratch / "link.mp4", source},
      {source, scratch / "dirlink" / "clip.mp4"},
      {source, scratch / "sub" / ".." / "clip.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_input_message([&] { clone_video(c.first, c.second); }),
              "Twin must not overwrite original video")
        << c.first << " -> " << c.second;
  }
  // Neither a temporary nor a changed source may remain, so the refusal has to come before
  // anything is written.
  EXPECT_EQ(listing(scratch.path()), before);
  EXPECT_EQ(test::read_file(source), original);
}

TEST(CloneVideo, UnsupportedTypeOrSize) {
  TempDir scratch;
  const fs::path m4v = scratch / "clip.m4v";
  fs::copy_file(videos().h264_2997, m4v);
  const fs::path over = scratch / "over.mp4";
  test::write_file(over, "");
  fs::resize_file(over, MAX_VIDEO_BYTES + 1);
  fs::create_directory(scratch / "folder.mp4");
  // One file fails by its extension, one by a single byte too many, and the last because it is a
  // directory with an accepted name. All three share one message.
  for (const fs::path& source : {m4v, over, scratch / "folder.mp4"}) {
    EXPECT_EQ(invalid_input_message([&] { clone_video(source, scratch / "twin.mp4"); }),
              "Unsupported video type or size")
        << source;
  }
  EXPECT_FALSE(fs::exists(scratch / "twin.mp4"));
  EXPECT_FALSE(fs::exists(scratch / "twin.mp4.incomplete"));
}

TEST(CloneVideo, StaleTemporaryFailsTheCloneAndIsRemoved) {
  TempDir scratch;
  const fs::path target = scratch / "twin.mp4";
  const fs::path temp = scratch / "twin.mp4.incomplete";
  test::write_file(temp, "left by an earlier run");
  // Written out instead of EXPECT_THROW because the error number counts: EEXIST shows that the
  // temporary is created exclusively and an existing one is not reused.
  try {
    clone_video(videos().h264_2997, target);
    ADD_FAILURE() << "clone over a stale temporary succeeded";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  // The failed attempt removes the leftover, which is why the retry below succeeds without any
  // clean-up by the caller.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_FALSE(fs::exists(target));
  // The next attempt goes through.
  EXPECT_EQ(clone_video(videos().h264_2997, target), sha256_file(videos().h264_2997));

  // A link planted at the temporary name is neither followed nor written through.
  const fs::path victim = scratch / "victim.txt";
  test::write_file(victim, "keep me");
  fs::create_symlink(victim, scratch / "other.mp4.incomplete");
  EXPECT_THROW(clone_video(videos().h264_2997, scratch / "other.mp4"), SystemError);
  // symlink_status looks at the link itself. A plain exists would follow it to `victim.txt`, which
  // must still be there, and so could not show that the link is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "other.mp4.incomplete")));
  EXPECT_EQ(test::read_file(victim), "keep me");
}

TEST(CloneVideo, FailuresLeaveNoTemporaryBehind) {
  TempDir scratch;
  // The rename cannot replace a directory.
  fs::create_directory(scratch / "taken.mp4");
  EXPECT_THROW(clone_video(videos().h264_2997, scratch / "taken.mp4"), SystemError);
  EXPECT_TRUE(fs::is_directory(scratch / "taken.mp4"));
  // The target's directory does not exist.
  EXPECT_THROW(clone_video(videos().h264_2997, scratch / "nowhere" / "twin.mp4"), SystemError);
  // The source does not exist.
  EXPECT_THROW(clone_video(scratch / "missing.mp4", scratch / "twin.mp4"), MissingFile);
  // After three failures, at the rename, at creating the temporary and at the missing source, only
  // the directory made above is left.
  EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"taken.mp4"}));
}

// ---- compare_video ------------------------------------------------------------------------

Json reversed_frames(Json reference) {
  // The parameter is a copy, so the caller can still compare the reversed frames with its
  // unchanged reference.
  JsonArray& frames = reference.as_object().at("sampled_frames").as_array();
  std::reverse(frames.begin(), frames.end());
  return reference;
}

TEST(CompareVideo, SelfComparison) {
  const Json ref = inspect_video(videos().hundred);
  const Json result = compare_video(ref, ref);
  // Comparing the serialised text fixes the field order, the number format and the warning in one
  // step.
  EXPECT_EQ(write_json(result, JsonFormat::one_line()),
            "{\"status\": \"VISUAL SIMILARITY\", \"score\": 1.0, \"matched_frames\": 12, "
            "\"temporally_ordered_matches\": 12, \"reference_frames\": 12, "
            "\"candidate_frames\": 12, \"warning\": \"Sparse visual frame correspondence is not "
            "proof of source, authorized reuse or AI alteration\"}");

  const Json one = inspect_video(videos().one_frame);
  const Json single = compare_video(one, one);
  // One perfect match scores 1.0 and still proves too little: a single frame cannot show any
  // order.
  EXPECT_EQ(single.at("status"), Json("INCONCLUSIVE"));
  EXPECT_EQ(single.at("score"), Json(1.0));
  EXPECT_EQ(single.at("matched_frames"), Json(1));
  EXPECT_EQ(single.at("temporally_ordered_matches"), Json(1));
}

TEST(CompareVideo, ReversedOrderMatchesEveryFrameButOrdersOnlyOne) {
  const Json ref = inspect_video(videos().hundred, 3);
  // Each frame finds its twin, so the score is 1.0 with 3 matches. The positions run backwards,
  // though, and the longest chain that moves forward on both sides has length 1.
  const Json result = compare_video(ref, reversed_frames(ref));
  EXPECT_EQ(result.at("status"), Json("INCONCLUSIVE"));
  EXPECT_EQ(result.at("score"), Json(1.0));
  EXPECT_EQ(result.at("matched_frames"), Json(3));
  EXPECT_EQ(result.at("temporally_ordered_matches"), Json(1));
  EXPECT_EQ(result.at("reference_frames"), Json(3));
  EXPECT_EQ(result.at("candidate_frames"), Json(3));
}

TEST(CompareVideo, ShortFormWhenEitherSideHasNoFrames) {
  const Json ref = inspect_video(videos().one_frame);
  const std::string short_form =
      "{\"status\": \"INCONCLUSIVE\", \"score\": 0.0, \"matched_frames\": 0, "
      "\"temporally_ordered_matches\": 0}";
  // These stand for a missing key, an empty list, a null record and a value of the wrong type.
  // Each is treated as having no frames, on either side of the comparison.
  const Json empties[] = {Json(JsonObject{}), parse_json(R"({"sampled_frames": []})"), Json(nullptr),
                          parse_json(R"({"sampled_frames": "x"})")};
  for (const Json& empty : empties) {
    EXPECT_EQ(write_json(compare_video(empty, ref), JsonFormat::one_line()), short_form);
    EXPECT_EQ(write_json(compare_video(ref, empty), JsonFormat::one_line()), short_form);
  }
}

// Frames described by a 20-character "ahash" alone, so that every similarity is known exactly.
Json frame_with(const std::string& hash) {
  return Json(JsonObject{{"frame", 0}, {"seconds", 0.0}, {"fingerprint", JsonObject{{"ahash", hash}}}});
}

Json reference_of(const std::vector<std::string>& hashes) {
  JsonArray frames;
  for (const auto& hash : hashes) frames.push_back(frame_with(hash));
  return Json(JsonObject{{"sampled_frames", std::move(frames)}});
}

TEST(CompareVideo, OversizedReferencesAreBoundedNotAllocated) {
  const std::string A = "00000000000000000000";
  const Json at_bound = reference_of(std::vector<std::string>(MAX_COMPARED_FRAMES, A));
  // Two such references would need a table of 100,000 x 100,000 = 10 billion pairs, which is why
  // the size is checked before any comparison.
  const Json hostile = reference_of(std::vector<std::string>(100000, A));
  const Json small = reference_of({A, A});
  // At the bound the comparison is made in full; beyond it, neither side is allocated.
  EXPECT_EQ(compare_video(at_bound, small).at("reference_frames"),
            Json(static_cast<long long>(MAX_COMPARED_FRAMES)));
  // The pairs hold pointers so that the large references are not copied for each case.
  for (const auto& [reference, candidate] :
       {std::pair{&hostile, &hostile}, {&hostile, &small}, {&small, &hostile}}) {
    Json result;
    ASSERT_NO_THROW(result = compare_video(*reference, *candidate));
    EXPECT_EQ(result.at("status"), Json("INCONCLUSIVE"));
    EXPECT_EQ(result.at("score"), Json(0.0));
    // The missing field shows that the short form was returned, the same one as for a side without
    // frames.
    EXPECT_EQ(result.find("reference_frames"), nullptr);
  }
}

TEST(CompareVideo, ThresholdsScoreAndOrderTable) {
  const std::string A = "00000000000000000000";
  const std::string B = "11111111110000000000";   // A~B 0.5
  // Similarity is the share of equal characters, so each of the 20 positions is worth 0.05. Three
  // differences leave 17 / 20 = 0.85 and four leave 0.8, which places the pair on either side of
  // the threshold.
  const std::string A3 = "00000000000000000111";  // A~A3 0.85 (strong), B~A3 0.35
  const std::string B3 = "11111111110000000111";  // B~B3 0.85, A~B3 0.35
  const std::string A4 = "00000000000000001111";  // A~A4 0.8 (not strong), B~A4 0.3
  const std::string B4 = "11111111110000001111";  // B~B4 0.8, A~B4 0.3
  const std::string C = "00000000001111111111";   // A~C 0.5, B~C 0.0
  const std::string D = "11111111111111111111";   // A~D 0.0, B~D 0.5
  struct Case {
    const char* name;
    std::vector<std::string> reference;
    std::vector<std::string> candidate;
    const char* status;
    double score;
    long long matched;
    long long ordered;
  };
  // For the weak mean, A and B score 1.0 while C and D reach only 0.5, so the mean is 3 / 4 = 0.75
  // and two ordered matches do not suffice. In the last row the best values 1, 0.5 and 1 average
  // 0.8333, and the chain passes over C.
  const Case cases[] = {
      {"identical pair", {A, B}, {A, B}, "VISUAL SIMILARITY", 1.0, 2, 2},
      {"exactly 0.85 counts as strong", {A, B}, {A3, B3}, "VISUAL SIMILARITY", 0.85, 2, 2},
      {"0.8 is not strong", {A, B}, {A4, B4}, "INCONCLUSIVE", 0.8, 0, 0},
      {"best match taken over the candidate", {A, B}, {D, A, B, C}, "VISUAL SIMILARITY", 1.0, 2, 2},
      {"crossed pairs keep one in order", {A, B}, {B, A}, "INCONCLUSIVE", 1.0, 2, 1},
      {"a candidate frame is used once in the chain", {A, A}, {A}, "INCONCLUSIVE", 1.0, 2, 1},
      {"strong frames but a weak mean", {A, B, C, D}, {A, B}, "INCONCLUSIVE", 0.75, 2, 2},
      {"chain skips unmatched frames", {A, C, B}, {A, D, B}, "INCONCLUSIVE", 0.8333, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = compare_video(reference_of(c.reference), reference_of(c.candidate));
    EXPECT_EQ(result.at("status"), Json(c.status));
    EXPECT_EQ(result.at("score"), Json(c.score));
    EXPECT_EQ(result.at("matched_frames"), Json(c.matched));
    EXPECT_EQ(result.at("temporally_ordered_matches"), Json(c.ordered));
    EXPECT_EQ(result.at("reference_frames"), Json(static_cast<long long>(c.reference.size())));
    EXPECT_EQ(result.at("candidate_frames"), Json(static_cast<long long>(c.candidate.size())));
  }
}

TEST(CompareVideo, MalformedStoredFramesScoreNothingInsteadOfFailing) {
  const Json good = frame_with("00000000000000000000");
  const Json stored = Json(JsonObject{{"sampled_frames", JsonArray{Json(nullptr), Json(JsonObject{{"frame", 1}}),
                                    Json(JsonObject{{"fingerprint", "not a record"}}),
                                    Json(JsonObject{{"fingerprint", JsonObject{{"ahash", 5}}}}),
                                    good}}});
  Json result;
  ASSERT_NO_THROW(result = compare_video(stored, reference_of({"00000000000000000000"})));
  // Four of the five stored frames are unusable and count as 0, so the one perfect match gives 1 /
  // 5 = 0.2. They stay in the divisor instead of being dropped.
  EXPECT_EQ(result.at("score"), Json(0.2));
  EXPECT_EQ(result.at("matched_frames"), Json(1));
}

TEST(CompareVideo, ReencodedCopyIsSimilarAndADifferentVideoIsNot) {
  const auto& v = videos();
  const Json original = inspect_video(v.hundred);
  const Json copy = compare_video(original, inspect_video(v.reencoded));
  const Json other = compare_video(original, inspect_video(v.different));
  // The scores depend on the encoders installed, so they are printed to show how far each result
  // lies from the 0.85 threshold.
  std::cout << "re-encoded copy: " << write_json(copy, JsonFormat::one_line()) << "\n"
            << "different video: " << write_json(other, JsonFormat::one_line()) << "\n";
  EXPECT_EQ(copy.at("status"), Json("VISUAL SIMILARITY"));
  // Every sampled frame has to match in sequence despite the change of codec and the low bit rate.
  EXPECT_EQ(copy.at("temporally_ordered_matches"), Json(12));
  EXPECT_EQ(other.at("status"), Json("INCONCLUSIVE"));
  EXPECT_LT(other.at("score").as_double(), 0.85);
}

}  // namespace
}  // namespace lumitra

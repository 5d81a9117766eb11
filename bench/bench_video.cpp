// inspect_video on a 1080p, 60-second H.264 video, beside its floor measured in the same run:
// opening the same file and seeking to and decoding the same 12 frames with nothing else.
//
// The video is generated once with Debian's ffmpeg into the temporary directory and reused.
// Usage: bench_video [repetitions]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/evidence/fingerprint.hpp"
#include "core/evidence/video.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a program and waits for it, returning true only on exit status 0. There is no shell and no
// PATH search, so argv[0] must be a full path and arguments need no quoting. The args pointers
// borrow the strings in argv, which outlive the call. If execv fails, the child exits with 127,
// which the parent sees as a failure.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // An interrupted wait returns -1 and leaves status at 0, which would read as a successful exit,
  // so the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Existence is the only test for reuse: after a change to the ffmpeg arguments, the old video is
// still used until it is deleted or the name changes.
fs::path bench_video() {
  const fs::path path = fs::temp_directory_path() / "lumitra-bench-1080p-60s.mp4";
  if (fs::exists(path)) return path;
  // Keeps the .mp4 ending, from which ffmpeg picks the container.
  const fs::path partial = fs::temp_directory_path() / "lumitra-bench-1080p-60s.partial.mp4";
  std::printf("generating %s (once) ...\n", path.c_str());
  std::fflush(stdout);
  if (!run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=1920x1080:rate=30", "-t", "60", "-c:v", "libx264", "-preset",
            "veryfast", "-pix_fmt", "yuv420p", partial.string()})) {
    std::fprintf(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
  // Renaming within one directory means an interrupted encode never leaves a half-written file
  // under the final name.
  fs::rename(partial, path);
  return path;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Open, seek to and decode the same frames inspect_video samples, release.
double decode_floor(const fs::path& path, int samples) {
  const auto start = Clock::now();
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  const auto count = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_COUNT));
  const std::int64_t n = std::min<std::int64_t>(samples, count);
  cv::Mat frame;
  for (std::int64_t i = 0; i < n; ++i) {
    // Spreads the samples from the first frame to the last: 1,800 frames and 12 samples give 0,
    // 163, 327 ... 1799. The max keeps a single sample from dividing by zero.
    capture.set(cv::CAP_PROP_POS_FRAMES,
                static_cast<double>(i * (count - 1) / std::max<std::int64_t>(1, n - 1)));
    if (!capture.read(frame)) {
      std::fprintf(stderr, "floor: frame %lld did not decode\n", static_cast<long long>(i));
    }
  }
  capture.release();
  return seconds_since(start);
}

// The part of inspect_video the floor leaves out: 12 fingerprint records of a decoded frame.
double fingerprint_cost(const fs::path& path, int samples) {
  // Opening, decoding and converting happen before the clock starts; one frame is then
  // fingerprinted `samples` times.
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  cv::Mat frame, rgb;
  if (!capture.read(frame)) return 0.0;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  lumitra::RgbImage image(rgb.cols, rgb.rows);
  // One flat copy works because cvtColor allocates its output without padding between rows.
  std::copy(rgb.data, rgb.data + image.pixels.size(), image.pixels.begin());
  const auto start = Clock::now();
  for (int i = 0; i < samples; ++i) lumitra::fingerprints(image);
  return seconds_since(start);
}

double inspect(const fs::path& path, std::size_t* frames) {
  const auto start = Clock::now();
  const lumitra::Json reference = lumitra::inspect_video(path);
  const double elapsed = seconds_since(start);
  *frames = reference.at("sampled_frames").as_array().size();
  return elapsed;
}

// Sorts its own copy. An even count gives the upper middle value (1, 2, 3, 4 gives 3); an empty
// vector is not allowed, which main ensures with at least one repetition.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, negative or non-numeric text becomes 1.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path path = bench_video();
  std::size_t frames = 0;
  inspect(path, &frames);  // warms the page cache and the libraries
  std::vector<double> inspect_times, floor_times, fingerprint_times;
  // The three measurements alternate, so a slow drift in machine load affects them alike.
  for (int r = 0; r < repetitions; ++r) {
    floor_times.push_back(decode_floor(path, lumitra::FRAME_SAMPLES));
    inspect_times.push_back(inspect(path, &frames));
    fingerprint_times.push_back(fingerprint_cost(path, lumitra::FRAME_SAMPLES));
  }
  const double inspect_median = median(inspect_times);
  const double floor_median = median(floor_times);
  std::printf("video: %s (1920x1080, 60 s, H.264), %zu frames sampled, %d repetitions\n",
              path.c_str(), frames, repetitions);
  std::printf("inspect_video            median %8.1f ms  min %8.1f ms\n", inspect_median * 1e3,
              *std::min_element(inspect_times.begin(), inspect_times.end()) * 1e3);
  std::printf("floor: seek+decode only  median %8.1f ms  min %8.1f ms\n", floor_median * 1e3,
              *std::min_element(floor_times.begin(), floor_times.end()) * 1e3);
  std::printf("12 fingerprint records    median %8.1f ms\n", median(fingerprint_times) * 1e3);
  // For example, medians of 600 ms and 500 ms print 100.0 ms and 1.20x.
  std::printf("overhead over the floor  %8.1f ms (%.2fx)\n",
              (inspect_median - floor_median) * 1e3, inspect_median / floor_median);
  return 0;
}

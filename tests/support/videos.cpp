/*
 * Turns a seed and a frame index into pixels that can be computed again at will, pipes such frames
 * through ffmpeg to get real video files, and patches the bytes of finished AVI files. Generation
 * runs from the seeded generator to the plane waves of a frame, then to one raw RGB buffer fed to
 * ffmpeg's standard input. The patching functions read the whole file, walk its RIFF chunks,
 * overwrite bytes in place and write the file back. Failures of ffmpeg and files without the
 * expected chunks end in std::runtime_error.
 */
#include "support/videos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numbers>
#include <stdexcept>

#include "support/support.hpp"

namespace lumitra::test {

namespace fs = std::filesystem;

namespace {

// Unsigned arithmetic wraps by definition, so one seed gives the same sequence wherever the tests
// run.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Uniform in [lo, hi), drawn from a running state.
double draw(std::uint64_t& state, double lo, double hi) {
  // The top 53 bits of the state fill a double exactly; divided by 2^53 they lie in [0, 1). Half
  // way between 20 and 40, for example, gives 30.
  state = splitmix64(state);
  return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
}

void check_ffmpeg(const ProcessResult& result, const std::string& what) {
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed making " + what + ": " + result.err);
}

std::uint32_t le32(const std::string& d, std::size_t at) {
  // The step through unsigned char keeps a byte such as 0xFF from being sign-extended over the
  // higher bytes.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

void put_le32(std::string& d, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Calls visit(id, list_type, payload_offset, payload_size) for every chunk, depth first.
void walk_riff(const std::string& d, std::size_t offset, std::size_t end, const std::string& list,
               const std::function<void(const std::string&, const std::string&, std::size_t,
                                        std::size_t)>& visit) {
  // Fewer than 8 bytes left cannot hold a chunk header, so a short tail is ignored.
  while (offset + 8 <= end) {
    const std::string id = d.substr(offset, 4);
    const std::size_t size = le32(d, offset + 4);
    if (offset + 8 + size > end) throw std::runtime_error("malformed RIFF chunk " + id);
    if (id == "RIFF" || id == "LIST") {
      // A container's payload opens with its four-character type, so its children begin 12 bytes
      // in, while its size still counts from byte 8.
      walk_riff(d, offset + 12, offset + 8 + size, d.substr(offset + 8, 4), visit);
    } else {
      visit(id, list, offset + 8, size);
    }
    // Chunks are padded to an even length that their size does not include: a payload of 5 bytes
    // advances the offset by 8 + 5 + 1 = 14.
    offset += 8 + size + (size & 1);
  }
}

}  // namespace

RgbImage pattern_frame(int width, int height, int index, int seed) {
  std::uint64_t state = splitmix64(static_cast<std::uint64_t>(seed) * 1000003ULL +
                                   static_cast<std::uint64_t>(index));
  // A few random plane waves per channel: smooth (codecs keep it), different in every frame.
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  Wave waves[3][3];
  for (auto& channel : waves) {
    for (auto& w : channel) {
      const double angle = draw(state, 0.0, 2.0 * std::numbers::pi);
      const double frequency = draw(state, 0.06, 0.22);
      // Braces evaluate their members from left to right, so the phase is drawn before the
      // amplitude. Moving a draw changes the pixels made from every seed.
      w = {frequency * std::cos(angle), frequency * std::sin(angle), draw(state, 0.0, 2.0 * std::numbers::pi),
           draw(state, 20.0, 40.0)};
    }
  }
  RgbImage image(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = 128.0;
        // Three amplitudes below 40 keep the sum within 128 ± 120, so the waves are not flattened
        // by the clamp.
        for (const auto& w : waves[c]) v += w.amplitude * std::sin(w.fx * x + w.fy * y + w.phase);
        row[3 * x + c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return image;
}

std::vector<std::string> h264() {
  // With yuv420p, libx264 needs an even width and height, as 64 x 48 and 160 x 120 have.
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p"};
}
std::vector<std::string> vp9() {
  return {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "0",
          "-crf", "20"};
}
std::vector<std::string> ffv1() { return {"-c:v", "ffv1", "-pix_fmt", "bgr0"}; }
std::vector<std::string> mjpeg() { return {"-c:v", "mjpeg", "-q:v", "2"}; }
std::vector<std::string> mpeg4() { return {"-c:v", "mpeg4", "-q:v", "2"}; }
std::vector<std::string> rawvideo() { return {"-c:v", "rawvideo", "-pix_fmt", "bgr24"}; }

std::string ffmpeg() { return "/usr/bin/ffmpeg"; }

void make_video(const fs::path& path, const VideoRecipe& recipe) {
  std::string raw;
  // The clip is held in memory uncompressed: the default recipe takes 64 * 48 * 3 * 5 = 46080
  // bytes.
  raw.reserve(static_cast<std::size_t>(recipe.width) * recipe.height * 3 * recipe.frames);
  for (int k = 0; k < recipe.frames; ++k) {
    const RgbImage frame = pattern_frame(recipe.width, recipe.height, k, recipe.seed);
    raw.append(reinterpret_cast<const char*>(frame.pixels.data()), frame.pixels.size());
  }
  std::vector<std::string> argv = {ffmpeg(), "-nostats", "-v", "error", "-y", "-f", "rawvideo",
                                   "-pix_fmt", "rgb24", "-s",
                                   std::to_string(recipe.width) + "x" + std::to_string(recipe.height),
                                   "-r", recipe.rate, "-i", "pipe:0"};
  // ffmpeg applies options to the file named after them. The size, rate and pixel format before -i
  // describe the raw input; the encoder's options must follow it to affect the output.
  argv.insert(argv.end(), recipe.encoder.begin(), recipe.encoder.end());
  argv.insert(argv.end(), {"-frames:v", std::to_string(recipe.frames), path.string()});
  ProcessOptions options;
  options.input = std::move(raw);
  check_ffmpeg(run_process(argv, options), path.string());
}

void transcode_video(const fs::path& from, const fs::path& to,
                     const std::vector<std::string>& encoder) {
  std::vector<std::string> argv = {ffmpeg(), "-nostdin", "-nostats", "-v", "error", "-y",
                                   "-i", from.string()};
  argv.insert(argv.end(), encoder.begin(), encoder.end());
  argv.push_back(to.string());
  check_ffmpeg(run_process(argv), to.string());
}

void make_mjpeg_avi(const fs::path& path, const std::vector<Bytes>& jpegs,
                    const std::string& rate) {
  // The folder has to outlive the ffmpeg run below, which reads the numbered files from it.
  TempDir frames;
  for (std::size_t k = 0; k < jpegs.size(); ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03zu.jpg", k);
    write_file(frames / name, std::string(jpegs[k].begin(), jpegs[k].end()));
  }
  check_ffmpeg(run_process({ffmpeg(), "-nostdin", "-nostats", "-v", "error", "-y", "-framerate",
                            rate, "-i", (frames / "f%03d.jpg").string(), "-c:v", "copy",
                            path.string()}),
               path.string());
}

void avi_claim_frame_count(const fs::path& path, std::uint32_t frames) {
  std::string d = read_file(path);
  bool header = false, stream = false;
  // The walk reads the same string that the callback patches. That works because the patches keep
  // the length and touch payloads only, never the chunk sizes that steer the walk.
  walk_riff(d, 0, d.size(), "", [&](const std::string& id, const std::string&, std::size_t at,
                                    std::size_t size) {
    if (id == "avih" && size >= 20) {
      put_le32(d, at + 16, frames);  // dwTotalFrames
      header = true;
    } else if (id == "strh" && size >= 36 && !stream && d.compare(at, 4, "vids") == 0) {
      put_le32(d, at + 32, frames);  // dwLength of the video stream
      stream = true;
    }
  });
  // Checked before writing, so a file without both headers stays as it was.
  if (!header || !stream) throw std::runtime_error("no AVI video headers in " + path.string());
  write_file(path, d);
}

void avi_claim_frame_size(const fs::path& path, std::int32_t width, std::int32_t height) {
  std::string d = read_file(path);
  bool header = false, format = false;
  walk_riff(d, 0, d.size(), "", [&](const std::string& id, const std::string& list, std::size_t at,
                                    std::size_t size) {
    if (id == "avih" && size >= 40) {
      put_le32(d, at + 32, static_cast<std::uint32_t>(width));  // dwWidth
      put_le32(d, at + 36, static_cast<std::uint32_t>(height));
      header = true;
    } else if (id == "strf" && list == "strl" && size >= 12 && !format) {
      // BITMAPINFOHEADER: a negative height marks top-down rows; keep that sign.
      const bool top_down = static_cast<std::int32_t>(le32(d, at + 8)) < 0;
      put_le32(d, at + 4, static_cast<std::uint32_t>(width));
      // For a claimed height of 48, a top-down file gets -48 and a bottom-up one 48.
      put_le32(d, at + 8, static_cast<std::uint32_t>(top_down ? -height : height));
      format = true;
    }
  });
  if (!header || !format) throw std::runtime_error("no AVI video headers in " + path.string());
  write_file(path, d);
}

void avi_blank_frames(const fs::path& path) {
  std::string d = read_file(path);
  int blanked = 0;
  walk_riff(d, 0, d.size(), "", [&](const std::string& id, const std::string& list, std::size_t at,
                                    std::size_t size) {
    // A frame chunk's ID is a two-digit stream number and a type, as in "00dc", so the comparison
    // starts at the third character.
    if (list == "movi" && id.size() == 4 && (id.compare(2, 2, "dc") == 0 || id.compare(2, 2, "db") == 0)) {
      // The sizes stay, so the container still parses and announces its frames; what fails is
      // decoding them.
      std::memset(d.data() + at, 0, size);
      ++blanked;
    }
  });
  if (blanked == 0) throw std::runtime_error("no AVI frames in " + path.string());
  write_file(path, d);
}

}  // namespace lumitra::test

#pragma once
// Test videos made at test time with Debian's ffmpeg from frames whose pixels the test knows.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/media/image.hpp"

namespace lumitra::test {

// Smooth, seeded content that changes completely from one frame index to the next, so that a
// sampled frame can be told from its neighbours by its fingerprint.
RgbImage pattern_frame(int width, int height, int index, int seed = 1);

struct VideoRecipe {
  int width = 64;
  int height = 48;
  int frames = 5;
  std::string rate = "30";           // ffmpeg frame rate: "30", "30000/1001", "1/7200"
  int seed = 1;                      // pattern_frame seed
  std::vector<std::string> encoder;  // ffmpeg output options, e.g. h264()
};

// Encoder options for the containers the tests use.
std::vector<std::string> h264();     // mp4/mov: H.264, yuv420p
std::vector<std::string> vp9();      // webm
std::vector<std::string> ffv1();     // mkv: lossless RGB, frames decode to the exact pattern
std::vector<std::string> mjpeg();    // avi
std::vector<std::string> mpeg4();    // mov
std::vector<std::string> rawvideo(); // avi: uncompressed BGR, sizes taken from the headers

std::string ffmpeg();

// Encodes recipe.frames pattern frames into `path`. Throws std::runtime_error with ffmpeg's
// message on failure.
void make_video(const std::filesystem::path& path, const VideoRecipe& recipe);
// Decodes `from` and encodes it again with other options.
void transcode_video(const std::filesystem::path& from, const std::filesystem::path& to,
                     const std::vector<std::string>& encoder);

// An MJPEG AVI whose frames are the given JPEG files, stored unchanged (stream copy); its
// headers announce the first one's size.
void make_mjpeg_avi(const std::filesystem::path& path, const std::vector<Bytes>& jpegs,
                    const std::string& rate = "30");

// AVI surgery on a file written by make_video: make the headers claim `frames` frames (more
// than are stored) or, for rawvideo(), another frame size; or wipe every stored frame's
// payload (mjpeg()).
void avi_claim_frame_count(const std::filesystem::path& path, std::uint32_t frames);
void avi_claim_frame_size(const std::filesystem::path& path, std::int32_t width,
                          std::int32_t height);
void avi_blank_frames(const std::filesystem::path& path);

}  // namespace lumitra::test

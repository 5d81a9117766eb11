// Batch protection: 40 photos of 12 megapixels protected as one batch (key derived once, the
// image work of two files overlapping, registrations in order) beside the same 40 protected one
// at a time with protect, as the Protect page does for one file. Both run against the
// development service in this process, each into its own data directory. Goal: the batch takes
// at most the time of the 40 single protections minus 39 key derivations, and less still on a
// machine with two free cores.
//
// Usage: bench_batch [files]   (default 40)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/media/image.hpp"
#include "core/registry/batch_protect.hpp"
#include "core/registry/registry.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

using namespace lumitra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "bench batch pass";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  init_image_library();
  test::TempDir work;
  test::DevCloud cloud(work.path() / "service");
  test::SignedInClient alice = cloud.sign_up("bench-batch@example.com");

  // Four different 12-megapixel photos (4000 x 3000, quality 90), each file its own copy.
  std::printf("== batch protect, %d photos of 12 megapixels (4000 x 3000 JPEG, quality 90)\n",
              files);
  std::printf("  hardware threads: %u, files whose image work overlaps: %u\n",
              std::thread::hardware_concurrency(), batch_overlap());
  std::vector<std::string> jpegs;
  for (int i = 0; i < 4; ++i) {
    const Bytes bytes = encode_jpeg(test::photo_like(4000, 3000, 1200 + i), 90);
    jpegs.emplace_back(bytes.begin(), bytes.end());
  }
  std::vector<fs::path> sources;
  fs::create_directories(work.path() / "photos");
  for (int i = 0; i < files; ++i) {
    sources.push_back(work.path() / "photos" / ("photo" + std::to_string(i) + ".jpg"));
    test::write_file(sources.back(), jpegs[i % 4]);
  }

  // One at a time, as the Protect page: account refresh and key derivation each time.
  Registry singles(config_for_data_dir(work.path() / "singles", cloud.url(), cloud.key()));
  singles._keys(kPassword);  // the key file exists, as after a first protection
  auto start = Clock::now();
  singles._keys(kPassword);
  const double key_ms = ms_since(start);
  start = Clock::now();
  for (const fs::path& source : sources) singles.protect(source, kPassword, alice.client.get());
  const double single_ms = ms_since(start);

  // The batch.
  Registry batch(config_for_data_dir(work.path() / "batch", cloud.url(), cloud.key()));
  batch._keys(kPassword);
  start = Clock::now();
  const auto results =
      protect_batch_with_password(batch, *alice.client, kPassword, sources, {});
  const double batch_ms = ms_since(start);
  const auto failed = std::count_if(results.begin(), results.end(), [](const auto& r) {
    return r.state != BatchFileResult::State::Protected;
  });

  const double floor_ms = single_ms - (files - 1) * key_ms;
  std::printf("  %d single protections                           %9.1f ms (%.1f ms a file)\n",
              files, single_ms, single_ms / files);
  std::printf("  one key derivation                              %9.1f ms\n", key_ms);
  std::printf("  floor: singles minus %2d key derivations         %9.1f ms\n", files - 1,
              floor_ms);
  std::printf("  batch                                           %9.1f ms (%.1f ms a file)\n",
              batch_ms, batch_ms / files);
  std::printf("  batch / singles %.2f, batch / floor %.2f (goal <= 1.00)\n", batch_ms / single_ms,
              batch_ms / floor_ms);
  if (failed > 0) std::printf("  %ld files failed in the batch\n", static_cast<long>(failed));
  return failed == 0 ? 0 : 1;
}

// The public image fetch against hostile image servers on loopback, with the production limits
// (connect 4 s, 10 s per wait for data, 60 s for the whole fetch, 12 MiB of decoded body,
// 40 Mpx). Each scenario runs in a child process of its own, so that the peak resident memory
// printed is that fetch's; it is judged against the small-image fetch measured in the same
// run (libcurl, OpenSSL and libvips loaded and set up) plus what the scenario may legitimately
// hold (a 12 MiB body, a decoded 40 Mpx image).
// Each child also runs with an empty temporary directory and working directory, and reports
// whether anything was written to them. Goal: every scenario ends with its expected error
// within its time bound, below its memory bound, and writes nothing.
//
// Then the web search's preparation per Twin (the watermark block orders of the Twin's size)
// beside the scoring of one candidate of that size, both measured here: the work a search saves
// on each lead after the first.
//
// Usage: bench_safe_fetch [--quick]   (--quick leaves out the silent and the trickling server,
//                                      which take 10 s and 60 s)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/regions.hpp"
#include "core/media/image.hpp"
#include "core/watermark/watermark.hpp"
#include "monitor/safe_fetch.hpp"
#include "support/fetch_bodies.hpp"
#include "support/fetch_seam.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

using namespace lumitra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kTwin = "LM-3F2A9C4E1B7D4A8C9E0F";

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Scenario {
  std::string name;
  std::string path;
  std::string expected;  // "" for success, else the start of the error text
  double bound_s;        // time the fetch may take
  double allowed_mb;     // memory it may hold beyond the small-image fetch
  bool slow = false;
  bool tls = false;
};

// What a fetch ended with: "ok WxH" or the error's text.
std::string fetch_outcome(const std::string& url) {
  try {
    RgbImage image = fetch_public_image(url);
    return "ok " + std::to_string(image.width) + "x" + std::to_string(image.height);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Serves only what the scenario asks for, so that nothing else weighs on the child's memory.
void serve(test::ImageServer& images, const std::string& path) {
  if (path == "/small.jpg") {
    images.serve(path, text_of(encode_jpeg(test::photo_like(1024, 768, 1), 90)), "image/jpeg");
  } else if (path == "/endless") {
    images.on(path, [](const test::ServedRequest&, test::LoopbackConnection& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n");
      std::string chunk(1 << 16, '\x89');
      while (c.write(chunk)) {
      }
      c.close_after();
    });
  } else if (path == "/bomb") {
    images.serve(path, test::gzip_zeros(std::size_t{1} << 30), "image/png",
                 {{"Content-Encoding", "gzip"}});
  } else if (path == "/liar") {
    images.serve(path, text_of(test::grey_png(64, 64, 20000, 20000)), "image/png");
  } else if (path == "/exact") {
    images.serve(path, text_of(test::grey_png(8000, 5000)), "image/png");
  } else if (path == "/html") {
    images.serve(path, "<!doctype html><html><body>" + std::string(100000, 'x') + "</body></html>",
                 "image/jpeg");
  } else if (path == "/silent") {
    images.on(path, [](const test::ServedRequest&, test::LoopbackConnection& c) {
      c.sleep_ms(120000);
      c.close_after();
    });
  } else if (path == "/trickle") {
    images.on(path, [](const test::ServedRequest&, test::LoopbackConnection& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 12000000\r\n\r\n");
      while (c.sleep_ms(3000) && c.write("\xFF")) {
      }
      c.close_after();
    });
  }
}

struct ChildResult {
  std::string outcome;
  double seconds = 0;
  double peak_mb = 0;
  bool wrote = false;
};

ChildResult run_in_child(const Scenario& scenario) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string line;
    {
      test::TempDir certs;  // the certificates live outside the watched directory
      const fs::path scratch = certs.path() / "watched";
      fs::create_directories(scratch);
      ::setenv("TMPDIR", scratch.c_str(), 1);
      fs::current_path(scratch);
      std::optional<test::TlsFiles> files;
      if (scenario.tls) files = test::make_test_certificates(certs.path(), {"other.example.org"});
      test::ImageServer images(files);
      serve(images, scenario.path);
      test::LoopbackFetchOptions options;
      options.names = {{"images.example.com", {"93.184.216.34"}}};
      options.port = images.port();
      if (files) options.ca = files->ca;
      test::LoopbackFetchScope scope(options);
      const std::string url =
          std::string(scenario.tls ? "https" : "http") + "://images.example.com" + scenario.path;
      auto start = Clock::now();
      std::string outcome = scenario.path.empty() ? "no fetch" : fetch_outcome(url);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      bool wrote = !fs::is_empty(scratch);
      line = std::to_string(seconds) + "\t" + (wrote ? "1" : "0") + "\t" + outcome;
      std::fflush(stdout);
      if (::write(fds[1], line.data(), line.size()) < 0) std::_Exit(3);
      fs::current_path(certs.path());
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string line;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildResult result;
  std::size_t tab1 = line.find('\t');
  std::size_t tab2 = line.find('\t', tab1 + 1);
  if (tab1 == std::string::npos || tab2 == std::string::npos) {
    result.outcome = "child failed";
    return result;
  }
  result.seconds = std::stod(line.substr(0, tab1));
  result.wrote = line.substr(tab1 + 1, tab2 - tab1 - 1) == "1";
  result.outcome = line.substr(tab2 + 1);
  result.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

void preparation_figures() {
  std::printf("\nPer-search preparation beside one candidate's scoring (median of 5, ms)\n");
  std::printf("%-12s %12s %14s %10s\n", "size", "prepared", "per candidate", "share");
  for (auto [w, h] : {std::pair{1024, 768}, std::pair{4096, 3072}}) {
    const RgbImage twin = test::photo_like(w, h, 3);
    const Json regions = regional_fingerprints(twin);
    const Json whole = fingerprints(twin);
    PreparedWatermarkRead prepared;
    double prepare = bench::median_ms(5, [&] { prepared = prepare_watermark_read(kTwin, w, h); });
    const RgbImage candidate = decode_image(encode_jpeg(test::photo_like(w, h, 4), 90));
    double score = bench::median_ms(5, [&] {
      GrayImage luma = to_luma(candidate);
      Json record = luma_fingerprints(luma);
      Json regional = regional_similarity(regions, luma, &whole);
      auto hint = extract_twin_id(candidate, prepared);
      auto payload = extract_watermark(candidate, prepared);
      (void)record;
      (void)hint;
      (void)payload;
    });
    std::printf("%-12s %12.1f %14.1f %9.0f%%\n",
                (std::to_string(w) + "x" + std::to_string(h)).c_str(), prepare, score,
                100.0 * prepare / (prepare + score));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const double body_mb = static_cast<double>(safe_fetch::MAX_BYTES) / (1 << 20);
  // A 12 MiB body in a growing string may briefly hold twice its size while it is copied.
  const double body_allowance = 3 * body_mb;
  const double exact_decode = 40.0 * 3 + 2 * 12;  // 40 Mpx RGB, plus its encoded bytes
  const std::vector<Scenario> scenarios = {
      {"(no fetch: the child alone)", "", "no fetch", 1, 0},
      {"small JPEG (memory baseline)", "/small.jpg", "ok 1024x768", 5, 0},
      {"endless body", "/endless", "Image download limit exceeded", 10, body_allowance},
      {"gzip bomb 1 GiB", "/bomb", "Image download limit exceeded", 10, body_allowance},
      {"PNG header lies 20000^2", "/liar", "Image pixel count exceeds safe limit", 5, 1},
      {"exact 40 Mpx PNG", "/exact", "ok 8000x5000", 30, exact_decode + body_allowance},
      {"HTML as image/jpeg", "/html", "", 5, 1},
      {"TLS certificate of another name", "/small.jpg", "SSL", 5, 1, false, true},
      {"never answers", "/silent", "No data for 10000 ms", 10.5, 1, true},
      {"one byte every 3 s", "/trickle", "Operation timed out after 6", 61, 1, true},
  };
  std::printf("Public image fetch against hostile servers (production limits)\n");
  std::printf("%-34s %8s %8s %9s %9s %6s  %s\n", "scenario", "time s", "bound s", "peak MB",
              "bound MB", "disk", "outcome");
  double baseline_mb = 0;
  bool all_ok = true;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    if (quick && s.slow) continue;
    ChildResult r = run_in_child(s);
    // The small image's fetch has every library loaded and set up: the others are judged
    // against it. The child alone is shown for reference.
    if (i < 2) baseline_mb = r.peak_mb;
    double bound_mb = baseline_mb + s.allowed_mb;
    bool expected = s.expected.empty() ? r.outcome.rfind("ok ", 0) != 0 && r.outcome != "no fetch"
                                       : r.outcome.find(s.expected) != std::string::npos;
    bool ok = expected && r.seconds <= s.bound_s && r.peak_mb <= bound_mb && !r.wrote;
    all_ok = all_ok && ok;
    std::printf("%-34s %8.2f %8.1f %9.1f %9.1f %6s  %s%s\n", s.name.c_str(), r.seconds,
                s.bound_s, r.peak_mb, bound_mb, r.wrote ? "WROTE" : "none",
                r.outcome.substr(0, 70).c_str(), ok ? "" : "   <-- NOT MET");
  }
  std::printf("%s\n", all_ok ? "every scenario within its bounds" : "SOME SCENARIOS NOT MET");
  preparation_figures();
  return all_ok ? 0 : 1;
}

// Load on the development service: 50 clients at once, each signed in to its own account over
// its own connection, register Twins and recover their account's registrations for 60 s on
// loopback (the service is lumitra-devservice in its own process, so that its memory is its own).
//
// Judged against, in the same run:
//   errors: none but those the API defines (answers with a status and a "detail"); a transport
//     failure (refused, reset, timed out) counts against the service;
//   lost registrations: none; every receipt a client got back names a Twin that the account's
//     recovery returns afterwards, with the same manifest;
//   memory: flat; the service's resident memory at the end within 10 % (at least 16 MiB) of its
//     memory after the first quarter of the run, once every connection and cache exists;
//   latency: medians and 99th percentiles beside one client's unloaded round trip.
//
// Usage: bench_service_load [seconds] [clients]

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "client/cloud.hpp"
#include "client/http_curl.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "support/support.hpp"

using namespace lumitra;
using Clock = std::chrono::steady_clock;

namespace {

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// lumitra-devservice in a child process; its printed lines (the mail among them) are collected.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& data_dir) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execl(LUMITRA_DEVSERVICE, LUMITRA_DEVSERVICE, "--data-dir", data_dir.c_str(), "--port", "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
          changed_.notify_all();
        }
      }
      ::close(fd);
    });
    url_ = after("listening on ");
    key_ = after("server public key: ");
  }
  ~ServiceProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
  }
  // The rest of the first printed line that starts with `prefix`.
  std::string after(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    std::string found;
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& line : lines_) {
        if (line.rfind(prefix, 0) == 0) {
          found = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    if (!seen) throw std::runtime_error("the service never printed " + prefix);
    return found;
  }
  pid_t pid() const { return pid_; }
  const std::string& url() const { return url_; }
  const std::string& key() const { return key_; }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string url_;
  std::string key_;
};

std::unique_ptr<CloudClient> signed_in(ServiceProcess& service, const std::string& email) {
  const std::string password = "load test password";
  auto client = std::make_unique<CloudClient>(EndpointPolicy{false, service.url(), service.key()},
                                              service.url(), "", service.key(),
                                              std::make_shared<CurlSession>());
  client->signup(email, password);
  client->confirm_email(service.after("Verification token for " + email + ": "));
  client->login(email, password);
  client->account();
  return client;
}

struct Worker {
  explicit Worker(std::unique_ptr<CloudClient> signed_in)
      : client(std::move(signed_in)), key(generate_ed25519_keypair()) {}
  std::unique_ptr<CloudClient> client;
  Ed25519KeyPair key;
  std::map<std::string, std::string> receipts;  // Twin ID -> canonical hash of the manifest
  std::vector<double> register_ms;
  std::vector<double> recover_ms;
  long api_errors = 0;
  long other_errors = 0;
  std::string first_other_error;
};

Json signed_video_manifest(const Ed25519KeyPair& key, const std::string& twin_id) {
  const std::string digest = sha256_bytes(twin_id);
  JsonObject manifest =
      unsigned_manifest(twin_id, digest, JsonObject{}, key.public_key, default_usage_policy())
          .as_object();
  manifest.set("media_type", "video");
  manifest.set("source_name", "clip.mp4");
  manifest.set("original_file_sha256", digest);
  manifest.set("twin_sha256", digest);
  manifest.set("twin_extension", ".mp4");
  manifest.set("watermark_embedded", false);
  return sign_manifest(Json(std::move(manifest)), key.private_key);
}

// An error with an HTTP answer behind it is the API's own; anything else is a fault.
void count_error(Worker& worker, const CloudError& error) {
  if (dynamic_cast<const CloudTransportError*>(&error) != nullptr) {
    if (worker.other_errors++ == 0) worker.first_other_error = error.what();
  } else {
    ++worker.api_errors;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  test::TempDir dir;
  ServiceProcess service((dir.path() / "service").string());

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < clients; ++i) {
    workers.push_back(
        std::make_unique<Worker>(signed_in(service, "load" + std::to_string(i) + "@example.com")));
  }
  // The floor: one client's authenticated round trip that does nothing, unloaded.
  CloudClient& probe = *workers.front()->client;
  const double empty_trip = bench::median_ms(50, [&] { probe.account(); });
  const double one_register = bench::median_ms(20, [&] {
    Worker& w = *workers.front();
    const std::string id = new_twin_id();
    const Json manifest = signed_video_manifest(w.key, id);
    w.client->register_manifest(manifest);
    w.receipts[id] = canonical_json_hash(manifest);
  });

  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& owned : workers) {
    threads.emplace_back([&stop, &worker = *owned] {
      CloudClient& client = *worker.client;
      for (long round = 0; !stop.load(); ++round) {
        try {
          if (round % 10 == 9) {
            const auto began = Clock::now();
            const std::vector<Json> items = client.recover();
            worker.recover_ms.push_back(ms_since(began));
          } else {
            const std::string id = new_twin_id();
            const Json manifest = signed_video_manifest(worker.key, id);
            const auto began = Clock::now();
            client.register_manifest(manifest);  // the receipt is checked inside
            worker.register_ms.push_back(ms_since(began));
            worker.receipts[id] = canonical_json_hash(manifest);
          }
        } catch (const CloudError& e) {
          count_error(worker, e);
        }
      }
    });
  }
  // Resident memory once a second; the baseline is taken after the first quarter.
  std::vector<long> rss;
  long baseline = -1;
  while (ms_since(start) < seconds * 1000.0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss.push_back(resident_kib(service.pid()));
    if (baseline < 0 && ms_since(start) >= seconds * 250.0) baseline = rss.back();
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed = ms_since(start) / 1000.0;
  const long final_rss = resident_kib(service.pid());
  if (baseline < 0) baseline = rss.empty() ? final_rss : rss.front();

  // Every receipt's Twin comes back from the account's recovery, with its manifest.
  long receipts = 0;
  long lost = 0;
  long recovery_failures = 0;
  for (auto& worker : workers) {
    receipts += static_cast<long>(worker->receipts.size());
    std::map<std::string, std::string> recovered;
    try {
      for (const Json& item : worker->client->recover()) {
        const Json& manifest = item.at("manifest");
        recovered[manifest.at("twin_id").as_string()] = canonical_json_hash(manifest);
      }
    } catch (const CloudError& e) {
      ++recovery_failures;
      std::printf("final recovery failed: %s\n", e.what());
      continue;
    }
    for (const auto& [id, hash] : worker->receipts) {
      const auto found = recovered.find(id);
      if (found == recovered.end() || found->second != hash) ++lost;
    }
  }

  std::vector<double> register_ms;
  std::vector<double> recover_ms;
  long api_errors = 0;
  long other_errors = 0;
  std::string first_other;
  for (const auto& worker : workers) {
    register_ms.insert(register_ms.end(), worker->register_ms.begin(), worker->register_ms.end());
    recover_ms.insert(recover_ms.end(), worker->recover_ms.begin(), worker->recover_ms.end());
    api_errors += worker->api_errors;
    other_errors += worker->other_errors;
    if (first_other.empty()) first_other = worker->first_other_error;
  }
  const long growth = final_rss - baseline;
  const long allowed = std::max<long>(16 * 1024, baseline / 10);

  std::printf("development service under load: %d clients, %.1f s, loopback HTTP, %u cores\n",
              clients, elapsed, std::thread::hardware_concurrency());
  std::printf("\nregistrations          %8zu  (%.1f per second)\n", register_ms.size(),
              register_ms.size() / elapsed);
  std::printf("recoveries             %8zu  (%.1f per second; each returns the account's all)\n",
              recover_ms.size(), recover_ms.size() / elapsed);
  std::printf("register latency       p50 %8.2f ms   p99 %8.2f ms\n", percentile(register_ms, 0.5),
              percentile(register_ms, 0.99));
  std::printf("recover latency        p50 %8.2f ms   p99 %8.2f ms\n", percentile(recover_ms, 0.5),
              percentile(recover_ms, 0.99));
  std::printf("  floor: one client alone: empty round trip %.2f ms, registration %.2f ms\n",
              empty_trip, one_register);
  std::printf("\nerrors the API defines %8ld\n", api_errors);
  std::printf("other errors           %8ld  floor 0%s%s\n", other_errors,
              first_other.empty() ? "" : "  first: ", first_other.c_str());
  std::printf("receipts               %8ld\n", receipts);
  std::printf("lost registrations     %8ld  floor 0 (final recoveries failed: %ld)\n", lost,
              recovery_failures);
  std::printf("service resident memory baseline %ld KiB (after %d s), end %ld KiB, growth %ld KiB"
              "  floor <= %ld KiB\n",
              baseline, seconds / 4, final_rss, growth, allowed);
  std::printf("  samples (KiB, every second):");
  for (std::size_t i = 0; i < rss.size(); i += std::max<std::size_t>(1, rss.size() / 12)) {
    std::printf(" %ld", rss[i]);
  }
  std::printf("\n");
  const bool held = other_errors == 0 && lost == 0 && recovery_failures == 0 && growth <= allowed;
  std::printf("\n%s\n", held ? "all floors held" : "A FLOOR WAS MISSED");
  return held ? 0 : 1;
}

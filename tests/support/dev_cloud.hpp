#pragma once
// The development cloud service running inside the test process on an ephemeral loopback
// port, and signed-in clients that talk to it over real sockets. Header-only: only the test
// executables that link lumitra_devservice include it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "client/http_curl.hpp"
#include "devservice.hpp"

namespace lumitra::test {

// A real libcurl session that a test can take offline (every request then fails as if the
// service could not be reached) and that counts the registrations it carried.
class SwitchableSession : public HttpSession {
 public:
  HttpResponse send(const HttpRequest& request) override {
    if (offline) {
      throw HttpTransportError(HttpTransportError::Kind::Connect, "Connection refused (offline)");
    }
    if (request.method == "POST" && request.url.ends_with("/v1/registrations")) ++registrations;
    return inner_.send(request);
  }
  std::atomic<bool> offline{false};
  std::atomic<int> registrations{0};

 private:
  CurlSession inner_;
};

struct SignedInClient {
  std::shared_ptr<SwitchableSession> session;
  std::unique_ptr<CloudClient> client;
};

class DevCloud {
 public:
  explicit DevCloud(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
    devservice::Options options;
    options.data_dir = data_dir;
    options.port = 0;
    options.mailbox = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      mail_.push_back(line);
      mail_changed_.notify_all();
    };
    service_ = std::make_unique<devservice::Service>(std::move(options));
    finished_ = std::async(std::launch::async, [this] { service_->run(); });
  }
  ~DevCloud() {
    // A stop that comes before the listener started is repeated until the listener ends.
    do {
      service_->stop();
    } while (finished_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  std::string url() const { return service_->url(); }
  const std::string& key() const { return service_->public_key(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  EndpointPolicy policy() const { return {false, url(), key()}; }

  // A client over a switchable session, pinned to `pinned_key` (the service's own by default).
  SignedInClient client(const std::string& token = "", std::string pinned_key = "") const {
    SignedInClient out;
    out.session = std::make_shared<SwitchableSession>();
    out.client = std::make_unique<CloudClient>(policy(), url(), token,
                                               pinned_key.empty() ? key() : pinned_key,
                                               out.session);
    return out;
  }

  // Signs up, confirms with the token the service mails, and signs in.
  SignedInClient sign_up(const std::string& email, const std::string& password = "correct horse") {
    SignedInClient out = client();
    out.client->signup(email, password);
    out.client->confirm_email(mailed_token("Verification token for " + email + ": "));
    out.client->login(email, password);
    out.client->account();
    return out;
  }

 private:
  std::string mailed_token(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    std::string token;
    const bool found = mail_changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& line : mail_) {
        if (line.rfind(prefix, 0) == 0) {
          token = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    if (!found) throw std::runtime_error("no mail starting with " + prefix);
    return token;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<devservice::Service> service_;
  std::future<void> finished_;
  std::mutex mutex_;
  std::condition_variable mail_changed_;
  std::vector<std::string> mail_;
};

}  // namespace lumitra::test

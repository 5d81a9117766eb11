// lumitra-devservice: runs the development cloud service until interrupted.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>

#include "devservice.hpp"

namespace {

constexpr const char* kUsage = R"(Usage: lumitra-devservice --data-dir DIR [options]

The development stand-in of the Lumitra cloud service: accounts with e-mail confirmation,
bearer sessions, registrations answered with receipts signed by the server's Ed25519 key,
paged recovery and discovery. E-mail messages (confirmation and password-reset tokens) are
printed to this console instead of being sent.

Options:
  --data-dir DIR   Where the service keeps its database and server key (required). Created
                   with owner-only permissions; the key is generated there on first start.
  --host HOST      Address to listen on (default 127.0.0.1). Anything other than 127.0.0.1,
                   ::1 or localhost requires HTTPS (--cert and --key).
  --port N         Port to listen on (default 8765); 0 picks a free port.
  --leads FILE     JSON file of discovery candidates: a list of objects with "image_url",
                   "page_url" and "media_type" (or an object with such a "candidates" list).
                   Without it, discovery answers an empty list.
  --cert PEM       Serve HTTPS with this certificate (chain) ...
  --key PEM        ... and this private key.
  --read-deadline SECONDS
                   The longest a client may take to send one whole request over plain HTTP
                   (default 15); slower clients are cut off.
  --help           Show this text.

On start it prints, one per line:
  server public key: KEY      (the value for LUMITRA_SERVER_PUBLIC_KEY)
  listening on URL            (the value for LUMITRA_API_URL)
and then, as they happen:
  Verification token for EMAIL: TOKEN
  Password reset token for EMAIL: TOKEN
Stop it with Ctrl-C.
)";

// Reports a wrong command line on standard error and returns 2, so that main can leave with
// "return usage_error(...)". A failure of the service itself gives 1 instead, which lets scripts
// tell the two apart.
int usage_error(const std::string& message) {
  std::cerr << "lumitra-devservice: " << message << "\n"
            << "Try 'lumitra-devservice --help'." << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumitra::devservice::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string value;
    // Both "--port 80" and "--port=80" are accepted. The split is at the first '=', so
    // "--leads=a=b.json" gives --leads and "a=b.json". The separate form takes the next argument
    // as it is, even one that starts with dashes.
    std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg == "--data-dir" || arg == "--host" || arg == "--port" || arg == "--leads" ||
               arg == "--cert" || arg == "--key" || arg == "--read-deadline") {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      value = argv[++i];
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
    // Names without '=' were checked above, so the last branch of this chain is reached only by
    // the other form, as in "--colour=red".
    if (arg == "--data-dir") {
      options.data_dir = value;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      // from_chars takes no leading blank or plus sign and stops at the first character that is
      // not a digit, so comparing ptr with the end refuses "80x". A number too large for int sets
      // ec, while "-1" and "70000" parse and are refused by the range.
      int port = -1;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || port < 0 ||
          port > 65535) {
        return usage_error("--port must be a number from 0 to 65535");
      }
      options.port = port;
    } else if (arg == "--leads") {
      options.leads_file = value;
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--read-deadline") {
      // Parsed like the port, but 0 is refused too. Whole seconds convert exactly to the
      // milliseconds of read_deadline: "2" becomes 2000 ms.
      int seconds = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() ||
          seconds < 1 || seconds > 3600) {
        return usage_error("--read-deadline must be a number of seconds from 1 to 3600");
      }
      options.read_deadline = std::chrono::seconds(seconds);
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
  }
  // Catches a missing option as well as an empty "--data-dir=".
  if (options.data_dir.empty()) return usage_error("--data-dir is required");

  // Interrupts are taken by one waiting thread, which stops the server cleanly; every other
  // thread (the server's pool included) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to come before the Service and the waiter thread are created: a thread started earlier
  // would keep both signals unblocked and could be the one to receive them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    lumitra::devservice::Service service(options);
    // The constructor has already bound the socket, so the URL can be announced before run()
    // serves. std::endl flushes at once; run() then blocks, and a script reading a pipe might
    // otherwise not see these lines.
    std::cout << "Lumitra development cloud service\n"
              << "data directory: " << options.data_dir.string() << "\n"
              << "server public key: " << service.public_key() << "\n"
              << "listening on " << service.url() << "\n"
              << "client settings: LUMITRA_API_URL=" << service.url()
              << " LUMITRA_SERVER_PUBLIC_KEY=" << service.public_key() << std::endl;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread waiter([&] {
      int received = 0;
      sigwait(&stop_signals, &received);
      service.stop();
      // The server waits for idle kept-alive connections to time out; a second is enough for
      // requests in flight to end, and the database is consistent after every statement.
      std::unique_lock lock(mutex);
      // The predicate is tested before waiting, so a run() that ended first is not missed. On
      // timeout _Exit ends the process with status 0 without destructors or stream flushing, which
      // is why "stopped" is flushed first.
      if (!finished.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
        std::cout << "stopped" << std::endl;
        std::_Exit(0);
      }
    });
    service.run();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
    // If the waiter is already past sigwait, the signal stays blocked and pending there without
    // effect.
    pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if run ended by itself
    waiter.join();
    std::cout << "stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "lumitra-devservice: " << e.what() << std::endl;
    return 1;
  }
}

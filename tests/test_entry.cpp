// The desktop program's command line and its diagnostics report, run as a real process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.hpp"
#include "core/foundation/json.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;

// The program path becomes argv[0], so args holds just what a user would type after the program
// name. Exit code, standard output and standard error come back apart, so a test can check which
// stream a message went to.
test::ProcessResult run_lumitra(const std::vector<std::string>& args, test::ProcessOptions options = {}) {
  std::vector<std::string> argv = {LUMITRA_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, options);
}

// A loopback listener that records whether anything connected to it.
class Listener {
 public:
  // The address is zeroed and its port left at 0, so the kernel picks a free port and getsockname
  // reads back which one it was. No thread has to accept: once listen has run, the kernel
  // completes connections by itself and queues them until contacted() looks.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The socket is non-blocking, so accept returns -1 at once when the queue is empty instead of
  // hanging the test. A true answer takes that connection off the queue, so ask after the program
  // has exited, and ask once.
  bool contacted() const {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client >= 0) ::close(client);
    return client >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(EntryPoint, UnsupportedArgumentsAreRefused) {
  // The option counts only when it stands alone and is spelled exactly: a repeat, an extra word on
  // either side, another case and an empty argument all get the same one-line refusal.
  const std::vector<std::vector<std::string>> cases = {
      {"--diagnostics", "--diagnostics"}, {"--diagnostics", "extra"}, {"extra", "--diagnostics"},
      {"--help"}, {"-d"}, {""}, {"--DIAGNOSTICS"}};
  for (const auto& args : cases) {
    auto r = run_lumitra(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "Supported option: --diagnostics\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(EntryPoint, DiagnosticsReportLayout) {
  test::TempDir dir;
  Listener service;
  // The parent directory exists but this child does not, so finding it after the run means the
  // program made it.
  fs::path data = dir / "never-created";
  test::ProcessOptions options;
  options.env = {{"LUMITRA_DATA_DIR", data.string()},
                 {"LUMITRA_API_URL", "http://127.0.0.1:" + std::to_string(service.port())},
                 {"LUMITRA_SERVER_PUBLIC_KEY", std::nullopt},
                 // A window would need a display: none is reachable, so creating one would fail.
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"QT_QPA_PLATFORM", "xcb"}};
  auto r = run_lumitra({"--diagnostics"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  Json report = parse_json(r.out);
  std::vector<std::string> keys;
  // Keys are collected in the order they are met and compared as a list, so a moved member fails
  // just as a missing or added one does.
  for (const auto& [key, value] : report.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "channel", "api_url", "pin_state", "frozen",
                                            "tk", "opencv", "vips", "fftw", "cryptography",
                                            "gui_rendered", "network_contacted"}));
  EXPECT_EQ(report.at("version").as_string(), "4.4.0");
  EXPECT_EQ(report.at("channel").as_string(), BUILD_CHANNEL);
  EXPECT_EQ(report.at("api_url").as_string(), "http://127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(report.at("pin_state").as_string(),
            "configured; operator identity must be independently verified");
  EXPECT_EQ(report.at("frozen").as_bool(), FROZEN);
  // The tk version has to be a JSON number with a fraction or exponent; text such as "6.4" would
  // fail here.
  EXPECT_TRUE(report.at("tk").is_double());
  EXPECT_GE(report.at("tk").as_double(), 6.4);
  for (const char* key : {"opencv", "vips", "fftw", "cryptography"}) {
    EXPECT_FALSE(report.at(key).as_string().empty()) << key;
  }
  EXPECT_FALSE(report.at("gui_rendered").as_bool());
  EXPECT_FALSE(report.at("network_contacted").as_bool());

  // Byte layout: Python's json.dumps(report, indent=2) followed by a newline.
  auto py = test::run_python_code(
      "import json,sys; t=sys.stdin.read(); "
      "sys.stdout.write('same' if json.dumps(json.loads(t), indent=2) + '\\n' == t else 'differs')",
      {}, test::ProcessOptions{r.out, {}, std::nullopt});
  // Python parses the report and writes it again, so this one comparison covers indentation,
  // separators, escapes, number spelling and the final newline.
  EXPECT_EQ(py.out, "same") << r.out;

  EXPECT_FALSE(fs::exists(data)) << "the report must not create the data directory";
  EXPECT_FALSE(service.contacted()) << "the report must not contact the service";
}

TEST(EntryPoint, PinStateReflectsEndpointRules) {
  test::TempDir dir;
  struct Case {
    // Each row sets either the URL or the key and leaves the other as nullopt, so a changed state
    // can be traced to one setting.
    std::optional<std::string> url;
    std::optional<std::string> key;
    const char* state;
  };
  // Plain http is refused for a LAN address here, while the layout test above has it accepted for
  // 127.0.0.1. A user name in the URL is refused even over https.
  const Case cases[] = {
      {"https://api.example.com/", std::nullopt, "configured; operator identity must be independently verified"},
      {"http://192.168.0.10", std::nullopt, "missing/invalid; cloud operations blocked"},
      {"https://user@api.example.com", std::nullopt, "missing/invalid; cloud operations blocked"},
      {std::nullopt, "", "missing/invalid; cloud operations blocked"},
      {std::nullopt, "AAAA", "missing/invalid; cloud operations blocked"},
  };
  for (const auto& c : cases) {
    test::ProcessOptions options;
    options.env = {{"LUMITRA_DATA_DIR", (dir / "d").string()},
                   {"LUMITRA_API_URL", c.url},
                   {"LUMITRA_SERVER_PUBLIC_KEY", c.key}};
    auto r = run_lumitra({"--diagnostics"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json report = parse_json(r.out);
    // With FROZEN set, every row expects the configured state: these environment values must not
    // change the pin state of such a build.
    const char* expected = FROZEN ? "configured; operator identity must be independently verified" : c.state;
    EXPECT_EQ(report.at("pin_state").as_string(), expected) << c.url.value_or("") << c.key.value_or("");
  }
}

}  // namespace
}  // namespace lumitra

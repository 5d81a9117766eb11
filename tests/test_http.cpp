/*
 * Drives CurlSession against real HTTP and TLS servers on the loopback interface and checks both
 * ends of each exchange. A test gives LoopbackHttpServer a handler that writes the answer, sends
 * requests through a session, then reads requests() and connections() to see what reached the
 * server. Failures arrive as HttpTransportError, which failure() turns into a kind that can be
 * compared. Timing tests choose server pauses well away from the client's limits, so the cause of
 * an early end is clear. Handlers run while the test thread waits in send(), so values they change
 * for the test are atomic.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "client/http_curl.hpp"
#include "core/foundation/cancellation.hpp"
#include "support/loopback_http.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using test::LoopbackConnection;
using test::LoopbackHttpServer;
using test::ServedRequest;
using Kind = HttpTransportError::Kind;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// The kind of transport failure, or nothing when the request succeeded.
std::optional<Kind> failure(HttpSession& session, const HttpRequest& request) {
  // Only HttpTransportError is translated; another exception type leaves this function and fails
  // the test. The response is dropped, so callers that need it use send() directly.
  try {
    session.send(request);
    return std::nullopt;
  } catch (const HttpTransportError& e) {
    return e.kind();
  }
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Window bits 31 are 15 for the largest window plus 16, which asks zlib for a gzip header and
  // trailer instead of its own wrapper.
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for this stream, so one deflate call with Z_FINISH can
  // write everything. The string is cut to total_out afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// With keep_alive off, each request opens its own connection, which tests use when they count
// connections or must not depend on an earlier one.
CurlSessionOptions fresh_connections() {
  CurlSessionOptions options;
  options.keep_alive = false;
  return options;
}

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t closed_port() {
  // Starting a server is how a free port number is found. The number has to be read before reset()
  // destroys the server, which ends the listening.
  auto server = std::make_unique<LoopbackHttpServer>([](const ServedRequest&, LoopbackConnection&) {});
  std::uint16_t port = server->port();
  server.reset();
  return port;
}

TEST(CurlSession, SendsRequestAndReadsAnswer) {
  LoopbackHttpServer server([](const ServedRequest& r, LoopbackConnection& c) {
    c.write(test::http_answer(201, "{\"echo\":\"" + r.body + "\"}", "application/json",
                              {{"Location", "/v1/things/7"}, {"X-Folded", "a"}}));
  });
  CurlSession session;
  HttpRequest request = get(server.url() + "/v1/things?x=1");
  request.method = "POST";
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = std::string(2 << 20, 'b');  // large enough for curl to want 100-continue
  HttpResponse response = session.send(request);
  EXPECT_EQ(response.status, 201);
  // Header names are looked up without regard to case, and a header the server did not send gives
  // an empty result.
  EXPECT_EQ(response.header("content-TYPE"), "application/json");
  EXPECT_EQ(response.header("Location"), "/v1/things/7");
  EXPECT_FALSE(response.header("Set-Cookie"));
  EXPECT_EQ(response.primary_ip, "127.0.0.1");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/things?x=1");
  EXPECT_EQ(seen[0].body.size(), std::size_t{2} << 20);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("user-agent"), "Lumitra/4.4.0");
  // These headers were not set by the request, so none may appear: no Expect despite the 2 MiB
  // body, and no Accept-Encoding because accept_compressed was left alone.
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_FALSE(seen[0].header("accept-encoding"));
}

TEST(CurlSession, MethodsAndBodies) {
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "{}"));
  });
  CurlSession session;
  HttpRequest post = get(server.url() + "/logout");
  post.method = "POST";  // no body: an empty one, and no form content type
  session.send(post);
  HttpRequest custom = get(server.url() + "/thing");
  custom.method = "DELETE";
  session.send(custom);
  HttpRequest agent = get(server.url() + "/ua");
  agent.headers = {{"User-Agent", "Fetcher/1"}, {"Accept", "image/*"}};
  session.send(agent);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  // The explicit zero tells the server that the POST has no body to wait for.
  EXPECT_EQ(seen[0].header("content-length"), "0");
  EXPECT_FALSE(seen[0].header("content-type"));
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[2].header("user-agent"), "Fetcher/1");
  EXPECT_EQ(seen[2].header("accept"), "image/*");
}

TEST(CurlSession, KeepsConnectionsAliveOrOpensFreshOnes) {
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "{}"));
  });
  CurlSession kept;
  for (int i = 0; i < 3; ++i) kept.send(get(server.url() + "/a"));
  // Three requests share one connection. The two requests of the second session then add one each,
  // so the running count goes from 1 to 3.
  EXPECT_EQ(server.connections(), 1);
  CurlSession fresh(fresh_connections());
  for (int i = 0; i < 2; ++i) fresh.send(get(server.url() + "/b"));
  EXPECT_EQ(server.connections(), 3);
}

TEST(CurlSession, RedirectIsAnAnswerAndTheTargetSeesNothing) {
  // Declared before the redirecting server, whose handler holds a reference to it, so it is
  // destroyed after that server.
  LoopbackHttpServer target([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "{}"));
  });
  LoopbackHttpServer server([&](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(302, "", "", {{"Location", target.url() + "/elsewhere"}}));
  });
  CurlSession session;
  HttpResponse response = session.send(get(server.url() + "/start"));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("location"), target.url() + "/elsewhere");
  // The 302 comes back as an ordinary response, and following its Location is left to the caller.
  // A count of zero shows that the session did not even connect there.
  EXPECT_EQ(target.connections(), 0);
}

TEST(CurlSession, BodyCapCountsDecodedBytesAndAbortsEarly) {
  const std::string plain(4 << 20, 'z');
  const std::string packed = gzip(plain);
  // The packed body has to stay far below the 1 MiB cap used later. Otherwise a cap that counted
  // compressed bytes would also trip and the test would prove nothing.
  ASSERT_LT(packed.size(), 64u * 1024);
  std::atomic<bool> stream_cut{false};
  LoopbackHttpServer server([&](const ServedRequest& r, LoopbackConnection& c) {
    if (r.target == "/gzip") {
      // Compressing only when the client offered gzip keeps the answer valid either way; the check
      // on accept-encoding further down shows that the offer was made.
      bool offered = r.header("accept-encoding").value_or("").find("gzip") != std::string::npos;
      c.write(test::http_answer(200, offered ? packed : plain, "text/plain",
                                offered ? std::vector<std::pair<std::string, std::string>>{
                                              {"Content-Encoding", "gzip"}}
                                        : std::vector<std::pair<std::string, std::string>>{}));
    } else {  // an endless body
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
      std::string chunk(64 * 1024, 'x');
      // The loop could send 16000 * 65536 = 1,048,576,000 bytes, more than the declared length, so
      // it ends early only when a write reports that the client has gone.
      for (int i = 0; i < 16000; ++i) {
        if (!c.write(chunk)) {
          stream_cut = true;
          break;
        }
      }
      c.close_after();
    }
  });
  CurlSession session;
  HttpRequest request = get(server.url() + "/gzip");
  request.accept_compressed = true;
  HttpResponse whole = session.send(request);
  EXPECT_EQ(whole.body, plain);  // decoded
  EXPECT_EQ(server.requests().back().header("accept-encoding"), "gzip, deflate");

  request.max_body_bytes = 1 << 20;  // far above the compressed size, below the decoded one
  try {
    session.send(request);
    FAIL() << "no cap";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), Kind::BodyTooLarge);
    // The status line arrived before the cap was hit, so the error still carries the status.
    EXPECT_EQ(e.status(), 200);
  }
  request.max_body_bytes = plain.size();  // exactly the decoded size is accepted
  EXPECT_EQ(session.send(request).body.size(), plain.size());

  HttpRequest endless = get(server.url() + "/endless");
  endless.max_body_bytes = 100000;
  EXPECT_EQ(failure(session, endless), Kind::BodyTooLarge);
  // The handler sets the flag after its own write fails, which can be later than the client's
  // exception. The server is therefore stopped before the flag is read.
  server.stop();
  EXPECT_TRUE(stream_cut);  // the transfer was abandoned, not read to its end
}

TEST(CurlSession, ReadTimeoutIsLongestSilenceNotWholeTransfer) {
  LoopbackHttpServer server([](const ServedRequest& r, LoopbackConnection& c) {
    // On /fast eight gaps of 250 ms add up to 2 s, yet each is below the 1 s read timeout. On
    // /slow the first gap of 2.5 s already exceeds it.
    int gap = r.target == "/slow" ? 2500 : 250;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      if (!c.sleep_ms(gap) || !c.write("x")) break;
    }
  });
  CurlSession session;
  HttpRequest fast = get(server.url() + "/fast");
  fast.read_timeout_ms = 1000;  // the whole answer takes twice as long, but never pauses 1 s
  EXPECT_EQ(session.send(fast).body, "xxxxxxxx");

  HttpRequest slow = get(server.url() + "/slow");
  slow.read_timeout_ms = 1000;
  EXPECT_EQ(failure(session, slow), Kind::Timeout);

  // Bytes arrive at about 250, 500 and 750 ms, so the deadline falls before the third one while no
  // single pause comes near the read timeout.
  fast.total_timeout_ms = 700;  // a whole-transfer deadline on top, when asked for
  EXPECT_EQ(failure(session, fast), Kind::Timeout);
}

TEST(CurlSession, SilentServerBeforeTheAnswerTimesOut) {
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    // Not even a status line is sent, so the 800 ms limit must also cover the wait for the first
    // byte.
    c.sleep_ms(3000);
    c.close_after();
  });
  CurlSession session;
  HttpRequest request = get(server.url() + "/");
  request.read_timeout_ms = 800;
  EXPECT_EQ(failure(session, request), Kind::Timeout);
}

// A transfer on a thread whose CancelScope is told to stop ends within about a second, however
// long the server stays silent; once stopped, no new transfer starts; other threads go on.
TEST(CurlSession, ThreadToldToStopEndsItsTransferAndStartsNoOther) {
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    // The silence is longer than the 5 s allowed below, so a transfer that merely waited for the
    // server to close would fail the test.
    c.sleep_ms(8000);
    c.close_after();
  });
  CurlSession session(fresh_connections());
  HttpRequest request = get(server.url() + "/");
  request.read_timeout_ms = 0;  // only the cancellation can end it early
  std::stop_source stop;
  std::string message;
  std::string second;
  std::thread worker([&] {
    // The scope belongs to the thread that creates it, so it has to be made inside the worker. It
    // covers both sends.
    const CancelScope scope(stop.get_token());
    try {
      session.send(request);
    } catch (const HttpTransportError& e) {
      message = e.what();
    }
    // The token stays stopped, so this second send must fail with the same message instead of
    // waiting on the server again.
    try {
      session.send(request);
    } catch (const HttpTransportError& e) {
      second = e.what();
    }
  });
  // Gives the worker time to get into its first transfer, so that the stop interrupts a running
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  // The worker writes both strings without a lock; joining it first puts those writes before the
  // reads below.
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(message, "The transfer was cancelled");
  EXPECT_EQ(second, "The transfer was cancelled");
  EXPECT_FALSE(cancel_requested());  // this thread has no scope

  // A scope ends with its thread's previous state restored.
  std::stop_source outer;
  {
    // The outer token is never stopped. The nested scope reports its own stopped token, and once
    // it ends the answer must be false again.
    const CancelScope first(outer.get_token());
    std::stop_source inner;
    inner.request_stop();
    {
      const CancelScope nested(inner.get_token());
      EXPECT_TRUE(cancel_requested());
    }
    EXPECT_FALSE(cancel_requested());
  }
}

TEST(CurlSession, RefusesBadRequestsBeforeSending) {
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "{}"));
  });
  CurlSession session;
  std::vector<HttpRequest> bad;
  bad.push_back(get(server.url() + "/"));
  // CR LF inside a value would end the header line and start a second header, so the whole request
  // is refused.
  bad.back().headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
  bad.push_back(get(server.url() + "/"));
  // A colon ends a header name on the wire, so it cannot be part of one.
  bad.back().headers = {{"X-Bad:Name", "v"}};
  // The port is the live server's, so a connection attempted in spite of the scheme would show up
  // in the count at the end.
  bad.push_back(get("ftp://127.0.0.1:" + std::to_string(server.port()) + "/"));
  bad.push_back(get("file:///etc/passwd"));
  bad.push_back(get("not a url"));
  bad.push_back(get(server.url() + "/"));
  // Pinned entries must be literal IP addresses; a host name here would itself need resolving.
  bad.back().pinned_addresses = {"localhost"};
  bad.push_back(get(server.url() + "/"));  // a literal that is not among the pinned addresses
  bad.back().pinned_addresses = {"127.0.0.2"};
  for (const auto& request : bad) {
    EXPECT_EQ(failure(session, request), Kind::InvalidRequest) << request.url;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(CurlSession, ConnectionFailuresAreTransportErrors) {
  CurlSession session;
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  EXPECT_EQ(failure(session, request), Kind::Connect);
  // The .invalid ending is reserved and never resolves, which separates a failed lookup from the
  // refused connection above.
  EXPECT_EQ(failure(session, get("http://name.invalid/")), Kind::Resolve);
}

TEST(CurlSession, PinnedAddressIsUsedWithoutResolvingTheName) {
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "pinned", "text/plain"));
  });
  CurlSession session;
  HttpRequest request = get("http://images.lumitra.test:" + std::to_string(server.port()) + "/a.jpg");
  // This failure is the control: since the name cannot be resolved, the success that follows can
  // only come from the pinned address.
  EXPECT_EQ(failure(session, request), Kind::Resolve);  // the name does not exist
  request.pinned_addresses = {"127.0.0.1"};
  HttpResponse response = session.send(request);
  EXPECT_EQ(response.body, "pinned");
  EXPECT_EQ(response.primary_ip, "127.0.0.1");
  // Pinning changes where the connection goes, not what is asked for: Host keeps the name and port
  // of the URL.
  EXPECT_EQ(server.requests().back().header("host"),
            "images.lumitra.test:" + std::to_string(server.port()));
  // Pinned elsewhere: no connection to the server at all.
  int before = server.connections();
  request.pinned_addresses = {"127.0.0.2"};
  // Any kind of failure will do here; what matters is that the connection count stays the same,
  // with no fallback to another address.
  EXPECT_TRUE(failure(session, request));
  EXPECT_EQ(server.connections(), before);
}

TEST(CurlSession, TlsIsVerifiedAgainstTheUrlHostWhenPinned) {
  test::TempDir dir;
  auto files = test::make_test_certificates(dir.path(), {"images.lumitra.test"});
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "secure", "text/plain"));
  }, files);
  std::string port = std::to_string(server.port());
  HttpRequest request = get("https://images.lumitra.test:" + port + "/a.jpg");
  request.pinned_addresses = {"127.0.0.1"};

  CurlSession untrusting;
  // The name matches the certificate here, so the missing trust in its issuer is what fails. The
  // trusting session then shows the reverse: a known issuer but a wrong name.
  EXPECT_EQ(failure(untrusting, request), Kind::Tls);
  CurlSession trusting;
  CurlSessionTesting::trust_ca(trusting, files.ca);
  EXPECT_EQ(trusting.send(request).body, "secure");
  // The same server under another name (its certificate does not carry it) is refused.
  HttpRequest other = get("https://other.lumitra.test:" + port + "/a.jpg");
  other.pinned_addresses = {"127.0.0.1"};
  EXPECT_EQ(failure(trusting, other), Kind::Tls);
  // An address as the URL host is checked against the certificate as well, and this one was made
  // for a single host name.
  EXPECT_EQ(failure(trusting, get("https://127.0.0.1:" + port + "/")), Kind::Tls);
}

// libcurl reads SSLKEYLOGFILE once, when it starts; the check runs in a process of its own
// started with the variable set, which makes TLS requests (kept-alive and fresh connections)
// and must leave no secret behind.
TEST(CurlSession, TlsSecretsAreNeverWrittenToAKeyLogFile) {
  // The first pass starts this same binary again for just this test, checks the log and returns.
  // The child takes the path below. The filter has to match the test's name exactly, so renaming
  // the test means changing both.
  if (!test::running_alone()) {
    test::TempDir dir;
    const auto log = dir / "keys.log";
    test::ProcessOptions options;
    options.env["LUMITRA_TEST_ALONE"] = "1";
    options.env["SSLKEYLOGFILE"] = log.string();
    const auto result = test::run_process(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=CurlSession.TlsSecretsAreNeverWrittenToAKeyLogFile"},
        options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // A filter that matches nothing can also exit with 0, so the summary line is needed to prove
    // that the test ran in the child.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out;
    // Looked at after the child has ended, so anything it wrote on exit is included. A missing
    // file and an empty one both pass.
    EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0)
        << test::read_file(log);
    return;
  }
  const char* log = std::getenv("SSLKEYLOGFILE");
  // Without the variable there would be nothing to observe and the check would pass for the wrong
  // reason. It is an ASSERT because log is used as a path later.
  ASSERT_NE(log, nullptr);
  test::TempDir dir;
  auto files = test::make_test_certificates(dir.path());
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "secure", "text/plain"));
  }, files);
  CurlSession kept;
  CurlSession fresh(fresh_connections());
  for (CurlSession* session : {&kept, &fresh}) {
    CurlSessionTesting::trust_ca(*session, files.ca);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(session->send(get(server.url("localhost"))).body, "secure");
  }
  // Two sessions with two requests each; the count shows that TLS traffic really took place before
  // the log is judged.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0)
      << test::read_file(log);
}

TEST(CurlSession, TestConnectHookSendsAPublicAddressToLoopback) {
  test::TempDir dir;
  auto files = test::make_test_certificates(dir.path(), {"photos.example.com"});
  LoopbackHttpServer server([](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(200, "public", "text/plain"));
  }, files);
  std::vector<std::string> observed;
  CurlSession session(fresh_connections());
  CurlTestHooks hooks;
  hooks.ca_file = files.ca.string();
  // Connections end up at this local port, while the observer is told the address and port the
  // session meant to reach: the pinned address and 443, the https default.
  hooks.loopback_port = server.port();
  hooks.connect_observer = [&](const std::string& address, int port) {
    observed.push_back(address + " " + std::to_string(port));
  };
  CurlSessionTesting::set_hooks(session, hooks);

  HttpRequest request = get("https://photos.example.com/p/1.jpg");
  request.pinned_addresses = {"93.184.216.34"};
  EXPECT_EQ(session.send(request).body, "public");
  ASSERT_EQ(observed, std::vector<std::string>{"93.184.216.34 443"});
  // No port is in the Host header because the URL uses the default one, so the local port does not
  // leak into the request.
  EXPECT_EQ(server.requests().back().header("host"), "photos.example.com");
  // Every other check still runs: the certificate must name the URL's host.
  HttpRequest wrong_name = get("https://other.example.com/p/1.jpg");
  wrong_name.pinned_addresses = {"93.184.216.34"};
  EXPECT_EQ(failure(session, wrong_name), Kind::Tls);
}

TEST(CurlSession, ThreadsShareOneSession) {
  // Two connections can be served at the same moment, so the counter is atomic.
  std::atomic<int> served{0};
  LoopbackHttpServer server([&](const ServedRequest& r, LoopbackConnection& c) {
    ++served;
    c.write(test::http_answer(200, r.target));
  });
  CurlSession session;
  auto worker = [&](const std::string& prefix, int* ok) {
    for (int i = 0; i < 15; ++i) {
      std::string target = "/" + prefix + std::to_string(i);
      // The server echoes the target, so a body equal to this thread's own target shows that
      // answers were not swapped between threads. Each thread has its own counter, read only after
      // the joins.
      if (session.send(get(server.url() + target)).body == target) ++*ok;
    }
  };
  int ok_a = 0, ok_b = 0;
  std::thread a(worker, "a", &ok_a);
  std::thread b(worker, "b", &ok_b);
  a.join();
  b.join();
  EXPECT_EQ(ok_a, 15);
  EXPECT_EQ(ok_b, 15);
  EXPECT_EQ(served.load(), 30);
  EXPECT_LE(server.connections(), 2);  // one kept-alive connection per thread in flight
}

}  // namespace
}  // namespace lumitra

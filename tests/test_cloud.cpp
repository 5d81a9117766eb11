#include <gtest/gtest.h>

#include "client/cloud.hpp"
#include "core/errors.hpp"

namespace lumitra {
namespace {

// 32 raw bytes 0..31 in URL-safe base64.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kUrl = "https://api.lumitra.example/v4";

EndpointPolicy dev() { return {false, kUrl, kKey}; }
EndpointPolicy packaged() { return {true, kUrl, kKey}; }

// Records every request; constructing a client must never send one.
class RecordingSession : public HttpSession {
 public:
  HttpResponse send(const HttpRequest&) override {
    ++sent;
    return {};
  }
  int sent = 0;
};

std::string construction_error(const EndpointPolicy& policy, std::optional<std::string> url,
                               std::optional<std::string> key = std::nullopt) {
  try {
    CloudClient client(policy, std::move(url), "", std::move(key));
    return "";
  } catch (const CloudError& e) {
    return e.what();
  }
}

constexpr const char* kHttps = "Cloud API must use HTTPS (local development loopback excepted).";
constexpr const char* kBadUrl = "Invalid cloud API URL";
constexpr const char* kPackaged = "Packaged clients require the built-in endpoint and server public key";

TEST(CloudClientConstruction, EndpointRules) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://api.example.com", ""},
      {"https://api.example.com/prefix/", ""},
      {"https://api.example.com?", ""},
      {"HTTPS://API.EXAMPLE.COM", ""},
      {"http://localhost", ""},
      {"http://LocalHost:8080/api", ""},
      {"http://127.0.0.1:5000", ""},
      {"http://[::1]:8000", ""},
      {"http://[::1]", ""},
      {"http://192.168.1.5", kHttps},
      {"http://10.0.0.1:8000", kHttps},
      {"http://127.0.0.2", kHttps},
      {"http://localhost.example.com", kHttps},
      {"http://example.com", kHttps},
      {"ftp://api.example.com", kHttps},
      {"file:///etc/passwd", kHttps},
      {"api.example.com", kHttps},
      {"", kHttps},
      {"https://user@api.example.com", kBadUrl},
      {"https://user:pw@api.example.com", kBadUrl},
      {"http://user@localhost", kBadUrl},
      {"https://api.example.com?a=1", kBadUrl},
      {"https://api.example.com/#frag", kBadUrl},
      {"https://", kBadUrl},
      {"https://[::1", kBadUrl},
      {"https://api.example.com:notaport", kBadUrl},
      {"https://api.exa mple.com", kBadUrl},
      {"https://api.example.com/\r\nX-Injected: 1", kBadUrl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(dev(), c.url), c.error) << c.url;
  }
}

TEST(CloudClientConstruction, TrimsEndpointTokenAndKey) {
  auto session = std::make_shared<RecordingSession>();
  CloudClient client(dev(), "  https://api.example.com/prefix///  ", "  tok  ", "  " + kKey + "\n",
                     session);
  EXPECT_EQ(client.api_url(), "https://api.example.com/prefix");
  EXPECT_EQ(client.token(), "tok");
  EXPECT_EQ(client.server_public_key(), kKey);
  EXPECT_TRUE(client.account_id().is_null());
  EXPECT_EQ(public_key_bytes(client.public_key()).size(), 32u);
  EXPECT_EQ(public_key_bytes(client.public_key())[31], 31);
  EXPECT_EQ(client.session(), session);
  EXPECT_EQ(session->sent, 0);

  CloudClient defaults(dev(), std::nullopt);
  EXPECT_EQ(defaults.api_url(), kUrl);
  EXPECT_EQ(defaults.server_public_key(), kKey);
}

TEST(CloudClientConstruction, PinnedKeyRules) {
  const std::string bad = "Invalid server public key";
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"", "Pinned Lumitra server public key is missing"},
      {"   ", "Pinned Lumitra server public key is missing"},
      {kKey.substr(0, 43), bad},                                   // padding missing
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", bad},      // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", bad},      // 33 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=AAAA", bad},  // data after padding
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+h8=", bad},      // standard alphabet
      {"AAECAwQF BgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", bad},
      {"=AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", bad},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-_8=", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(dev(), std::nullopt, c.key), c.error) << c.key;
  }
  try {
    CloudClient(dev(), std::nullopt, "", kKey.substr(0, 43));
    FAIL();
  } catch (const CloudError& e) {
    EXPECT_TRUE(e.cause());  // the decoding failure is kept
    EXPECT_FALSE(e.cause_message().empty());
  }
}

TEST(CloudClientConstruction, EndpointIsJudgedBeforeKey) {
  EXPECT_EQ(construction_error(dev(), "http://example.com", ""), kHttps);
  EXPECT_EQ(construction_error(dev(), "https://u@example.com", "bad"), kBadUrl);
}

TEST(CloudClientConstruction, PackagedBuildComparesBeforeTrimming) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {kUrl, std::nullopt, ""},
      {kUrl, kKey, ""},
      {kUrl + "/", std::nullopt, kPackaged},
      {" " + kUrl, std::nullopt, kPackaged},
      {"http://localhost:8000", std::nullopt, kPackaged},
      {std::nullopt, kKey + " ", kPackaged},
      {std::nullopt, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh4=", kPackaged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(packaged(), c.url, c.key), c.error)
        << c.url.value_or("<none>") << " / " << c.key.value_or("<none>");
  }
  // The same overrides are fine outside a packaged build.
  EXPECT_EQ(construction_error(dev(), kUrl + "/", kKey + " "), "");
}

TEST(CloudClientConstruction, FailuresAreOperationErrorsAndSendNothing) {
  auto session = std::make_shared<RecordingSession>();
  EXPECT_THROW(CloudClient(dev(), "http://example.com", "", std::nullopt, session), OperationError);
  EXPECT_THROW(CloudClient(dev(), std::nullopt, "", "x", session), CloudError);
  EXPECT_EQ(session->sent, 0);
}

TEST(UrlSplit, Components) {
  UrlParts p = split_url("HTTPS://User:Pw@[::1]:8443/a/b?q=1#frag");
  EXPECT_EQ(p.scheme, "https");
  EXPECT_TRUE(p.has_userinfo);
  EXPECT_EQ(p.host, "::1");
  EXPECT_EQ(p.port, 8443);
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.query, "q=1");
  EXPECT_EQ(p.fragment, "frag");
  EXPECT_THROW(split_url("https://host:99999"), InvalidInput);
}

}  // namespace
}  // namespace lumitra

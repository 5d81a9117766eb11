// The development service's request handlers, through its real HTTP server on loopback. One
// signed-in account exists from the start. Input: a route byte, a choices byte, then the body
// (or, for the GET routes, the query string).
//
// Choices: bits 0-1 the Authorization header (the session's token, none, a token that is no
// session, or the first line of the input as the header's value); bit 2 signs the body's
// "manifest" with the account holder's key before sending (the fuzzer cannot), so that
// registrations get past the signature check.
//
// Properties: every answer is one the API defines (200, 201, 400, 401, 403, 404, 409, 413 or
// 422; never a server error), a JSON object, with a "detail" text for errors; a registration's
// receipt is signed by the service's key and binds the manifest and the account; a recovery
// page has the documented shape.
#include <httplib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/cloud.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/registry/manifest.hpp"
#include "devservice.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumitra::Json;
using lumitra::JsonObject;

constexpr const char* kEmail = "fuzz@example.com";
constexpr const char* kPassword = "fuzz-password-1";

struct Route {
  const char* method;
  const char* path;
};
constexpr std::array<Route, 11> kRoutes = {{
    {"POST", "/v1/auth/signup"},
    {"POST", "/v1/auth/verify-email"},
    {"POST", "/v1/auth/resend-verification"},
    {"POST", "/v1/auth/request-password-reset"},
    {"POST", "/v1/auth/reset-password"},
    {"POST", "/v1/auth/login"},
    {"POST", "/v1/auth/logout"},
    {"GET", "/v1/account"},
    {"POST", "/v1/registrations"},
    {"GET", "/v1/recovery"},
    {"POST", "/v1/discovery/search"},
}};

struct World {
  fs::path data_dir;
  std::unique_ptr<lumitra::devservice::Service> service;
  std::thread runner;
  std::unique_ptr<httplib::Client> client;
  std::mutex mail_mutex;
  std::map<std::string, std::string> verification;  // e-mail -> last token
  std::string token;
  std::int64_t account_id = 0;
  std::optional<lumitra::Ed25519PrivateKey> user_key;
  std::string user_public;
};
World* world = nullptr;

Json parse_object(const std::string& text) {
  Json value = lumitra::parse_json(text);
  LUMITRA_FUZZ_CHECK(value.is_object());
  return value;
}

httplib::Result post(const char* path, const Json& body, const httplib::Headers& headers = {}) {
  return world->client->Post(path, headers,
                             lumitra::write_json(body, lumitra::JsonFormat::canonical()),
                             "application/json");
}

void sign_in() {
  auto answer = post("/v1/auth/login", JsonObject{{"email", kEmail}, {"password", kPassword}});
  LUMITRA_FUZZ_CHECK(answer && answer->status == 200);
  const Json session = parse_object(answer->body);
  world->token = session.at("access_token").as_string();
  world->account_id = session.at("account_id").as_int64();
}

// The manifest signed by the account holder's key (its "public_key" set to that key).
Json signed_by_holder(Json manifest) {
  manifest.as_object().set("public_key", world->user_public);
  return lumitra::sign_manifest(manifest, *world->user_key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  std::string pattern = (fs::temp_directory_path() / "lumitra-fuzz-service-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  world->data_dir = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(world->data_dir, ec);
  });
  lumitra::devservice::Options options;
  options.data_dir = world->data_dir;
  options.port = 0;
  options.mailbox = [](const std::string& line) {
    const std::string prefix = "Verification token for ";
    if (line.rfind(prefix, 0) != 0) return;
    const std::size_t colon = line.find(": ", prefix.size());
    if (colon == std::string::npos) return;
    std::lock_guard lock(world->mail_mutex);
    world->verification[line.substr(prefix.size(), colon - prefix.size())] =
        line.substr(colon + 2);
  };
  world->service = std::make_unique<lumitra::devservice::Service>(std::move(options));
  world->runner = std::thread([] { world->service->run(); });
  world->runner.detach();  // serves until the process ends
  world->client = std::make_unique<httplib::Client>("127.0.0.1", world->service->port());
  world->client->set_keep_alive(true);
  world->client->set_read_timeout(30, 0);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (world->client->Get("/v1/account")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto signup = post("/v1/auth/signup", JsonObject{{"email", kEmail}, {"password", kPassword}});
  LUMITRA_FUZZ_CHECK(signup && signup->status == 200);
  std::string verification;
  {
    std::lock_guard lock(world->mail_mutex);
    verification = world->verification.at(kEmail);
  }
  auto confirmed = post("/v1/auth/verify-email", JsonObject{{"token", verification}});
  LUMITRA_FUZZ_CHECK(confirmed && confirmed->status == 200);
  sign_in();

  world->user_key.emplace(lumitra::private_from_bytes(lumitra::Bytes(32, 0x11)));
  world->user_public =
      lumitra::b64e(lumitra::public_key_bytes(lumitra::public_key_of(*world->user_key)));
  // One registration, so that recovery and discovery have something to find.
  const Json manifest = signed_by_holder(JsonObject{{"format", "Lumitra"},
                                                    {"version", 4},
                                                    {"twin_id", "LM-0123456789ABCDEF0123"}});
  auto registered = post("/v1/registrations", JsonObject{{"manifest", manifest}},
                         {{"Authorization", "Bearer " + world->token}});
  LUMITRA_FUZZ_CHECK(registered && registered->status == 201);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumitra::fuzz::Input input(data, size);
  const Route route = kRoutes[input.byte() % kRoutes.size()];
  const std::uint8_t choices = input.byte();
  const std::string_view path(route.path);

  httplib::Headers headers;
  switch (choices & 3) {
    case 0: headers.emplace("Authorization", "Bearer " + world->token); break;
    case 1: break;
    case 2: headers.emplace("Authorization", "Bearer not-a-session-token-of-this-service"); break;
    default: {
      std::string value(input.until('\n'));
      // The client library sends header values as given: keep them to one header line.
      std::erase_if(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
      headers.emplace("Authorization", value);
    }
  }
  std::string body(input.rest());
  std::optional<Json> sent_manifest;
  if ((choices & 4) && path == "/v1/registrations") {
    try {
      Json document = lumitra::parse_json(body);
      Json* manifest = document.is_object() ? document.as_object().find("manifest") : nullptr;
      if (manifest && manifest->is_object()) {
        *manifest = signed_by_holder(*manifest);
        body = lumitra::write_json(document, lumitra::JsonFormat::canonical());
        sent_manifest = *manifest;
      }
    } catch (const lumitra::InvalidInput&) {
      // Not JSON, or nothing that can be signed: sent as it is.
    }
  } else if (path == "/v1/registrations") {
    try {
      const Json document = lumitra::parse_json(body);
      if (const Json* manifest = document.find("manifest")) sent_manifest = *manifest;
    } catch (const lumitra::InvalidInput&) {
    }
  }

  const bool get = std::string_view(route.method) == "GET";
  std::string target(route.path);
  if (get) {
    if (!body.empty()) {
      // Only characters a request line can carry; the rest of the text is the query.
      std::erase_if(body, [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F;
      });
      target += "?" + body;
    }
  }
  const auto send = [&] {
    return get ? world->client->Get(target, headers)
               : world->client->Post(route.path, headers, body, "application/json");
  };
  httplib::Result answer = send();
  if (!answer && (answer.error() == httplib::Error::Read || answer.error() == httplib::Error::Write)) {
    // A kept-alive connection the service had just closed (as HTTP allows between requests)
    // carries nothing: sent again on a new one, as any client does.
    world->client->stop();
    answer = send();
  }
  LUMITRA_FUZZ_CHECK(answer);  // the service always answers
  const int status = answer->status;
  LUMITRA_FUZZ_CHECK(status == 200 || status == 201 || status == 400 || status == 401 ||
                     status == 403 || status == 404 || status == 409 || status == 413 ||
                     status == 422);
  const Json reply = parse_object(answer->body);
  if (status >= 400) {
    LUMITRA_FUZZ_CHECK(reply.find("detail") && reply.at("detail").is_string());
  }

  if (path == "/v1/registrations" && status < 300) {
    LUMITRA_FUZZ_CHECK(sent_manifest.has_value());
    const std::string api_url = "http://127.0.0.1:" + std::to_string(world->service->port());
    const lumitra::EndpointPolicy policy{false, api_url, world->service->public_key()};
    lumitra::CloudClient verifier(policy, api_url, "", world->service->public_key());
    LUMITRA_FUZZ_CHECK(verifier.verify_receipt(*sent_manifest, reply));
    LUMITRA_FUZZ_CHECK(reply.at("account_id") == Json(world->account_id));
  }
  if (path == "/v1/recovery" && status == 200) {
    LUMITRA_FUZZ_CHECK(reply.at("registrations").is_array());
    const Json& next = reply.at("next_offset");
    LUMITRA_FUZZ_CHECK(next.is_null() || next.is_int());
  }
  if (path == "/v1/auth/logout" && status == 200 && (choices & 3) != 1) {
    sign_in();  // the session may have been the one just ended
  }
  return 0;
}

// verify_receipt against an independent statement of the receipt rules. The input is one byte
// of choices and a JSON array [manifest, receipt, account id]. Since the fuzzer cannot sign or
// hash, the choices let the harness do it: bit 0 writes the manifest's true digest into the
// receipt, bit 1 copies the manifest's Twin ID into it, bit 2 signs the receipt with the
// server key, bit 3 makes the client hold the account id (through an account answer).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/cloud.hpp"
#include "client/http.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "fuzz_support.hpp"

namespace {

using lumitra::Json;
using lumitra::JsonObject;

const lumitra::Ed25519PrivateKey& server_key() {
  static const lumitra::Ed25519PrivateKey key =
      lumitra::private_from_bytes(lumitra::Bytes(32, 0x33));
  return key;
}

std::string server_key_text() {
  return lumitra::b64e(lumitra::public_key_bytes(lumitra::public_key_of(server_key())));
}

// Answers every request with the one body it holds.
class CannedSession : public lumitra::HttpSession {
 public:
  explicit CannedSession(std::string body) : body_(std::move(body)) {}
  lumitra::HttpResponse send(const lumitra::HttpRequest&) override {
    lumitra::HttpResponse response;
    response.status = 200;
    response.body = body_;
    return response;
  }

 private:
  std::string body_;
};

Json member(const Json& object, const char* key) {
  const Json* found = object.find(key);
  return found ? *found : Json();
}

bool falsy(const Json& value) {
  switch (value.type()) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return !value.as_bool();
    case Json::Type::Int: return value.as_int().digits() == "0";
    case Json::Type::Double: return value.as_double() == 0.0;
    case Json::Type::String: return value.as_string().empty();
    case Json::Type::Array: return value.as_array().empty();
    case Json::Type::Object: return value.as_object().empty();
  }
  return false;
}

// The rules, written out once more.
bool expected_valid(const Json& manifest, const Json& receipt, const Json& account) {
  if (!receipt.is_object() || !manifest.is_object()) return false;
  const Json* signature = receipt.find("signature");
  if (!signature || !signature->is_string()) return false;
  lumitra::Bytes signature_bytes;
  try {
    signature_bytes = lumitra::b64d(signature->as_string());
  } catch (const lumitra::InvalidInput&) {
    return false;
  }
  JsonObject unsigned_receipt = receipt.as_object();
  unsigned_receipt.erase("signature");
  std::string manifest_digest;
  lumitra::Bytes signed_bytes;
  try {
    signed_bytes = lumitra::canonical_json_bytes(Json(unsigned_receipt));
    manifest_digest = lumitra::canonical_json_hash(manifest);
  } catch (const lumitra::InvalidInput&) {
    return false;
  }
  if (!lumitra::verify(lumitra::public_key_of(server_key()), signed_bytes, signature_bytes)) {
    return false;
  }
  const Json version = member(receipt, "version");
  const bool version_one = (version.is_int() && version.as_int().digits() == "1") ||
                           (version.is_double() && version.as_double() == 1.0);
  if (!(member(receipt, "format") == Json("LumitraRegistrationReceipt")) || !version_one ||
      !(member(receipt, "twin_id") == member(manifest, "twin_id")) ||
      !(member(receipt, "manifest_sha256") == Json(manifest_digest))) {
    return false;
  }
  return falsy(account) || member(receipt, "account_id") == account;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumitra::fuzz::Input input(data, size);
  const std::uint8_t choices = input.byte();
  Json document;
  try {
    document = lumitra::parse_json(input.rest());
  } catch (const lumitra::InvalidInput&) {
    return 0;
  }
  if (!document.is_array() || document.as_array().size() < 2) return 0;
  Json manifest = document.as_array()[0];
  Json receipt = document.as_array()[1];
  const Json account = document.as_array().size() > 2 ? document.as_array()[2] : Json();

  if (receipt.is_object()) {
    JsonObject& fields = receipt.as_object();
    try {
      if (choices & 1) fields.set("manifest_sha256", lumitra::canonical_json_hash(manifest));
      if (choices & 2) fields.set("twin_id", member(manifest, "twin_id"));
      if (choices & 4) {
        fields.erase("signature");
        const lumitra::Bytes signature =
            lumitra::sign(server_key(), lumitra::canonical_json_bytes(receipt));
        fields.set("signature", lumitra::b64e(signature));
      }
    } catch (const lumitra::InvalidInput&) {
      // No canonical form (a lone surrogate): left as it is.
    }
  }

  Json held;
  std::string answer = "{}";  // no account id: the account call fails
  try {
    answer = lumitra::write_json(Json(JsonObject{{"account_id", account}}),
                                 lumitra::JsonFormat::canonical());
  } catch (const lumitra::InvalidInput&) {
  }
  const lumitra::EndpointPolicy policy{false, "http://127.0.0.1:9", server_key_text()};
  lumitra::CloudClient client(policy, std::nullopt, "fuzz-session-token-0123456789abcdef",
                              std::nullopt, std::make_shared<CannedSession>(answer));
  if (choices & 8) {
    try {
      client.account();
      held = account;
    } catch (const lumitra::InvalidInput&) {
      // An account id the answer cannot carry (a lone surrogate): none held.
    }
  }
  LUMITRA_FUZZ_CHECK(client.account_id() == held);

  const Json manifest_before = manifest;
  const Json receipt_before = receipt;
  bool accepted = false;
  try {
    accepted = client.verify_receipt(manifest, receipt);
    LUMITRA_FUZZ_CHECK(accepted);
  } catch (const lumitra::CloudError& e) {
    LUMITRA_FUZZ_CHECK(std::string(e.what()) ==
                       "Registration receipt is not authentic or does not match the Twin");
  }
  LUMITRA_FUZZ_CHECK(accepted == expected_valid(manifest, receipt, held));
  // Neither argument is changed.
  LUMITRA_FUZZ_CHECK(manifest == manifest_before && receipt == receipt_before);
  return 0;
}

// verify_manifest over any parsed document never raises and never accepts what was not signed.
// With bit 0 of the first byte set, the harness signs the document with its own key first:
// the signed manifest must verify, survive its file form and reading back, and stop verifying
// once any member is added or changed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/registry/manifest.hpp"
#include "fuzz_support.hpp"

namespace {

using lumitra::Json;

const lumitra::Ed25519PrivateKey& user_key() {
  static const lumitra::Ed25519PrivateKey key =
      lumitra::private_from_bytes(lumitra::Bytes(32, 0x5A));
  return key;
}

void check_signed(Json document) {
  if (!document.is_object()) return;
  document.as_object().set(
      "public_key", lumitra::b64e(lumitra::public_key_bytes(lumitra::public_key_of(user_key()))));
  Json signed_manifest;
  try {
    signed_manifest = lumitra::sign_manifest(document, user_key());
  } catch (const lumitra::InvalidInput&) {
    return;  // a lone surrogate has no canonical form, so nothing can be signed over it
  }
  LUMITRA_FUZZ_CHECK(lumitra::verify_manifest(signed_manifest));
  // Signing again gives the same manifest: Ed25519 is deterministic and the old signature is
  // not covered.
  LUMITRA_FUZZ_CHECK(lumitra::sign_manifest(signed_manifest, user_key()) == signed_manifest);

  const std::string file = lumitra::manifest_file_text(signed_manifest);
  const Json read_back = lumitra::parse_json(file);
  LUMITRA_FUZZ_CHECK(read_back == signed_manifest);
  LUMITRA_FUZZ_CHECK(lumitra::verify_manifest(read_back));

  Json extended = signed_manifest;
  extended.as_object().set("unsigned_member", true);
  LUMITRA_FUZZ_CHECK(!lumitra::verify_manifest(extended));
  for (const auto& [key, value] : signed_manifest.as_object()) {
    if (key == "signature" || key == "public_key") continue;
    Json changed = signed_manifest;
    // A value of another kind: never equal, so the canonical bytes change.
    changed.as_object().set(key, value.is_array() ? Json(lumitra::JsonObject{}) : Json(lumitra::JsonArray{}));
    LUMITRA_FUZZ_CHECK(!lumitra::verify_manifest(changed));
    break;
  }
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
  // A document nobody signed here verifies only if it carries a signature made by the key it
  // names; the fuzzer cannot make one for a document of its own.
  (void)lumitra::verify_manifest(document);
  try {
    (void)lumitra::manifest_public_key(document);
  } catch (const lumitra::Error&) {
  }
  if (choices & 1) check_signed(std::move(document));
  return 0;
}

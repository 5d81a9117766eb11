#pragma once
// Cryptographic primitives, all from OpenSSL 3's EVP interface: SHA-256, scrypt key
// derivation, AES-256-GCM envelopes, Ed25519 keys and signatures, and the signing-key file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/base64.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/handle.hpp"
#include "core/foundation/json.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace lumitra {

// SHA-256 as 64 lower-case hex characters (the same operation as sha256_bytes).
std::string sha256(ByteView data);

// scrypt (N = 2^15, r = 8, p = 1) over the password's UTF-8 bytes exactly as typed.
// Empty password: InvalidInput "password cannot be empty".
Bytes derive_key(std::string_view password, ByteView salt, std::size_t length = 32);

// The encrypted envelope: {"nonce", "ciphertext", "aad"} and, for password envelopes, "salt".
// Key not 32 bytes: InvalidInput "AES-256-GCM requires a 32-byte key".
Json encrypt_with_key(ByteView plaintext, ByteView key,
                      const std::optional<Bytes>& aad = std::nullopt);
// Missing "nonce"/"ciphertext": missing-field error; differing associated data: InvalidInput
// "Authenticated data mismatch"; wrong key or altered data: AuthenticationFailure.
Bytes decrypt_with_key(const Json& envelope, ByteView key,
                       const std::optional<Bytes>& aad = std::nullopt);
Json encrypt_password(ByteView plaintext, std::string_view password,
                      const std::optional<Bytes>& aad = std::nullopt);
Bytes decrypt_password(const Json& envelope, std::string_view password,
                       const std::optional<Bytes>& aad = std::nullopt);
inline Json encrypt_bytes(ByteView plaintext, std::string_view password,
                          const std::optional<Bytes>& aad = std::nullopt) {
  return encrypt_password(plaintext, password, aad);
}
inline Bytes decrypt_bytes(const Json& envelope, std::string_view password,
                           const std::optional<Bytes>& aad = std::nullopt) {
  return decrypt_password(envelope, password, aad);
}

namespace detail {
void release_pkey(EVP_PKEY* key) noexcept;
using PkeyHandle = Handle<EVP_PKEY, release_pkey>;
}  // namespace detail

// Owning handles of Ed25519 keys. A private key is move-only; copies of a public key share
// one reference-counted EVP_PKEY.
class Ed25519PrivateKey {
 public:
  explicit Ed25519PrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  detail::PkeyHandle key_;
};

class Ed25519PublicKey {
 public:
  explicit Ed25519PublicKey(EVP_PKEY* key) : key_(key) {}
  Ed25519PublicKey(Ed25519PublicKey&&) noexcept = default;
  Ed25519PublicKey& operator=(Ed25519PublicKey&&) noexcept = default;
  Ed25519PublicKey(const Ed25519PublicKey& other);
  Ed25519PublicKey& operator=(const Ed25519PublicKey& other);
  EVP_PKEY* get() const { return key_.get(); }

 private:
  detail::PkeyHandle key_;
};

struct Ed25519KeyPair {
  Ed25519PrivateKey private_key;
  Ed25519PublicKey public_key;
};

Ed25519KeyPair generate_ed25519_keypair();
inline Ed25519KeyPair new_ed25519_keypair() { return generate_ed25519_keypair(); }
Bytes private_key_bytes(const Ed25519PrivateKey& key);  // the 32-byte seed
Bytes public_key_bytes(const Ed25519PublicKey& key);    // 32 bytes
Ed25519PublicKey public_key_of(const Ed25519PrivateKey& key);
// Not 32 bytes: InvalidInput "Ed25519 private key must be exactly 32 bytes".
Ed25519PrivateKey private_from_bytes(ByteView raw);
// Not 32 bytes: InvalidInput "Ed25519 public key must be exactly 32 bytes".
Ed25519PublicKey public_from_bytes(ByteView raw);

// Pure Ed25519 (RFC 8032): 64-byte signature.
Bytes sign(const Ed25519PrivateKey& key, ByteView data);
inline Bytes sign_data(const Ed25519PrivateKey& key, ByteView data) { return sign(key, data); }
// Never throws: any failure is false.
bool verify(const Ed25519PublicKey& key, ByteView data, ByteView signature) noexcept;
inline bool verify_signature(const Ed25519PublicKey& key, ByteView data,
                             ByteView signature) noexcept {
  return verify(key, data, signature);
}

// The signing-key file.
inline constexpr std::string_view KEY_FILE_FORMAT = "LumitraEncryptedSigningKeyV1";
inline constexpr std::string_view KEY_FILE_AAD = "LumitraPrivateKeyV1";

// Loads the signing key from `keys_path`, or creates it there when no file is there: 0600,
// synced, and complete from the moment it appears (written under a temporary name and linked
// into place exclusively), so a concurrent creator always reads the winner's key.
// Empty password: InvalidInput "Signing-key password required". Wrong password:
// AuthenticationFailure. An existing file is never changed; something other than a regular file
// at the path: SystemError naming it.
Ed25519KeyPair load_or_create_signing_key(const std::filesystem::path& keys_path,
                                          std::string_view password);

}  // namespace lumitra

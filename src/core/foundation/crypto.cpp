/*
 * Seals data under a key or a password, makes and checks Ed25519 signatures, and keeps a signing
 * key in an encrypted file. The password functions derive a key from a salt stored in the envelope
 * and hand over to the plain-key functions, so both kinds share one format and one set of checks.
 * The key file builds on all of this: its seed is read and decrypted, or a new pair is generated,
 * encrypted and published. OpenSSL's error queue outlives a call on its thread, so
 * openssl_failure, decrypt_with_key and verify empty it on failure.
 */
#include "core/foundation/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/openssl_handles.hpp"

namespace lumitra {

namespace {

namespace fs = std::filesystem;

// The envelope records the salt but not N, r or p. Changing one of them makes existing password
// envelopes and key files derive a different key, and they then fail authentication.
constexpr std::uint64_t kScryptN = 1ULL << 15;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// One derivation needs 128 * r * N = 32 MiB; OpenSSL's default cap (32 MiB) counts a little
// more than that and refuses, so allow twice the need.
constexpr std::uint64_t kScryptMaxMem = 2 * 128 * kScryptR * kScryptN;

constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kNonceSize = 12;
// The tag is stored right behind the encrypted bytes, inside the "ciphertext" member.
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

// A real key file is a few hundred bytes; refuse to pull anything huge into memory.
constexpr std::size_t kMaxKeyFileSize = 1 << 20;
// New starts of the load-or-create loop when another creator wins the race.
constexpr int kKeyFileAttempts = 5;

// Takes OpenSSL's error queue (leaving it empty for the next caller) and raises it.
[[noreturn]] void openssl_failure(const std::string& what) {
  std::string message = what;
  // Takes the oldest queued error, usually the root cause; 0 means the queue is empty and the
  // message stays as given.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += ": ";
    message += buffer;
  }
  ERR_clear_error();
  throw OperationError(message);
}

// Wipes key material when it goes out of scope.
struct Wipe {
  // Held by reference, so the buffer must outlive this object: declare the Wipe after the Bytes it
  // guards, and it runs first on every way out, exceptions included.
  Bytes& bytes;
  ~Wipe() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  // RAND_bytes counts in int; the callers here ask for 12 and 16 bytes, far below the point where
  // the cast would matter.
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    openssl_failure("Secure random source failed");
  }
  return out;
}

void check_aes_key(ByteView key) {
  if (key.size() != kAesKeySize) throw InvalidInput("AES-256-GCM requires a 32-byte key");
}

// The cipher interface counts in int; envelopes hold small secrets, never gigabytes.
void check_aes_length(std::size_t size) {
  // The tag is subtracted from the limit so that data plus tag still fits an int: with a 32-bit
  // int the largest accepted size is 2147483647 - 16 = 2147483631.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kTagSize) {
    throw InvalidInput("AES-256-GCM input is too large");
  }
}

// Decodes a required text member of an envelope.
Bytes envelope_member(const Json& envelope, std::string_view name) {
  const Json* value = envelope.as_object().find(name);
  if (value == nullptr) throw MissingFile::field(name);
  return b64d(value->as_string());
}

// Turns an empty handle into an InvalidInput before OpenSSL sees the null pointer.
EVP_PKEY* checked_key(EVP_PKEY* key) {
  if (key == nullptr) throw InvalidInput("Ed25519 key handle is empty");
  return key;
}

}  // namespace

// ---- Digest and key derivation -------------------------------------------------------------

std::string sha256(ByteView data) { return sha256_bytes(data); }

Bytes derive_key(std::string_view password, ByteView salt, std::size_t length) {
  if (password.empty()) throw InvalidInput("password cannot be empty");
  // An empty vector may hand out a null pointer, and scrypt takes a null output as a request to
  // check the parameters only, which would pass for success.
  if (length == 0) throw InvalidInput("key length must be positive");
  Bytes key(length);
  static const unsigned char kNoSalt = 0;
  // An empty view may hold a null pointer, so an empty salt is passed as a real address with
  // length 0.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     salt.empty() ? &kNoSalt : salt.data(), salt.size(), kScryptN, kScryptR,
                     kScryptP, kScryptMaxMem, key.data(), key.size()) != 1) {
    openssl_failure("scrypt key derivation failed");
  }
  return key;
}

// ---- AES-256-GCM envelopes -----------------------------------------------------------------

Json encrypt_with_key(ByteView plaintext, ByteView key, const std::optional<Bytes>& aad) {
  check_aes_key(key);
  check_aes_length(plaintext.size());
  if (aad) check_aes_length(aad->size());
  // Drawn anew for each call: using a nonce twice under one key breaks both the secrecy and the
  // authentication of GCM.
  Bytes nonce = random_bytes(kNonceSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("Cannot allocate a cipher context");
  // The order matters: choose the cipher, set the nonce length, and only then pass key and nonce,
  // because OpenSSL reads as many nonce bytes as the length set at that moment.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    openssl_failure("AES-256-GCM set-up failed");
  }
  int produced = 0;
  // A null output buffer marks the input as associated data, which is authenticated but not
  // encrypted. It has to go in before the plaintext. An empty value is skipped, since it yields
  // the same tag as none.
  if (aad && !aad->empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &produced, aad->data(),
                        static_cast<int>(aad->size())) != 1) {
    openssl_failure("AES-256-GCM associated data failed");
  }
  // Room for ciphertext and tag in one buffer: a 32-byte plaintext takes 48 bytes, ciphertext at 0
  // to 31 and tag at 32 to 47.
  Bytes out(plaintext.size() + kTagSize);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1) {
    openssl_failure("AES-256-GCM encryption failed");
  }
  int final_len = 0;
  // The tag exists only once the final call has succeeded, so it is fetched after it. GCM does not
  // pad, so final_len is 0 and the tag follows the ciphertext directly.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + written + final_len) != 1) {
    openssl_failure("AES-256-GCM encryption failed");
  }
  out.resize(static_cast<std::size_t>(written + final_len) + kTagSize);

  JsonObject envelope;
  envelope.set("nonce", b64e(nonce));
  envelope.set("ciphertext", b64e(out));
  // Stored in the clear so that decryption works without the caller supplying it. None becomes
  // null, while an empty value becomes an encoded empty string.
  envelope.set("aad", aad ? Json(b64e(*aad)) : Json(nullptr));
  return envelope;
}

Bytes decrypt_with_key(const Json& envelope, ByteView key, const std::optional<Bytes>& given) {
  check_aes_key(key);
  Bytes nonce = envelope_member(envelope, "nonce");
  Bytes sealed = envelope_member(envelope, "ciphertext");

  // The stored value is used when there is one, and must equal the caller's if both exist. With
  // only the caller's value, that one goes into the tag check, so a wrong one fails there. A
  // caller that passes none accepts whatever value is stored.
  std::optional<Bytes> aad = given;
  const Json* stored = envelope.as_object().find("aad");
  if (stored != nullptr && !stored->is_null()) {
    Bytes stored_aad = b64d(stored->as_string());
    if (given && *given != stored_aad) throw InvalidInput("Authenticated data mismatch");
    aad = std::move(stored_aad);
  }

  // GCM accepts other nonce lengths, but an empty or absurd one is no envelope of ours.
  if (nonce.size() < 8 || nonce.size() > 128) {
    throw InvalidInput("Nonce must be between 8 and 128 bytes");
  }
  // Too short to hold even the tag: nothing can authenticate it.
  if (sealed.size() < kTagSize) throw AuthenticationFailure();
  check_aes_length(sealed.size());
  if (aad) check_aes_length(aad->size());
  // Splits off the tag: 48 sealed bytes are 32 of ciphertext and 16 of tag. The length check above
  // keeps this from wrapping below zero.
  std::size_t body = sealed.size() - kTagSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("Cannot allocate a cipher context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    openssl_failure("AES-256-GCM set-up failed");
  }
  int produced = 0;
  if (aad && !aad->empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &produced, aad->data(),
                        static_cast<int>(aad->size())) != 1) {
    openssl_failure("AES-256-GCM associated data failed");
  }
  // The extra tag-sized room keeps the buffer non-empty even for an empty plaintext, so the final
  // call gets a valid pointer; the resize at the end trims it.
  Bytes plain(body + kTagSize);
  int written = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, sealed.data(),
                                    static_cast<int>(body)) != 1) {
    openssl_failure("AES-256-GCM decryption failed");
  }
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + body) != 1) {
    openssl_failure("AES-256-GCM decryption failed");
  }
  int final_len = 0;
  // Until this call succeeds the decrypted bytes are unverified, so on a mismatch they are wiped
  // and never reach the caller. The queue is cleared because AuthenticationFailure carries no
  // OpenSSL text.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    throw AuthenticationFailure();
  }
  plain.resize(static_cast<std::size_t>(written + final_len));
  return plain;
}

Json encrypt_password(ByteView plaintext, std::string_view password,
                      const std::optional<Bytes>& aad) {
  // A new salt for each envelope makes the same password yield a different key each time.
  Bytes salt = random_bytes(kSaltSize);
  Bytes key = derive_key(password, salt);
  Wipe wipe{key};
  Json envelope = encrypt_with_key(plaintext, key, aad);
  // The salt lies outside the associated data, yet altering it is still noticed: it leads to
  // another key, under which the tag does not verify.
  envelope.as_object().set("salt", b64e(salt));
  return envelope;
}

Bytes decrypt_password(const Json& envelope, std::string_view password,
                       const std::optional<Bytes>& aad) {
  Bytes salt = envelope_member(envelope, "salt");
  Bytes key = derive_key(password, salt);
  Wipe wipe{key};
  return decrypt_with_key(envelope, key, aad);
}

// ---- Ed25519 ------------------------------------------------------------------------------

void detail::release_pkey(EVP_PKEY* key) noexcept { EVP_PKEY_free(key); }

// Public keys are immutable, so copies share one reference-counted handle.
Ed25519PublicKey::Ed25519PublicKey(const Ed25519PublicKey& other) {
  // Each owner frees its handle once, so the count goes up before the second owner takes the
  // pointer. If the source is empty or the count cannot be raised, the copy takes no key;
  // checked_key then throws on it and verify returns false.
  if (other.key_ && EVP_PKEY_up_ref(other.key_.get()) == 1) key_.reset(other.key_.get());
}
Ed25519PublicKey& Ed25519PublicKey::operator=(const Ed25519PublicKey& other) {
  // The temporary makes this select the move assignment, so the operator does not call itself.
  if (this != &other) *this = Ed25519PublicKey(other);
  return *this;
}

Ed25519KeyPair generate_ed25519_keypair() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    openssl_failure("Ed25519 key generation failed");
  }
  // Owned at once, so the key is freed if deriving the public half throws.
  Ed25519PrivateKey private_key(raw);
  Ed25519PublicKey public_key = public_key_of(private_key);
  return {std::move(private_key), std::move(public_key)};
}

Bytes private_key_bytes(const Ed25519PrivateKey& key) {
  Bytes out(kEd25519KeySize);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, hence the
  // check against 32 afterwards.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_private_key(checked_key(key.get()), out.data(), &length) != 1 ||
      length != kEd25519KeySize) {
    openssl_failure("Cannot read the Ed25519 private key");
  }
  return out;
}

Bytes public_key_bytes(const Ed25519PublicKey& key) {
  Bytes out(kEd25519KeySize);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(checked_key(key.get()), out.data(), &length) != 1 ||
      length != kEd25519KeySize) {
    openssl_failure("Cannot read the Ed25519 public key");
  }
  return out;
}

// Goes through the raw 32 bytes instead of sharing the handle, so the result holds no private
// half.
Ed25519PublicKey public_key_of(const Ed25519PrivateKey& key) {
  Bytes raw(kEd25519KeySize);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(checked_key(key.get()), raw.data(), &length) != 1 ||
      length != kEd25519KeySize) {
    openssl_failure("Cannot derive the Ed25519 public key");
  }
  return public_from_bytes(raw);
}

Ed25519PrivateKey private_from_bytes(ByteView raw) {
  if (raw.size() != kEd25519KeySize) {
    throw InvalidInput("Ed25519 private key must be exactly 32 bytes");
  }
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (key == nullptr) openssl_failure("Cannot load the Ed25519 private key");
  return Ed25519PrivateKey(key);
}

Ed25519PublicKey public_from_bytes(ByteView raw) {
  if (raw.size() != kEd25519KeySize) {
    throw InvalidInput("Ed25519 public key must be exactly 32 bytes");
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (key == nullptr) openssl_failure("Cannot load the Ed25519 public key");
  return Ed25519PublicKey(key);
}

Bytes sign(const Ed25519PrivateKey& key, ByteView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failure("Cannot allocate a signing context");
  // The digest argument stays null because Ed25519 does its own hashing; naming a digest makes the
  // set-up fail. For the same reason the data is passed in a single call and not in pieces.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, checked_key(key.get())) != 1) {
    openssl_failure("Ed25519 signing failed");
  }
  Bytes signature(kEd25519SignatureSize);
  std::size_t length = signature.size();
  static const unsigned char kEmpty = 0;
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.empty() ? &kEmpty : data.data(),
                     data.size()) != 1 ||
      length != kEd25519SignatureSize) {
    openssl_failure("Ed25519 signing failed");
  }
  return signature;
}

bool verify(const Ed25519PublicKey& key, ByteView data, ByteView signature) noexcept {
  // Checked here and not through checked_key, which throws: an exception leaving a noexcept
  // function would end the program.
  if (key.get() == nullptr || signature.size() != kEd25519SignatureSize) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) {
    ERR_clear_error();
    return false;
  }
  static const unsigned char kEmpty = 0;
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                             data.empty() ? &kEmpty : data.data(), data.size()) == 1;
  // A rejected signature can leave entries in the queue, and the next openssl_failure on this
  // thread would report them as its own cause.
  ERR_clear_error();
  return ok;
}

// ---- The signing-key file ------------------------------------------------------------------

namespace {

// What occupies the key-file path.
enum class KeyPathState { Absent, RegularFile, Other };

KeyPathState key_path_state(const fs::path& path) {
  struct stat st {};
  // lstat sees a link itself. With stat alone a dangling link would give ENOENT and pass for a
  // free name, although publishing there would fail.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return KeyPathState::Absent;
    throw SystemError::from_errno(errno, "read", path);
  }
  // A link counts by what it points to; a dangling one occupies the name all the same.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return KeyPathState::Other;
  return S_ISREG(st.st_mode) ? KeyPathState::RegularFile : KeyPathState::Other;
}

[[noreturn]] void throw_occupied(const fs::path& path) {
  throw SystemError(EEXIST, "Could not use the signing-key file " + path.string() +
                                ": something other than a regular file is in its place");
}

// Reads an existing key file; nullopt when nothing is there (any longer). Something that is
// not a regular file is refused without blocking on it.
std::optional<std::string> read_key_file(const fs::path& path) {
  KeyPathState state = key_path_state(path);
  if (state == KeyPathState::Absent) return std::nullopt;
  if (state == KeyPathState::Other) throw_occupied(path);
  std::optional<OpenedFile> opened;
  try {
    opened.emplace(open_for_reading(path));
  } catch (const MissingFile&) {
    // The file was removed between the look at the path and the open; the caller treats that like
    // a file that was never there.
    return std::nullopt;
  }
  // Checked again on the open descriptor, since the path may have been given to something else
  // after the first look.
  if (!S_ISREG(opened->status.st_mode)) throw_occupied(path);
  if (static_cast<std::uint64_t>(opened->status.st_size) > kMaxKeyFileSize) {
    throw InvalidInput("Signing-key file is too large: " + path.string());
  }
  // The file may have grown since it was measured.
  std::optional<std::string> text = read_to_end(opened->fd.get(), path, kMaxKeyFileSize);
  // Exactly 1 MiB (1048576 bytes) is still accepted; one byte more gives no text.
  if (!text) throw InvalidInput("Signing-key file is too large: " + path.string());
  return text;
}

Ed25519KeyPair open_key_file(const std::string& text, std::string_view password) {
  Json document = parse_json(text);
  const Json* format = document.as_object().find("format");
  // Tested before decryption, so an unknown format is reported as such and not as a wrong
  // password, and no scrypt run is spent on it.
  if (format == nullptr || !format->is_string() || format->as_string() != KEY_FILE_FORMAT) {
    throw InvalidInput("Unknown key format. Back up existing keys and migrate explicitly.");
  }
  const Json& envelope = document.at("encrypted_private");
  // The fixed associated data ties the envelope to this use: one sealed with a different value is
  // refused, even under the right password.
  Bytes raw = decrypt_password(envelope, password, to_bytes(KEY_FILE_AAD));
  Wipe wipe{raw};
  Ed25519PrivateKey private_key = private_from_bytes(raw);
  Ed25519PublicKey public_key = public_key_of(private_key);
  return {std::move(private_key), std::move(public_key)};
}

// The password must not be empty; derive_key refuses it. The raw seed is wiped on return, so the
// text holds it only in encrypted form.
std::string new_key_file_text(const Ed25519PrivateKey& key, std::string_view password) {
  Bytes raw = private_key_bytes(key);
  Wipe wipe{raw};
  JsonObject document;
  document.set("format", std::string(KEY_FILE_FORMAT));
  document.set("encrypted_private", encrypt_password(raw, password, to_bytes(KEY_FILE_AAD)));
  return write_json(document, JsonFormat::one_line());
}

}  // namespace

// Each pass either returns a key, throws, or finds that another creator published first and starts
// over. The pair made in a lost pass is dropped, so a returned pair is the one that is in the
// file.
Ed25519KeyPair load_or_create_signing_key(const fs::path& keys_path, std::string_view password) {
  for (int attempt = 0; attempt < kKeyFileAttempts; ++attempt) {
    if (password.empty()) throw InvalidInput("Signing-key password required");

    if (std::optional<std::string> text = read_key_file(keys_path)) {
      return open_key_file(*text, password);
    }

    Ed25519KeyPair pair = generate_ed25519_keypair();
    std::string content = new_key_file_text(pair.private_key, password);

    fs::path dir = keys_path.parent_path();
    // A bare file name has no parent part, and there is no directory to create.
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) throw SystemError::from_errno(ec.value(), "create the directory", dir);
    }

    // False means the name was taken in the meantime; other failures throw. Mode 0600 leaves the
    // file to its owner alone.
    if (publish_new_file(keys_path, content, 0600)) return pair;

    // Something appeared at the path since it was read. A regular file (another creator won)
    // is read on the next pass; anything else would make every pass fail the same way.
    if (key_path_state(keys_path) != KeyPathState::RegularFile) throw_occupied(keys_path);
  }
  // Reached when on all five passes no file could be read at first, yet a regular one was there by
  // the time of publishing.
  throw SystemError(EEXIST, "Could not create or read the signing-key file " +
                                keys_path.string() + ": it keeps changing");
}

}  // namespace lumitra

/*
 * Turns JSON values, RGB images, files and raw byte strings into fixed byte forms and SHA-256
 * digests of them. Each digest runs through one Sha256 object in this order: construct, update any
 * number of times, finish once. JSON is first written in canonical form and an image gets a header
 * with its size, so that equal content gives equal bytes. A failing OpenSSL call becomes an
 * OperationError instead of a wrong digest.
 */
#include "core/foundation/hashing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/openssl_handles.hpp"

namespace lumitra {

namespace {

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw OperationError("SHA-256 is unavailable");
    }
  }
  // Empty data is skipped because its pointer may be null; the digest is the same either way.
  void update(ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      throw OperationError("SHA-256 update failed");
    }
  }
  // Ends the context: neither update nor a second finish may follow.
  Bytes finish() {
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != 32) {
      throw OperationError("SHA-256 finalisation failed");
    }
    return digest;
  }

 private:
  MdCtx ctx_;
};

}  // namespace

Bytes canonical_json_bytes(const Json& value) {
  std::string text = write_json(value, JsonFormat::canonical());
  return Bytes(text.begin(), text.end());
}

std::string canonical_json(const Json& value) { return write_json(value, JsonFormat::canonical()); }

std::string canonical_json_hash(const Json& value) {
  return sha256_bytes(canonical_json(value));
}

namespace {

// The canonical RGB bytes without the pixels: the magic text, width and height.
Bytes canonical_rgb_header(const RgbImage& image) {
  static constexpr char kMagic[] = "LUMITRA-CANONICAL-RGB-V4";  // 24 characters and the NUL
  const std::size_t pixel_bytes = static_cast<std::size_t>(image.width) * image.height * 3;
  // A negative size turns into a huge number in the product above, so the signs are tested as
  // well. A 2 x 3 image must hold 18 bytes.
  if (image.width < 0 || image.height < 0 || image.pixels.size() != pixel_bytes) {
    throw InvalidInput("Image buffer does not match its size");
  }
  // 25 bytes of magic text with its NUL plus two 4-byte numbers; a longer text needs a larger
  // buffer here.
  Bytes out(33);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::size_t at = sizeof kMagic;
  for (std::uint32_t v : {static_cast<std::uint32_t>(image.width),
                          static_cast<std::uint32_t>(image.height)}) {
    // Most significant byte first: a width of 640 becomes 00 00 02 80.
    for (int shift = 24; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(v >> shift);
  }
  return out;
}

}  // namespace

Bytes canonical_rgb_bytes(const RgbImage& image) {
  Bytes out = canonical_rgb_header(image);
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  return out;
}

std::string asset_commitment(const RgbImage& image) {
  // Hashed in two pieces: the same digest without copying the whole image first.
  Sha256 digest;
  digest.update(canonical_rgb_header(image));
  digest.update(image.pixels);
  return to_hex(digest.finish());
}

std::string sha256_file(const std::filesystem::path& path) {
  // Only a regular file: a named pipe would wait for a writer and a device like /dev/zero
  // would never end.
  OpenedFile file = open_for_reading(path);
  if (S_ISDIR(file.status.st_mode)) throw SystemError::from_errno(EISDIR, "read", path);
  if (!S_ISREG(file.status.st_mode)) {
    throw SystemError("Could not read " + path.string() + ": not a regular file");
  }
  make_blocking(file.fd, path);
  Sha256 digest;
  // Memory use stays at one chunk however large the file is.
  read_chunks(file.fd.get(), kFileDigestChunk, path, [&](ByteView piece) { digest.update(piece); });
  return to_hex(digest.finish());
}

Bytes sha256_raw(ByteView data) {
  Sha256 digest;
  digest.update(data);
  return digest.finish();
}

std::string sha256_bytes(ByteView data) { return to_hex(sha256_raw(data)); }

std::string combined_hash(std::initializer_list<ByteView> parts) {
  Sha256 digest;
  // The length in front keeps the boundaries: "ab", "c" and "a", "bc" join to the same bytes but
  // are hashed differently.
  for (ByteView part : parts) {
    std::uint8_t length[8];
    std::uint64_t n = part.size();
    for (int k = 7; k >= 0; --k) {
      length[k] = static_cast<std::uint8_t>(n & 0xFF);
      n >>= 8;
    }
    digest.update(ByteView(length, 8));
    digest.update(part);
  }
  return to_hex(digest.finish());
}

}  // namespace lumitra

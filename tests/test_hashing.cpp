/*
 * Pins the byte layouts behind the digests, so a change in field order, chunking or length
 * prefixes fails a comparison. Expected strings are built by hand and hashed with sha256_bytes,
 * while file and combined digests are also compared with Python run as a separate process. Tests
 * that need files make their own TempDir, so they share no state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

// Python's hashlib is the independent reference for every digest below.
std::string python_sha256_of_file(const std::filesystem::path& path) {
  auto r = test::run_python_code(
      "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
      {path.string()});
  // A failed run is recorded but does not stop the caller. hexdigest() prints 64 characters and a
  // newline, which the cut drops.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

TEST(CanonicalRgb, LayoutOfTwoPixelImage) {
  RgbImage image(2, 1);
  image.pixels = {0xFF, 0, 0, 0, 0, 0xFF};
  Bytes bytes = canonical_rgb_bytes(image);
  // The explicit length 25 keeps the closing NUL, which a plain literal would lose. Width 2 and
  // height 1 follow as four big-endian bytes each.
  std::string expected("LUMITRA-CANONICAL-RGB-V4\0", 25);
  expected += std::string("\0\0\0\x02\0\0\0\x01", 8);
  expected += std::string("\xFF\0\0\0\0\xFF", 6);
  EXPECT_EQ(to_string(bytes), expected);
  EXPECT_EQ(asset_commitment(image), sha256_bytes(expected));
  EXPECT_EQ(canonical_commitment(image), asset_commitment(image));
}

TEST(CanonicalRgb, SizeIsPartOfTheCommitment) {
  // The same six bytes as 2x1 and 1x2 must not collide.
  RgbImage wide(2, 1), tall(1, 2);
  wide.pixels = tall.pixels = {1, 2, 3, 4, 5, 6};
  EXPECT_NE(asset_commitment(wide), asset_commitment(tall));
  RgbImage empty(0, 0);
  // Only the header is left: 25 bytes of tag plus 4 + 4 of dimensions.
  EXPECT_EQ(canonical_rgb_bytes(empty).size(), 33u);
  RgbImage broken(2, 2);
  broken.pixels.pop_back();
  EXPECT_THROW(canonical_rgb_bytes(broken), InvalidInput);
}

TEST(FileDigest, MatchesWholeContentAcrossChunkBoundaries) {
  test::TempDir dir;
  const std::size_t mib = kFileDigestChunk;
  // Empty, one byte, both sides of a chunk edge, and three full chunks with a 5-byte tail.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 3 * mib + 5}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 251);
    auto path = dir / ("f" + std::to_string(size));
    test::write_file(path, content);
    EXPECT_EQ(sha256_file(path), python_sha256_of_file(path)) << size;
    EXPECT_EQ(sha256_file(path), sha256_bytes(content)) << size;
  }
}

TEST(FileDigest, FailureCategories) {
  test::TempDir dir;
  EXPECT_THROW(sha256_file(dir / "missing"), MissingFile);
  EXPECT_THROW(sha256_file(dir.path()), SystemError);  // a directory cannot be read
  // Neither a named pipe without a writer nor an endless device may hang the digest.
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(sha256_file(fifo), SystemError);
  EXPECT_THROW(sha256_file("/dev/zero"), SystemError);
  auto locked = dir / "locked";
  test::write_file(locked, "x");
  ::chmod(locked.c_str(), 0);
  // Root can read the file whatever its mode, so no error would come.
  if (::geteuid() != 0) {
    EXPECT_THROW(sha256_file(locked), SystemError);
  }
}

TEST(CombinedHash, LengthPrefixedAndCrossChecked) {
  Bytes empty;
  Bytes ab = to_bytes("ab"), c = to_bytes("c"), a = to_bytes("a"), bc = to_bytes("bc");
  // No parts hash like the empty string, while one empty part still adds its eight-byte zero
  // length.
  EXPECT_EQ(combined_hash({}), sha256_bytes(std::string_view()));
  EXPECT_NE(combined_hash({ByteView(empty)}), combined_hash({}));
  EXPECT_EQ(combined_hash({ByteView(empty)}), sha256_bytes(std::string(8, '\0')));
  // Moving the boundary between arguments changes the digest.
  EXPECT_NE(combined_hash({ByteView(ab), ByteView(c)}), combined_hash({ByteView(a), ByteView(bc)}));
  // The reference hashes 27 bytes: 8 + 2 for ab, 8 + 1 for c, and 8 for the empty part.
  auto r = test::run_python_code(
      "import hashlib,struct\n"
      "h=hashlib.sha256()\n"
      "for p in [b'ab', b'c', b'']: h.update(struct.pack('>Q', len(p))); h.update(p)\n"
      "print(h.hexdigest())");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(combined_hash({ByteView(ab), ByteView(c), ByteView(empty)}), r.out.substr(0, 64));
}

TEST(CanonicalJsonHash, IsDigestOfCanonicalBytes) {
  Json v = parse_json(R"({"b": [1, 2.0], "a": "\u00e9"})");
  // Keys come out sorted, spaces go, and 2.0 keeps its fraction.
  EXPECT_EQ(canonical_json(v), "{\"a\":\"\xC3\xA9\",\"b\":[1,2.0]}");
  EXPECT_EQ(canonical_json_hash(v), sha256_bytes(canonical_json(v)));
}

}  // namespace
}  // namespace lumitra

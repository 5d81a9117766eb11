/*
 * Works out once what an image's watermark blocks say, then answers extract for one Twin ID after
 * another from that state. The constructor splits the grid into marker and payload blocks and
 * votes the marker into an identity. extract turns a Twin ID into a seed and a shuffled block
 * order, which read_payload reads through read_bits and bit. Both layouts end in grid indices, so
 * they share the cache bits_, which bit alone fills from the pixels.
 */
#include "core/watermark/watermark_reader.hpp"

#include <algorithm>
#include <cstring>

#include "core/foundation/errors.hpp"
#include "core/foundation/task_runner.hpp"
#include "core/watermark/permutation.hpp"

namespace lumitra {

namespace wm = watermark;

namespace {

constexpr std::size_t kHeaderBits = wm::HEADER_BYTES * 8;

// The size test comes first: std::equal gets no end for `bytes` and would read past a short
// buffer.
bool has_magic(const Bytes& bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

}  // namespace

ImageWatermarkReader::ImageWatermarkReader(const RgbImage& image) : image_(image) {
  // Signs are tested before the casts, since a negative size would turn into a huge unsigned one.
  // A 4 by 2 image must hold 4 * 2 * 3 = 24 bytes.
  if (image.width < 0 || image.height < 0 ||
      image.pixels.size() !=
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3) {
    throw InvalidInput("Image pixel buffer does not match its width and height");
  }
  grid_ = wm::_jpeg_safe_blocks(image.width, image.height);
  bits_ = std::make_unique<std::atomic<std::int8_t>[]>(grid_.size());
  // Zero is a valid bit, so every entry must be -1 before bit() first looks at it.
  for (std::size_t i = 0; i < grid_.size(); ++i) bits_[i].store(-1, std::memory_order_relaxed);
  // With too few blocks for a marker, has_marker_blocks_ stays false and extract can only try the
  // legacy layout, for a Twin ID it is given.
  if (grid_.size() < wm::ID_BLOCKS) return;

  // Grid blocks are row-major from (8, 8) in steps of 8, so a corner gives its index.
  const std::size_t per_row = static_cast<std::size_t>(
      std::count_if(grid_.begin(), grid_.end(), [&](const wm::BlockPos& p) { return p.y == grid_[0].y; }));
  // With 10 blocks in a row, the corner (24, 16) gives (16 / 8 - 1) * 10 + (24 / 8 - 1) = 12.
  auto index_of = [&](const wm::BlockPos& p) {
    return static_cast<std::uint32_t>(static_cast<std::size_t>(p.y / wm::BLOCK_SIZE - 1) * per_row +
                                      static_cast<std::size_t>(p.x / wm::BLOCK_SIZE - 1));
  };
  const std::vector<wm::BlockPos> identity =
      wm::_identity_block_order(grid_, image.width, image.height);
  std::vector<bool> is_marker(grid_.size(), false);
  marker_.reserve(wm::ID_BLOCKS);
  for (std::size_t i = 0; i < wm::ID_BLOCKS; ++i) {
    marker_.push_back(index_of(identity[i]));
    is_marker[marker_.back()] = true;
  }
  payload_.reserve(grid_.size() - wm::ID_BLOCKS);
  // Ascending grid order is part of the format: extract's permutation holds positions in payload_,
  // so another order here would read other blocks.
  for (std::size_t i = 0; i < grid_.size(); ++i) {
    if (!is_marker[i]) payload_.push_back(static_cast<std::uint32_t>(i));
  }
  has_marker_blocks_ = true;

  const auto marker_bits = read_bits([&](std::size_t k) { return marker_[k]; }, marker_.size(),
                                     wm::ID_BITS, wm::ID_REPETITIONS);
  if (marker_bits) marker_id_ = wm::_decode_identity_bytes(wm::_bits_to_bytes(*marker_bits));
}

// Relaxed access is enough because the value stands alone: it follows from unchanging pixels, and
// no other data is published through it.
int ImageWatermarkReader::bit(std::size_t index) const {
  std::int8_t known = bits_[index].load(std::memory_order_relaxed);
  if (known < 0) {
    // The block's own pixels give exactly the luma the whole plane would hold there.
    const wm::BlockPos pos = grid_[index];
    RgbImage block(wm::BLOCK_SIZE, wm::BLOCK_SIZE);
    for (int r = 0; r < wm::BLOCK_SIZE; ++r) {
      // Three bytes per pixel: a block at x = 16 starts 48 bytes into its row.
      std::memcpy(block.row(r), image_.row(pos.y + r) + static_cast<std::size_t>(pos.x) * 3,
                  static_cast<std::size_t>(wm::BLOCK_SIZE) * 3);
    }
    known = static_cast<std::int8_t>(wm::_extract_bit(wm::_luma_plane(block), 0, 0));
    bits_[index].store(known, std::memory_order_relaxed);
  }
  return known;
}

void ImageWatermarkReader::read_every_block(unsigned workers) const {
  constexpr std::size_t kChunk = 4096;
  // Rounded up: 10000 blocks make 3 chunks, the last covering 8192 to 9999. Chunks never overlap,
  // so no two of them work on the same block.
  const std::size_t chunks = (grid_.size() + kChunk - 1) / kChunk;
  for_each_index(chunks, workers, [&](std::size_t chunk, unsigned) {
    const std::size_t end = std::min(grid_.size(), (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) bit(i);
  });
}

template <typename Ordered>
std::optional<wm::Bits> ImageWatermarkReader::read_bits(const Ordered& ordered,
                                                        std::size_t available, std::size_t count,
                                                        int repetitions) const {
  const auto r = static_cast<std::size_t>(std::max(repetitions, 0));
  // Dividing avoids the overflow that count * r could have, and r is tested first because it may
  // be zero. With 100 entries and r = 3, at most 33 bits fit.
  if (r != 0 && available / r < count) return std::nullopt;
  wm::Bits bits(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t votes = 0;
    // Bit i is voted on by entries i * r to i * r + r - 1, so with r = 3 bit 2 takes entries 6, 7
    // and 8.
    for (std::size_t k = 0; k < r; ++k) votes += static_cast<std::size_t>(bit(ordered(i * r + k)));
    // Strict majority: r = 5 needs 3 votes, and a tie of 2 out of 4 gives 0.
    bits[i] = votes > r / 2 ? 1 : 0;
  }
  return bits;
}

// The header first, so that an unmarked image costs one header read per Twin ID.
template <typename Ordered>
std::optional<JsonObject> ImageWatermarkReader::read_payload(const Ordered& ordered,
                                                             std::size_t available,
                                                             int version) const {
  const auto header_bits = read_bits(ordered, available, kHeaderBits, wm::REPEAT);
  if (!header_bits) return std::nullopt;
  const Bytes header = wm::_bits_to_bytes(*header_bits);
  if (!has_magic(header, wm::MAGIC) || header[4] != version) return std::nullopt;
  // The length is big-endian: bytes 0, 0, 1, 44 mean 300.
  const std::uint32_t length = (static_cast<std::uint32_t>(header[5]) << 24) |
                               (static_cast<std::uint32_t>(header[6]) << 16) |
                               (static_cast<std::uint32_t>(header[7]) << 8) | header[8];
  // Checked before the length sizes the second read, as a chance match could otherwise claim up to
  // 4 GiB.
  if (length > wm::MAX_PAYLOAD_BYTES) return std::nullopt;
  const auto bits = read_bits(ordered, available, (wm::HEADER_BYTES + length) * 8, wm::REPEAT);
  if (!bits) return std::nullopt;
  // The whole read starts with the same blocks as the header, so its version is `version`.
  return wm::_decode_payload_from_bits(*bits);
}

std::optional<WatermarkData> ImageWatermarkReader::extract(
    std::optional<std::string_view> twin_id, Scratch& scratch) const {
  // A legible marker naming another Twin settles the matter before any order is computed.
  if (marker_id_ && twin_id && *marker_id_ != *twin_id) return std::nullopt;
  std::string target;
  if (twin_id) {
    target = std::string(*twin_id);
  } else if (marker_id_) {
    target = *marker_id_;
  } else {
    return std::nullopt;
  }
  const std::uint64_t seed = wm::_order_seed(target);

  if (has_marker_blocks_) {
    // The keyed order of the payload blocks: the permutation _keyed_block_order applies.
    std::vector<std::uint32_t>& order = scratch.order;
    order.resize(payload_.size());
    seeded_permutation(seed, order);
    // Two steps lead to a block: order[k] is a position in payload_, and payload_ holds the grid
    // index.
    const auto body = read_payload([&](std::size_t k) { return payload_[order[k]]; },
                                   payload_.size(), wm::VERSION);
    if (body) {
      if (auto data = wm::_watermark_data(target, *body)) return data;
    }
  }
  // Tried when the current layout gave nothing, and only for an ID the caller supplied. Here the
  // permutation covers the whole grid, so its entries are grid indices already.
  if (twin_id) {
    std::vector<std::uint32_t>& order = scratch.order;
    order.resize(grid_.size());
    seeded_permutation(seed, order);
    const auto body =
        read_payload([&](std::size_t k) { return order[k]; }, grid_.size(), wm::LEGACY_VERSION);
    if (body) {
      if (auto data = wm::_watermark_data(target, *body)) return data;
    }
  }
  return std::nullopt;
}

}  // namespace lumitra

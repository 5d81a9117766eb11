#pragma once
// One image read for the watermarks of many Twins (verification against every registered
// Twin): what depends only on the image is worked out once — its block grid, the marker split,
// the identity marker and, as blocks are first read, the bit each block carries — so that a
// payload read for another Twin ID costs little more than that ID's block order.
//
// The answers are exactly those of extract_twin_id and extract_watermark of the same image.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/image.hpp"
#include "core/watermark/watermark.hpp"

namespace lumitra {

class ImageWatermarkReader {
 public:
  // Reads the identity marker. Keeps a reference to `image`, which must outlive the reader and
  // stay unchanged. InvalidInput for a pixel buffer that does not match the size.
  explicit ImageWatermarkReader(const RgbImage& image);
  explicit ImageWatermarkReader(const RgbImage&& image) = delete;  // would outlive it
  ImageWatermarkReader(const ImageWatermarkReader&) = delete;
  ImageWatermarkReader& operator=(const ImageWatermarkReader&) = delete;

  // extract_twin_id(image).
  const std::optional<std::string>& twin_id() const { return marker_id_; }

  // What one reading thread reuses from one Twin ID to the next.
  struct Scratch {
    std::vector<std::uint32_t> order;  // a keyed block order
  };
  // extract_watermark(image, twin_id). Several threads may read at once, each with a scratch of
  // its own; the bits of the blocks they read are remembered for all of them.
  std::optional<WatermarkData> extract(std::optional<std::string_view> twin_id,
                                       Scratch& scratch) const;
  // Works out the bit of every block now, on up to `workers` threads (the caller's among them),
  // in memory order: cheaper than one by one when the payload will be read for many Twin IDs.
  void read_every_block(unsigned workers) const;
  // The same with the reader's own scratch, from one thread.
  std::optional<WatermarkData> extract(std::optional<std::string_view> twin_id = std::nullopt) {
    return extract(twin_id, scratch_);
  }

 private:
  // The bit block `index` of the grid carries, transformed on first use.
  int bit(std::size_t index) const;
  // `count` bits by majority over `repetitions` consecutive entries of an ordered list of grid
  // indices, given as the list's length and an accessor.
  template <typename Ordered>
  std::optional<watermark::Bits> read_bits(const Ordered& ordered, std::size_t available,
                                           std::size_t count, int repetitions) const;
  template <typename Ordered>
  std::optional<JsonObject> read_payload(const Ordered& ordered, std::size_t available,
                                         int version) const;

  const RgbImage& image_;
  std::vector<watermark::BlockPos> grid_;
  bool has_marker_blocks_ = false;
  std::vector<std::uint32_t> marker_;   // grid indices of the marker blocks, identity order
  std::vector<std::uint32_t> payload_;  // every other grid index, grid order
  // Per grid block: -1 until read, then 0 or 1. Two threads may both work a bit out; they
  // store the same value.
  std::unique_ptr<std::atomic<std::int8_t>[]> bits_;
  std::optional<std::string> marker_id_;
  Scratch scratch_;
};

}  // namespace lumitra

/*
 * Finds where a file's pixels differ from its Twin and draws the result. The comparison turns
 * colour differences into one mean per tile, derives a threshold from the median of those means,
 * and joins touching tiles above it into boxes. The drawing side works on a shrunken copy: changed
 * blocks of the integrity analysis are mapped straight onto it, while the comparison's boxes must
 * first be scaled down from full resolution. All functions are free of shared state, and a
 * comparison that was not possible or found differences throughout yields no boxes to outline.
 */
#include "core/evidence/evidence_diff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/evidence/integrity.hpp"

namespace lumitra::evidence {
namespace {

// Rounds up, so a partial tile at the right or bottom edge counts: 16 pixels give 1 tile, 17 give
// 2.
int tiles_along(int pixels) { return (pixels + DIFF_TILE - 1) / DIFF_TILE; }

// Groups the set tiles of a grid into 8-connected components; returns each component's tile
// bounding box and size.
struct TileGroup {
  int left, top, right, bottom;  // tiles, right/bottom exclusive
  int count;
};

// Flood fill with an explicit stack. Groups come out in row-major order of their first tile, which
// gives the regions their top-to-bottom order. The grid must hold cols * rows entries.
std::vector<TileGroup> group_tiles(const std::vector<std::uint8_t>& set, int cols, int rows) {
  std::vector<TileGroup> groups;
  std::vector<std::uint8_t> seen(set.size(), 0);
  std::vector<int> stack;
  for (int start = 0; start < cols * rows; ++start) {
    if (!set[start] || seen[start]) continue;
    // The bounds start inside out (left = cols, right = 0), so the first tile taken sets all four
    // through min and max.
    TileGroup g{cols, rows, 0, 0, 0};
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      const int tx = at % cols;
      const int ty = at / cols;
      g.left = std::min(g.left, tx);
      g.top = std::min(g.top, ty);
      g.right = std::max(g.right, tx + 1);
      g.bottom = std::max(g.bottom, ty + 1);
      ++g.count;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = tx + dx;
          const int ny = ty + dy;
          if (nx < 0 || ny < 0 || nx >= cols || ny >= rows) continue;
          const int n = ny * cols + nx;
          if (set[n] && !seen[n]) {
            // Marked when pushed, not when popped; otherwise a tile reached from two neighbours
            // would be stacked twice and inflate the count that DIFF_MIN_TILES is held against.
            seen[n] = 1;
            stack.push_back(n);
          }
        }
      }
    }
    groups.push_back(g);
  }
  return groups;
}

}  // namespace

DifferenceOutline outline_differences(const RgbImage& file, const RgbImage& twin,
                                      int colour_block) {
  // Keeps the divisions by colour_block away from zero and a square's sums small: at most 256
  // pixels * 255 = 65280 per channel.
  colour_block = std::clamp(colour_block, 1, DIFF_TILE);
  DifferenceOutline out;
  // Rejecting empty pictures here also guarantees at least one tile, which the median below
  // dereferences.
  if (file.width != twin.width || file.height != twin.height || twin.width <= 0 ||
      twin.height <= 0) {
    return out;
  }
  out.compared = true;
  const int w = twin.width;
  const int h = twin.height;
  const int cols = tiles_along(w);
  const int rows = tiles_along(h);

  // Per square of colour_block pixels, the larger of the luma difference and the mean of the
  // three colour differences of the square's mean colours (so that a change of hue at equal
  // brightness counts too), counted for each of its pixels. Squares rather than single pixels:
  // an ordinary re-encoding keeps chroma at half resolution only (4:2:0) and loses the finest
  // luma detail first, which in fine colourful texture changes every pixel while the mean of
  // each small square stays. Summed per tile, one band of squares at a time.
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(cols) * rows, 0);
  const int block_cols = (w + colour_block - 1) / colour_block;
  std::vector<std::int32_t> colour_sums(static_cast<std::size_t>(block_cols) * 3);
  for (int y0 = 0; y0 < h; y0 += colour_block) {
    const int y1 = std::min(h, y0 + colour_block);
    std::fill(colour_sums.begin(), colour_sums.end(), 0);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* pa = file.row(y);
      const std::uint8_t* pb = twin.row(y);
      for (int x = 0; x < w; ++x) {
        std::int32_t* c = colour_sums.data() + 3 * (x / colour_block);
        // The differences keep their sign, so opposite errors within a square cancel: +5 and -5
        // add up to 0, while a real shift of colour remains.
        c[0] += pa[3 * x] - pb[3 * x];
        c[1] += pa[3 * x + 1] - pb[3 * x + 1];
        c[2] += pa[3 * x + 2] - pb[3 * x + 2];
      }
    }
    for (int bx = 0; bx < block_cols; ++bx) {
      const int x0 = bx * colour_block;
      const int bw = std::min(w, x0 + colour_block) - x0;
      const std::int64_t n = static_cast<std::int64_t>(bw) * (y1 - y0);
      const std::int32_t* c = colour_sums.data() + 3 * bx;
      // BT.601 weights in 1/256 steps; both measures in units of 1/768 level, per pixel.
      const std::int64_t dy = std::abs(77LL * c[0] + 150LL * c[1] + 29LL * c[2]) * 3;
      const std::int64_t dc =
          (static_cast<std::int64_t>(std::abs(c[0])) + std::abs(c[1]) + std::abs(c[2])) * 256;
      // At most 255 * 768 = 195840, so a full tile of 256 pixels sums to about 50 million and fits
      // 32 bits.
      const auto per_pixel = static_cast<std::uint32_t>(std::max(dy, dc) / n);
      // The square's pixels, row by row, into the tiles they lie in.
      for (int y = y0; y < y1; ++y) {
        std::uint32_t* row_sums = sums.data() + static_cast<std::size_t>(y / DIFF_TILE) * cols;
        // Added pixel by pixel because a square can straddle tiles when its side does not divide
        // DIFF_TILE; with side 3, pixels 15 to 17 fall into two tiles.
        for (int x = x0; x < x0 + bw; ++x) row_sums[x / DIFF_TILE] += per_pixel;
      }
    }
  }
  std::vector<double> means(sums.size());
  for (int ty = 0; ty < rows; ++ty) {
    // Edge tiles are averaged over the pixels they really have. In a picture 20 pixels wide the
    // second tile is 4 wide, and dividing by 16 would hide its differences.
    const int th = std::min(h, (ty + 1) * DIFF_TILE) - ty * DIFF_TILE;
    for (int tx = 0; tx < cols; ++tx) {
      const int tw = std::min(w, (tx + 1) * DIFF_TILE) - tx * DIFF_TILE;
      const std::size_t i = static_cast<std::size_t>(ty) * cols + tx;
      means[i] = static_cast<double>(sums[i]) / (768.0 * tw * th);
    }
  }

  // nth_element reorders its input, so it works on a copy; means must stay in tile order for the
  // grid below.
  std::vector<double> sorted = means;
  // For an even number of tiles this is the upper of the two middle values, not their mean.
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  out.noise_level = *middle;
  // A median of 1 leaves the floor of 8 in force; a median of 3 raises the threshold to 12.
  out.threshold = std::max(DIFF_MIN_LEVEL, DIFF_NOISE_FACTOR * out.noise_level);
  out.tiles = static_cast<int>(means.size());

  std::vector<std::uint8_t> set(means.size(), 0);
  for (std::size_t i = 0; i < means.size(); ++i) {
    if (means[i] >= out.threshold) {
      set[i] = 1;
      ++out.differing_tiles;
    }
  }
  // Either sign is enough: a median above 6, or a quarter of the tiles set, such as 25 of 100. The
  // early return leaves the levels and counts filled in but the regions empty.
  if (out.noise_level > DIFF_MAX_NOISE ||
      out.differing_tiles >= DIFF_THROUGHOUT_FRACTION * out.tiles) {
    out.differs_throughout = true;
    return out;
  }
  for (const TileGroup& g : group_tiles(set, cols, rows)) {
    // Counts the set tiles, not the area of the box: two tiles touching at a corner pass and give
    // a box of 2 x 2 tiles.
    if (g.count < DIFF_MIN_TILES) continue;
    // Only the far edges need clipping, since a partial last tile reaches past the picture: at
    // width 20, tile edge 32 becomes 20.
    out.regions.push_back({g.left * DIFF_TILE, g.top * DIFF_TILE,
                           std::min(w, g.right * DIFF_TILE), std::min(h, g.bottom * DIFF_TILE)});
  }
  return out;
}

void absolute_difference_in_place(RgbImage& file, const RgbImage& twin) {
  if (file.width != twin.width || file.height != twin.height) {
    // Afterwards both rasters have the same number of samples, which the single index in the loop
    // relies on.
    file = resize_lanczos(file, twin.width, twin.height);
  }
  // Plain pointers: byte stores through the vectors would make the compiler reload them.
  std::uint8_t* a = file.pixels.data();
  const std::uint8_t* b = twin.pixels.data();
  const std::size_t n = file.pixels.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Multiplied as int and clipped before narrowing: a difference of 3 shows as 12, one of 64
    // would be 256 and becomes 255 instead of wrapping to 0.
    const int v = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])) * DIFFERENCE_GAIN;
    a[i] = static_cast<std::uint8_t>(std::min(v, 255));
  }
}

RgbImage absolute_difference(const RgbImage& file, const RgbImage& twin) {
  // Works on a copy, so the caller's file keeps its pixels at the cost of a second raster.
  RgbImage out = file;
  absolute_difference_in_place(out, twin);
  return out;
}

int changed_block_count(const Json& integrity) {
  if (!integrity.is_object()) return 0;
  const Json* blocks = integrity.find("changed_blocks");
  if (blocks == nullptr || !blocks->is_array()) return 0;
  // Entries are counted without looking inside them, so the count can exceed the number of boxes
  // from changed_block_boxes, which skips malformed ones.
  return static_cast<int>(blocks->as_array().size());
}

bool is_different_picture(const Json& integrity, const DifferenceOutline* outline) {
  // The outline may be null; then, or when the sizes did not match, the block count alone decides.
  if (outline != nullptr && outline->compared && outline->differs_throughout) return true;
  constexpr int blocks_per_side = integrity::REFERENCE_SIZE / integrity::BLOCK_SIZE;
  constexpr int grid_blocks = blocks_per_side * blocks_per_side;
  return changed_block_count(integrity) >= DIFFERENT_PICTURE_FRACTION * grid_blocks;
}

std::vector<PixelBox> changed_block_boxes(const Json& integrity, int width, int height) {
  std::vector<PixelBox> boxes;
  if (!integrity.is_object() || width <= 0 || height <= 0) return boxes;
  const Json* blocks = integrity.find("changed_blocks");
  if (blocks == nullptr || !blocks->is_array()) return boxes;
  constexpr int grid = integrity::REFERENCE_SIZE;
  constexpr int side = integrity::BLOCK_SIZE;
  // Cell c covers pixels [c * size / 128, (c + 1) * size / 128): the cells tile the picture.
  const auto edge = [](int cell, int size) {
    return static_cast<int>(static_cast<long long>(cell) * size / grid);
  };
  for (const Json& entry : blocks->as_array()) {
    if (!entry.is_object()) continue;
    const Json* x = entry.find("x");
    const Json* y = entry.find("y");
    if (x == nullptr || y == nullptr || !x->is_int() || !y->is_int()) continue;
    const auto cx = x->as_int().to_int64();
    const auto cy = y->as_int().to_int64();
    // The corner is held to grid - side, so the far edge stays within the grid and the box within
    // the picture. The range is checked before narrowing to int, so a huge value cannot wrap into
    // a valid one.
    if (!cx || !cy || *cx < 0 || *cy < 0 || *cx > grid - side || *cy > grid - side) continue;
    const int bx = static_cast<int>(*cx);
    const int by = static_cast<int>(*cy);
    boxes.push_back({edge(bx, width), edge(by, height), edge(bx + side, width),
                     edge(by + side, height)});
  }
  return boxes;
}

std::vector<PixelBox> scale_boxes(const std::vector<PixelBox>& boxes, int from_width,
                                  int from_height, int to_width, int to_height) {
  std::vector<PixelBox> out;
  if (from_width <= 0 || from_height <= 0) return out;
  for (const PixelBox& b : boxes) {
    // Near edges round down and far edges round up, so a scaled box never loses part of its
    // region. From 2400 to 1200 pixels, 33..49 becomes 16..25. Truncation equals rounding down
    // only for coordinates that are not negative.
    const auto lo = [](int v, int to, int from) {
      return static_cast<int>(static_cast<long long>(v) * to / from);
    };
    const auto hi = [](int v, int to, int from) {
      return static_cast<int>((static_cast<long long>(v) * to + from - 1) / from);
    };
    out.push_back({lo(b.left, to_width, from_width), lo(b.top, to_height, from_height),
                   hi(b.right, to_width, from_width), hi(b.bottom, to_height, from_height)});
  }
  return out;
}

RgbImage tamper_map(const RgbImage& picture, const std::vector<PixelBox>& tinted,
                    const std::vector<PixelBox>& outlined, int line) {
  RgbImage out = picture;
  const int w = picture.width;
  const int h = picture.height;
  // Collecting the boxes in a mask first is what keeps overlapping boxes from being blended twice.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h, 0);
  for (const PixelBox& b : tinted) {
    for (int y = std::max(0, b.top); y < std::min(h, b.bottom); ++y) {
      for (int x = std::max(0, b.left); x < std::min(w, b.right); ++x) {
        mask[static_cast<std::size_t>(y) * w + x] = 1;
      }
    }
  }
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    for (int c = 0; c < 3; ++c) {
      const double v = (1.0 - TINT_OPACITY) * out.pixels[3 * i + c] + TINT_OPACITY * TINT_RGB[c];
      // A mix of two values in 0..255 stays in that range, so the cast cannot wrap: red 100 gives
      // 167.5 and is stored as 168.
      out.pixels[3 * i + c] = static_cast<std::uint8_t>(std::lround(v));
    }
  }
  const auto paint = [&](int x, int y) {
    // Needed for narrow frames: with a line thicker than the frame, the inner passes can step past
    // the opposite side and off the picture.
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    std::uint8_t* p = out.row(y) + 3 * x;
    p[0] = OUTLINE_RGB[0];
    p[1] = OUTLINE_RGB[1];
    p[2] = OUTLINE_RGB[2];
  };
  line = std::max(1, line);
  for (const PixelBox& b : outlined) {
    // Outside the box where the picture leaves room, so the region itself stays visible.
    const int left = std::max(0, b.left - line);
    const int top = std::max(0, b.top - line);
    const int right = std::min(w, b.right + line);
    const int bottom = std::min(h, b.bottom + line);
    // Each pass draws a one-pixel frame, one step further in than the last. Outlines come after
    // the tint and so lie on top of it.
    for (int t = 0; t < line; ++t) {
      for (int x = left; x < right; ++x) {
        paint(x, top + t);
        paint(x, bottom - 1 - t);
      }
      for (int y = top; y < bottom; ++y) {
        paint(left + t, y);
        paint(right - 1 - t, y);
      }
    }
  }
  return out;
}

RgbImage fit_for_display(const RgbImage& picture) {
  if (picture.width <= MAP_MAX_SIDE && picture.height <= MAP_MAX_SIDE) return picture;
  return fit_within(picture, MAP_MAX_SIDE, MAP_MAX_SIDE);
}

RgbImage evidence_picture(const RgbImage& file, const Json& integrity,
                          const DifferenceOutline& outline) {
  const RgbImage shown = fit_for_display(file);
  const std::vector<PixelBox> tinted = changed_block_boxes(integrity, shown.width, shown.height);
  std::vector<PixelBox> outlined;
  if (outline.compared && !outline.regions.empty()) {
    // The regions are in Twin pixels; using the file's size as their source is right because
    // compared is set only when both sizes match.
    outlined = scale_boxes(outline.regions, file.width, file.height, shown.width, shown.height);
  }
  // The line grows with the picture: 4 pixels at width 1200, and 2 for widths below 900.
  return tamper_map(shown, tinted, outlined, std::max(2, shown.width / 300));
}

}  // namespace lumitra::evidence

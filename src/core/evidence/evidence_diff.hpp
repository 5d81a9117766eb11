#pragma once
// Pictures that show the evidence of a verdict: the changed blocks of an integrity analysis
// tinted on the verified file, the absolute difference between the file and its Twin, and the
// regions where the file differs from the Twin, at full resolution, by more than re-encoding
// explains. Stateless; nothing here judges provenance, it only shows where pixels differ.

#include <cstdint>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/media/image.hpp"

namespace lumitra::evidence {

// Side of the square tiles the full-resolution comparison is judged in, in Twin pixels.
inline constexpr int DIFF_TILE = 16;
// A tile differs when its mean absolute difference (in levels) reaches the larger of these two: a
// fixed floor (a few levels of rounding and re-encoding loss) and a multiple of the median
// over all tiles (the picture's own re-encoding noise, so a harsher re-encoding raises the bar).
inline constexpr double DIFF_MIN_LEVEL = 8.0;
inline constexpr double DIFF_NOISE_FACTOR = 4.0;
// A median tile difference above this is more than any re-encoding leaves: the file is another
// picture (or the Twin under heavy changes everywhere), and nothing is outlined.
inline constexpr double DIFF_MAX_NOISE = 6.0;
// Pixels are compared by the mean colours of squares of this side: finer detail (chroma below
// half resolution, the highest luma frequencies) is what ordinary JPEG encoders drop first.
inline constexpr int COLOUR_BLOCK = 4;
// Lone differing tiles are not outlined: an edit must cover at least this many touching tiles.
inline constexpr int DIFF_MIN_TILES = 2;
// Above this fraction of differing tiles the file is another picture, not an edited Twin; no
// outline is drawn then either.
inline constexpr double DIFF_THROUGHOUT_FRACTION = 0.25;

// The longest side of the pictures made for the window and the evidence bundle.
inline constexpr int MAP_MAX_SIDE = 1200;
// Differences are brightened by this factor so that small ones can be seen.
inline constexpr int DIFFERENCE_GAIN = 4;

// The tint of changed blocks and the colour of outlines, RGB; the tint is laid over the
// picture with TINT_OPACITY.
inline constexpr std::uint8_t TINT_RGB[3] = {235, 40, 50};
inline constexpr double TINT_OPACITY = 0.5;
inline constexpr std::uint8_t OUTLINE_RGB[3] = {255, 221, 0};

struct DifferenceOutline {
  bool compared = false;            // false: the file is not the Twin's size
  bool differs_throughout = false;  // too much differs to outline anything
  double noise_level = 0.0;         // median tile difference, luma levels
  double threshold = 0.0;           // the tile difference that counts
  int tiles = 0;                    // tiles compared
  int differing_tiles = 0;          // tiles at or above the threshold
  std::vector<PixelBox> regions;    // in Twin pixels, top to bottom, then left to right
};

// Compares `file` with `twin` tile by tile: per pixel the larger of the luma difference and the
// mean difference of R, G and B, both of the mean colours of the pixel's `colour_block` square
// (1: the pixel's own, as the comparison once was; kept for comparing the two). Regions are
// the bounding boxes of groups of at least DIFF_MIN_TILES differing tiles that touch (sides or
// corners). A file of another size is not compared (`compared` false, no regions).
DifferenceOutline outline_differences(const RgbImage& file, const RgbImage& twin,
                                      int colour_block = COLOUR_BLOCK);

// Whether most of the picture differs: the integrity analysis found changed blocks in at least
// DIFFERENT_PICTURE_FRACTION of its grid, or the full-resolution comparison found differences
// throughout. Such a file is another picture, never "an edited copy".
inline constexpr double DIFFERENT_PICTURE_FRACTION = 0.5;
bool is_different_picture(const Json& integrity, const DifferenceOutline* outline);

// |file - twin| per sample, brightened by DIFFERENCE_GAIN and clipped, after scaling the file to
// the Twin's size (Lanczos) when the sizes differ. The result has the Twin's size.
RgbImage absolute_difference(const RgbImage& file, const RgbImage& twin);
// The same, made in the file's own raster (which a caller done with the file can spare: a
// 4096-pixel raster is 50 MB).
void absolute_difference_in_place(RgbImage& file, const RgbImage& twin);

// The pixel boxes of the "changed_blocks" of an integrity analysis on a picture of
// width x height: block cells of the 128 x 128 grid map to pixels in proportion. Entries
// without integer "x" and "y" inside the grid are left out; no analysis, no boxes.
std::vector<PixelBox> changed_block_boxes(const Json& integrity, int width, int height);

// The number of changed blocks an analysis names (0 when it names none).
int changed_block_count(const Json& integrity);

// `picture` with each box of `tinted` covered by TINT_RGB at TINT_OPACITY (a pixel in several
// boxes is tinted once) and each box of `outlined` drawn as a rectangle `line` pixels wide in
// OUTLINE_RGB, just outside the box where there is room.
RgbImage tamper_map(const RgbImage& picture, const std::vector<PixelBox>& tinted,
                    const std::vector<PixelBox>& outlined, int line);

// `boxes` of a picture of from_width x from_height mapped onto one of to_width x to_height,
// each grown to whole pixels.
std::vector<PixelBox> scale_boxes(const std::vector<PixelBox>& boxes, int from_width,
                                  int from_height, int to_width, int to_height);

// The picture shrunk to fit MAP_MAX_SIDE (never enlarged).
RgbImage fit_for_display(const RgbImage& picture);

// The tamper map as shown: `file` fitted for display, the analysis's changed blocks tinted, and
// the outline's regions (in the Twin's pixels, which are the file's when it has any) drawn.
RgbImage evidence_picture(const RgbImage& file, const Json& integrity,
                          const DifferenceOutline& outline);

}  // namespace lumitra::evidence

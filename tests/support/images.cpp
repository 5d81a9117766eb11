/*
 * Generates pictures and byte strings from a seed, using its own generator and pixel hash.
 * photo_like paints background and shapes on a float plane and turns it into bytes in a last pass
 * that adds noise; textured_photo then disturbs round patches of that result. The order of the
 * draws is part of the output: adding, dropping or moving one changes everything drawn after it
 * for the same seed. The remaining helpers fill flat or random images, rewrite a JPEG header and
 * save bytes to disk.
 */
#include "support/images.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace lumitra::test {

namespace {

// splitmix64: tiny, well mixed and identical everywhere (unlike std distributions).
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // is at least 0 and below 1.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
};

// Depends only on position and seed, not on earlier calls, so the noise stays the same in whatever
// order pixels are visited. The arithmetic is unsigned and wraps by design.
std::uint32_t pixel_hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ seed * 0xCB1AB31Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Rounds first and clamps after: 99.6 gives 100, -3.2 gives 0 and 260 gives 255.
std::uint8_t clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

RgbImage photo_like(int width, int height, std::uint64_t seed) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("photo_like: size must be positive");
  SplitMix rng{seed * 0x100000001B3ull + 12345};
  RgbImage img(width, height);
  // Floats keep fractions and values outside 0..255 through the blending, so rounding and clamping
  // happen once, at the end.
  std::vector<float> plane(static_cast<std::size_t>(width) * height * 3);

  // Background: a colour gradient per channel plus two slow waves.
  double base[3], gx[3], gy[3];
  for (int c = 0; c < 3; ++c) {
    base[c] = rng.range(40, 200);
    gx[c] = rng.range(-80, 80);
    gy[c] = rng.range(-80, 80);
  }
  struct Wave { double fx, fy, phase, amp[3]; } waves[2];
  for (auto& w : waves) {
    w.fx = rng.range(0.5, 3.0) * 2 * M_PI;
    w.fy = rng.range(0.5, 3.0) * 2 * M_PI;
    w.phase = rng.range(0, 2 * M_PI);
    for (double& a : w.amp) a = rng.range(-35, 35);
  }
  // Separable tables keep big images cheap: sin(a + b) = sin a cos b + cos a sin b.
  std::vector<double> wave_x[2][2], wave_y[2][2];
  // Index t pairs the two halves of the identity: sin a goes with cos b, and cos a with sin b. The
  // phase belongs to a alone, or it would count twice. A 1000 x 1000 image needs 4,000 sine and
  // cosine calls per wave rather than one for each of a million pixels.
  for (int k = 0; k < 2; ++k) {
    for (int t = 0; t < 2; ++t) {
      wave_x[k][t].resize(width);
      wave_y[k][t].resize(height);
    }
    for (int x = 0; x < width; ++x) {
      const double a = waves[k].fx * x / width + waves[k].phase;
      wave_x[k][0][x] = std::sin(a);
      wave_x[k][1][x] = std::cos(a);
    }
    for (int y = 0; y < height; ++y) {
      const double b = waves[k].fy * y / height;
      wave_y[k][0][y] = std::cos(b);
      wave_y[k][1][y] = std::sin(b);
    }
  }
  for (int y = 0; y < height; ++y) {
    const double fy = static_cast<double>(y) / height;
    float* row = plane.data() + static_cast<std::size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      const double s0 = wave_x[0][0][x] * wave_y[0][0][y] + wave_x[0][1][x] * wave_y[0][1][y];
      const double s1 = wave_x[1][0][x] * wave_y[1][0][y] + wave_x[1][1][x] * wave_y[1][1][y];
      for (int c = 0; c < 3; ++c) {
        row[3 * x + c] = static_cast<float>(base[c] + gx[c] * fx + gy[c] * fy +
                                            waves[0].amp[c] * s0 + waves[1].amp[c] * s1);
      }
    }
  }

  // Shapes: ellipses and rectangles blended over the background with a soft edge.
  const int shapes = 10 + static_cast<int>(rng.next() % 6);
  // 10 to 15 shapes, later ones painted over earlier ones. Each takes nine draws whatever its kind
  // or size, so the sequence does not depend on the image's dimensions.
  for (int s = 0; s < shapes; ++s) {
    const bool ellipse = rng.next() % 2 == 0;
    const double cx = rng.range(0.05, 0.95) * width;
    const double cy = rng.range(0.05, 0.95) * height;
    // The added half pixel keeps both radii above zero in tiny images; the ellipse branch divides
    // by them.
    const double rx = rng.range(0.04, 0.22) * width + 0.5;
    const double ry = rng.range(0.04, 0.22) * height + 0.5;
    // A braced list is evaluated left to right, so the three draws have a fixed order; function
    // arguments would not guarantee that.
    const double colour[3] = {rng.range(0, 255), rng.range(0, 255), rng.range(0, 255)};
    const double opacity = rng.range(0.6, 0.95);
    // The edge is 0.4% of the longer side and at least one pixel: 4 pixels at 1000, 1 pixel at
    // 100.
    const double soft = std::max(1.0, 0.004 * std::max(width, height));
    const int x0 = std::max(0, static_cast<int>(cx - rx - soft));
    const int x1 = std::min(width - 1, static_cast<int>(cx + rx + soft));
    const int y0 = std::max(0, static_cast<int>(cy - ry - soft));
    const int y1 = std::min(height - 1, static_cast<int>(cy + ry + soft));
    for (int y = y0; y <= y1; ++y) {
      float* row = plane.data() + static_cast<std::size_t>(y) * width * 3;
      for (int x = x0; x <= x1; ++x) {
        double inside;  // signed distance-like measure in pixels, positive inside
        if (ellipse) {
          const double dx = (x + 0.5 - cx) / rx;
          const double dy = (y + 0.5 - cy) / ry;
          // The root is 1 on the outline, so this is 0 there and min(rx, ry) at the centre.
          inside = (1.0 - std::sqrt(dx * dx + dy * dy)) * std::min(rx, ry);
        } else {
          inside = std::min(rx - std::abs(x + 0.5 - cx), ry - std::abs(y + 0.5 - cy));
        }
        // Opacity ramps across the outline: half at inside = 0, full from soft / 2 inwards, none
        // from soft / 2 outwards. With soft = 4, inside = 1 gives 0.75 of the opacity.
        const double a = opacity * std::clamp(inside / soft + 0.5, 0.0, 1.0);
        if (a <= 0) continue;
        for (int c = 0; c < 3; ++c) row[3 * x + c] += static_cast<float>(a * (colour[c] - row[3 * x + c]));
      }
    }
  }

  // Folds the upper half of the seed into the lower, so seeds that differ only in their high bits
  // still get different noise.
  const auto noise_seed = static_cast<std::uint32_t>(seed ^ (seed >> 32));
  for (int y = 0; y < height; ++y) {
    const float* src = plane.data() + static_cast<std::size_t>(y) * width * 3;
    std::uint8_t* dst = img.row(y);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t h = pixel_hash(x, y, noise_seed);
      for (int c = 0; c < 3; ++c) {
        // Each channel reads its own byte of the hash: a byte of 200 leaves 2 after % 9, which
        // gives -2.
        const int n = static_cast<int>((h >> (8 * c)) & 0xFF) % 9 - 4;  // mild: -4..4
        dst[3 * x + c] = clamp_byte(src[3 * x + c] + n);
      }
    }
  }
  return img;
}

RgbImage textured_photo(int width, int height, std::uint64_t seed) {
  RgbImage img = photo_like(width, height, seed);
  // Other constants than in photo_like start a separate sequence, so the patches do not replay the
  // draws that placed the shapes.
  SplitMix rng{seed * 0x9E3779B97F4A7C15ull + 777};
  // The cast drops the fraction, giving 3 to 6 patches.
  const int patches = 3 + static_cast<int>(rng.range(0, 4));
  const int side = std::min(width, height);
  for (int p = 0; p < patches; ++p) {
    const double cx = rng.range(0, width);
    const double cy = rng.range(0, height);
    const double radius = rng.range(0.08, 0.3) * side;
    const double strength = rng.range(20, 70);
    const int x0 = std::max(0, static_cast<int>(cx - radius));
    const int x1 = std::min(width, static_cast<int>(cx + radius) + 1);
    const int y0 = std::max(0, static_cast<int>(cy - radius));
    const int y1 = std::min(height, static_cast<int>(cy + radius) + 1);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // Pixels outside the circle use up no draws, so a patch's size and clipping affect what
        // later patches draw. Where patches overlap, the second disturbs the result of the first.
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
        std::uint8_t* px = img.row(y) + 3 * x;
        for (int c = 0; c < 3; ++c) {
          const double v = px[c] + rng.range(-strength, strength);
          px[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
      }
    }
  }
  return img;
}

RgbImage uniform_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img(width, height);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

Bytes random_bytes(std::size_t count, std::uint64_t seed) {
  SplitMix rng{seed};
  Bytes out(count);
  // Each draw supplies eight bytes, lowest first by shifting, so the host's byte order does not
  // matter. A count of 10 takes two draws and uses two bytes of the second.
  for (std::size_t i = 0; i < count; i += 8) {
    const std::uint64_t v = rng.next();
    for (std::size_t k = 0; k < 8 && i + k < count; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

RgbImage noise_image(int width, int height, std::uint64_t seed) {
  RgbImage img(width, height);
  img.pixels = random_bytes(img.pixels.size(), seed);
  return img;
}

Bytes jpeg_claiming(const RgbImage& image, std::uint16_t width, std::uint16_t height) {
  Bytes jpg = encode_jpeg(image, 90);
  // Starts after the two-byte SOI marker, and the bound keeps the last write, at i + 8, inside the
  // data. Sizes are stored high byte first: a width of 640 becomes 0x02, 0x80.
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      jpg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpg[i + 6] = static_cast<std::uint8_t>(height);
      jpg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpg[i + 8] = static_cast<std::uint8_t>(width);
      return jpg;
    }
  }
  throw std::runtime_error("encode_jpeg wrote no SOF0 marker");
}

void write_bytes(const std::filesystem::path& path, ByteView data) {
  // A failed open is not tested on its own: it leaves the stream in a failed state, so the check
  // after the write throws for it too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace lumitra::test

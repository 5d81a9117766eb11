#include "core/media/resample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>
#include <utility>
#include <vector>

#include "core/foundation/task_runner.hpp"
#include "core/media/resample_kernels.hpp"

namespace lumitra {

namespace rk = resample_kernels;

// ---- Portable inner loops ----------------------------------------------------------------------
//
// Sums are taken modulo 2^32 in unsigned arithmetic: the exact sum always fits in 32 bits (the
// weights' absolute values add up to well under 2 in fixed point), so the wrapped sum is exact.

namespace resample_kernels {

namespace {

void horizontal_gray(const std::uint8_t* in, std::size_t in_stride, int rows, const Taps& taps,
                     int x0, int x1, std::uint8_t* out, std::size_t out_stride) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = in + r * in_stride;
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t* p = row + taps.first[x];
      const std::int32_t* w = taps.w + taps.offset[x];
      std::uint32_t sum = 0;
      for (int k = 0; k < taps.count[x]; ++k) sum += p[k] * static_cast<std::uint32_t>(w[k]);
      out[r * out_stride + x] = to_byte(sum);
    }
  }
}

void horizontal_rgb(const std::uint8_t* in, std::size_t in_stride, int rows, const Taps& taps,
                    int x0, int x1, std::uint8_t* out, std::size_t out_stride) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = in + r * in_stride;
    std::uint8_t* dst = out + r * out_stride;
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(taps.first[x]) * 3;
      const std::int32_t* w = taps.w + taps.offset[x];
      std::uint32_t red = 0;
      std::uint32_t green = 0;
      std::uint32_t blue = 0;
      for (int k = 0; k < taps.count[x]; ++k) {
        const auto wk = static_cast<std::uint32_t>(w[k]);
        red += p[3 * k] * wk;
        green += p[3 * k + 1] * wk;
        blue += p[3 * k + 2] * wk;
      }
      dst[3 * x] = to_byte(red);
      dst[3 * x + 1] = to_byte(green);
      dst[3 * x + 2] = to_byte(blue);
    }
  }
}

void vertical(const std::uint8_t* rows, std::size_t stride, int n, const std::int32_t* w,
              const std::int16_t*, const std::int16_t*, bool, std::size_t len, std::uint8_t* out) {
  // Column blocks keep the partial sums in the cache; rows are walked tap by tap.
  constexpr std::size_t kBlock = 256;
  std::uint32_t sums[kBlock];
  for (std::size_t start = 0; start < len; start += kBlock) {
    const std::size_t end = std::min(len, start + kBlock);
    std::fill(sums, sums + (end - start), 0u);
    for (int k = 0; k < n; ++k) {
      const std::uint8_t* row = rows + static_cast<std::size_t>(k) * stride;
      const auto wk = static_cast<std::uint32_t>(w[k]);
      for (std::size_t i = start; i < end; ++i) sums[i - start] += row[i] * wk;
    }
    for (std::size_t i = start; i < end; ++i) out[i] = to_byte(sums[i - start]);
  }
}

void luma(const std::uint8_t* rgb, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = luma_of(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
}

}  // namespace

const Kernels& portable_kernels() {
  static const Kernels kernels{horizontal_gray, horizontal_rgb, vertical, luma};
  return kernels;
}

}  // namespace resample_kernels

namespace {

// ---- Kernel choice -----------------------------------------------------------------------------

std::atomic<bool> g_simd_enabled{true};
std::atomic<int> g_thread_limit{0};

const rk::Kernels& kernels() {
  static const rk::Kernels* const avx2 = rk::avx2_kernels();
  if (avx2 && g_simd_enabled.load(std::memory_order_relaxed)) return *avx2;
  return rk::portable_kernels();
}

// ---- Filters -----------------------------------------------------------------------------------

// `kernel` is the exact definition; `fast` the same function computed faster to within a few
// units in the last place (or the kernel itself when it is cheap), used where its results
// are shown to round to the same fixed-point weights (AxisTaps).
struct Filter {
  double (*kernel)(double);
  double (*fast)(double);
  double support;
};

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return -3.0 <= x && x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// sin(y) for |y| up to a few hundred, within a few units in the last place of 1: y is
// reduced by the nearest multiple k of pi/2 (pi/2 split in two so that k times the first
// part is exact), then the Taylor series of sine or cosine, which for |r| <= pi/4 are exact
// to well below a unit in the last place by the terms kept.
double fast_sin(double y) {
  constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
  constexpr double kHalfPiHigh = 0x1.921fb544p+0;        // pi/2 to 33 bits
  constexpr double kHalfPiLow = 0x1.0b4611a626331p-34;   // pi/2 - kHalfPiHigh
  const double t = y * kTwoOverPi;
  const auto n = static_cast<long long>(t < 0.0 ? t - 0.5 : t + 0.5);
  const auto k = static_cast<double>(n);
  const double r = (y - k * kHalfPiHigh) - k * kHalfPiLow;
  const double r2 = r * r;
  const double sin_r =
      r + r * r2 *
              (-1.0 / 6 +
               r2 * (1.0 / 120 +
                     r2 * (-1.0 / 5040 +
                           r2 * (1.0 / 362880 +
                                 r2 * (-1.0 / 39916800 +
                                       r2 * (1.0 / 6227020800 +
                                             r2 * (-1.0 / 1307674368000 +
                                                   r2 * (1.0 / 355687428096000))))))));
  const double cos_r =
      1.0 + r2 * (-1.0 / 2 +
                  r2 * (1.0 / 24 +
                        r2 * (-1.0 / 720 +
                              r2 * (1.0 / 40320 +
                                    r2 * (-1.0 / 3628800 +
                                          r2 * (1.0 / 479001600 +
                                                r2 * (-1.0 / 87178291200 +
                                                      r2 * (1.0 / 20922789888000))))))));
  switch (n & 3) {
    case 0: return sin_r;
    case 1: return cos_r;
    case 2: return -sin_r;
    default: return -cos_r;
  }
}

// sinc(x) sinc(x / 3) with one division.
double fast_lanczos3(double x) {
  if (!(-3.0 <= x && x < 3.0)) return 0.0;
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  const double b = a * (1.0 / 3);
  return fast_sin(a) * fast_sin(b) / (a * b);
}

double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

Filter filter_of(ResampleFilter filter) {
  return filter == ResampleFilter::bicubic ? Filter{bicubic, bicubic, 2.0}
                                           : Filter{lanczos3, fast_lanczos3, 3.0};
}

// ---- Taps of one axis ----------------------------------------------------------------------------

std::size_t padded(int count) {
  return (static_cast<std::size_t>(count) + rk::kTapBlock - 1) / rk::kTapBlock * rk::kTapBlock;
}

// Above this many taps on one axis (about 6 per input sample when shrinking, so an axis of
// some 700,000 pixels) no weight table is kept: only slivers get there, and their tables would
// take hundreds of megabytes. Their weights are computed when needed, in two passes (the
// normalising sum first), so memory stays small.
constexpr std::size_t kMaxTableTaps = std::size_t{1} << 22;

class AxisTaps {
 public:
  AxisTaps(int in_size, int out_size, const Filter& filter, bool fast = true) : filter_(filter) {
    scale_ = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale_, 1.0);
    support_ = filter.support * filter_scale;
    inverse_ = 1.0 / filter_scale;
    first_.resize(out_size);
    count_.resize(out_size);
    offset_.resize(out_size);
    std::size_t total = 0;
    for (int i = 0; i < out_size; ++i) {
      // Truncated toward zero, then clipped to the axis (clipped first here, which gives the
      // same and keeps the conversion in range).
      const double centre = (i + 0.5) * scale_;
      const int lo = static_cast<int>(std::max(centre - support_ + 0.5, 0.0));
      const int hi = static_cast<int>(std::min(centre + support_ + 0.5, static_cast<double>(in_size)));
      first_[i] = lo;
      count_[i] = hi - lo;
      offset_[i] = total;
      total += padded(count_[i]);
      max_count_ = std::max(max_count_, count_[i]);
      read_extent_ = std::max(read_extent_, lo + padded(count_[i]));
    }
    if (total > kMaxTableTaps) return;
    w_.assign(total, 0);
    std::vector<double> values(static_cast<std::size_t>(max_count_));
    for (int i = 0; i < out_size; ++i) {
      if (!fast || !weigh_fast(i, values, w_.data() + offset_[i])) {
        double sum = 0.0;
        for (int k = 0; k < count_[i]; ++k) sum += values[k] = value(i, k);
        for (int k = 0; k < count_[i]; ++k) w_[offset_[i] + k] = fixed(values[k], sum);
      }
    }
    // w = hi * 2^15 + lo with lo in 16 bits: the weight itself when every weight fits (hi = 0),
    // else its low 15 bits (so that lo >= 0) and the rest in hi.
    narrow_ = std::all_of(w_.begin(), w_.end(),
                          [](std::int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; });
    lo_.resize(total);
    hi_.resize(total);
    for (std::size_t k = 0; k < total; ++k) {
      lo_[k] = static_cast<std::int16_t>(narrow_ ? w_[k] : w_[k] & 0x7FFF);
      hi_[k] = static_cast<std::int16_t>(narrow_ ? 0 : w_[k] >> 15);
    }
  }

  int out_size() const { return static_cast<int>(first_.size()); }
  int first(int i) const { return first_[i]; }
  int count(int i) const { return count_[i]; }
  int end(int i) const { return first_[i] + count_[i]; }
  int max_count() const { return max_count_; }
  // Inputs a row kernel may read from the start of the row, weights' padding included.
  std::size_t read_extent() const { return read_extent_; }

  bool has_table() const { return !w_.empty(); }
  std::size_t table_taps() const { return w_.size(); }
  rk::Taps taps() const {
    return {first_.data(), count_.data(), offset_.data(), w_.data(), lo_.data(), hi_.data(), narrow_};
  }
  const std::int32_t* w(int i) const { return w_.data() + offset_[i]; }
  const std::int16_t* lo(int i) const { return lo_.data() + offset_[i]; }
  const std::int16_t* hi(int i) const { return hi_.data() + offset_[i]; }
  bool narrow() const { return narrow_; }

  // The normalising sum of output i: its kernel values in double, added in tap order.
  double sum(int i) const {
    double total = 0.0;
    for (int k = 0; k < count_[i]; ++k) total += value(i, k);
    return total;
  }

  // Fixed-point weights of taps k0..k1-1 of output i: each kernel value divided by the sum,
  // scaled by 2^22 and rounded half away from zero by adding or subtracting one half and
  // truncating. Every bit of the result depends on doing exactly this.
  void weights(int i, double total, int k0, int k1, std::int32_t* out) const {
    for (int k = k0; k < k1; ++k) out[k - k0] = fixed(value(i, k), total);
  }

 private:
  static std::int32_t fixed(double v, double total) {
    constexpr double kOne = 1 << rk::kPrecisionBits;
    if (total != 0.0) v /= total;
    return static_cast<std::int32_t>(v < 0.0 ? -0.5 + v * kOne : 0.5 + v * kOne);
  }

  double value(int i, int k) const {
    const double centre = (i + 0.5) * scale_;
    return filter_.kernel((k + first_[i] - centre + 0.5) * inverse_);
  }

  // The weights of output i from the fast kernel, when they are certainly those of the exact
  // one. The fast values differ from the exact ones by a few units in the last place, their
  // sum by at most the count times that and its rounding errors, and the scaling here rounds
  // differently by a unit or two: in fixed-point units the weights move by less than 1e-7
  // (about 2^22 times the count times 2^-52 relative to the sum, for a sum of at least a
  // quarter of the filter scale). So when no weight lies within 1e-6 of a rounding boundary
  // (x.5), both round alike. Otherwise: false, and the caller uses the exact kernel.
  bool weigh_fast(int i, std::vector<double>& values, std::int32_t* out) const {
    const double centre = (i + 0.5) * scale_;
    const int n = count_[i];
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      sum += values[k] = filter_.fast((k + first_[i] - centre + 0.5) * inverse_);
    }
    if (filter_.fast == filter_.kernel) {
      for (int k = 0; k < n; ++k) out[k] = fixed(values[k], sum);
      return true;
    }
    if (!(sum >= 0.25 * std::max(scale_, 1.0))) return false;
    constexpr double kOne = 1 << rk::kPrecisionBits;
    constexpr double kMargin = 1e-6;
    const double scale = kOne / sum;
    for (int k = 0; k < n; ++k) {
      const double x = values[k] * scale;
      const double a = std::abs(x);
      if (std::abs(a - static_cast<double>(static_cast<long long>(a)) - 0.5) < kMargin) return false;
      out[k] = static_cast<std::int32_t>(x < 0.0 ? x - 0.5 : x + 0.5);
    }
    return true;
  }

  Filter filter_;
  double scale_ = 1.0;
  double support_ = 0.0;
  double inverse_ = 1.0;
  std::vector<int> first_;
  std::vector<int> count_;
  std::vector<std::size_t> offset_;
  std::vector<std::int32_t> w_;
  std::vector<std::int16_t> lo_;
  std::vector<std::int16_t> hi_;
  int max_count_ = 0;
  std::size_t read_extent_ = 0;
  bool narrow_ = false;
};

// ---- Work sharing -------------------------------------------------------------------------------

// Below this many multiply-adds a second thread costs more than it saves.
constexpr double kWorkPerThread = 1.5e6;
// Beyond this many parts one call gains little: the passes are bound by memory.
constexpr int kMostParts = 4;

// How many parts the work is cut into; each part is the same whatever thread runs it, so the
// result never depends on this.
int parts_for(double work, int limit) {
  static const int cores = static_cast<int>(std::min<unsigned>(machine_threads(), kMostParts));
  const int wanted = static_cast<int>(work / kWorkPerThread);
  const int allowed = g_thread_limit.load(std::memory_order_relaxed);
  return std::clamp(std::min({wanted, cores, allowed > 0 ? allowed : cores}), 1,
                    std::max(limit, 1));
}

// Runs part(0) ... part(parts - 1) on the caller's thread and as many borrowed ones as are
// free. The first failure in part order is rethrown.
template <typename Part>
void run_parts(int parts, const Part& part) {
  if (parts <= 1) {
    part(0);
    return;
  }
  for_each_index_in_order(static_cast<std::size_t>(parts), static_cast<unsigned>(parts),
                          [&](std::size_t p, unsigned) { part(static_cast<int>(p)); });
}

// Range p of [begin, end) cut into `parts` nearly equal consecutive ranges.
std::pair<int, int> share(int begin, int end, int parts, int p) {
  const long long n = end - begin;
  return {begin + static_cast<int>(n * p / parts), begin + static_cast<int>(n * (p + 1) / parts)};
}

// ---- The two passes -------------------------------------------------------------------------------

// Above this many bytes the horizontal pass's result is not kept whole: each part keeps only
// the rows that its current output row needs.
constexpr std::size_t kWholeMidBytes = std::size_t{16} << 20;

// Taps per chunk when weights are computed on the fly.
constexpr int kChunkTaps = 4096;

class Resampler {
 public:
  Resampler(const RasterView& source, const PixelBox& box, int width, int height,
            ResampleFilter filter)
      : src_(source), box_(box), out_w_(width), out_h_(height), bands_(source.bands),
        kernels_(kernels()) {
    const Filter f = filter_of(filter);
    if (width != box.width()) horizontal_.emplace_back(box.width(), width, f);
    if (height != box.height()) vertical_.emplace_back(box.height(), height, f);
    src_end_ = src_.pixels + static_cast<std::size_t>(src_.width) * src_.height * bands_;
    src_stride_ = static_cast<std::size_t>(src_.width) * bands_;
    out_row_ = static_cast<std::size_t>(out_w_) * bands_;
  }

  std::vector<std::uint8_t> run() const {
    std::vector<std::uint8_t> out(out_row_ * out_h_);
    const AxisTaps* h = horizontal_.empty() ? nullptr : &horizontal_.front();
    const AxisTaps* v = vertical_.empty() ? nullptr : &vertical_.front();
    if (!v) {
      if (h) {
        horizontal_rows(*h, 0, out_h_, out.data());
      } else {
        for (int y = 0; y < out_h_; ++y) {
          std::memcpy(out.data() + y * out_row_, source_row(y), out_row_);
        }
      }
      return out;
    }
    if (!v->has_table()) {
      long_vertical(h, *v, out.data());
      return out;
    }
    // The input rows that the vertical pass reads.
    const int r0 = v->first(0);
    const int r1 = v->end(out_h_ - 1);
    if (!h) {
      vertical_rows(*v, source_row(r0), src_stride_, r0, out.data());
      return out;
    }
    const std::size_t mid_bytes = out_row_ * static_cast<std::size_t>(r1 - r0);
    if (mid_bytes <= kWholeMidBytes || !h->has_table()) {
      std::vector<std::uint8_t> mid(mid_bytes);
      horizontal_rows(*h, r0, r1, mid.data());
      vertical_rows(*v, mid.data(), out_row_, r0, out.data());
      return out;
    }
    ringed(*h, *v, out.data());
    return out;
  }

 private:
  const std::uint8_t* source_row(int r) const {
    return src_.pixels + static_cast<std::size_t>(box_.top + r) * src_stride_ +
           static_cast<std::size_t>(box_.left) * bands_;
  }

  // Source rows r0..r1-1 through the horizontal pass into rows of `out`, out_row_ bytes
  // apart. The kernels read up to the weights' padding past each window; rows that close to
  // the end of the raster are first copied with zeros after them.
  void horizontal_block(const AxisTaps& h, int r0, int r1, std::uint8_t* out,
                        std::vector<std::uint8_t>& copy) const {
    const auto kernel = bands_ == 1 ? kernels_.horizontal_gray : kernels_.horizontal_rgb;
    const rk::Taps taps = h.taps();
    const std::size_t extent = h.read_extent() * bands_ + (bands_ == 3 ? 4 : 0);
    for (int r = r0; r < r1;) {
      const int rows = std::min(rk::kRowsPerCall, r1 - r);
      const std::uint8_t* first = source_row(r);
      std::uint8_t* dst = out + (r - r0) * out_row_;
      if (static_cast<std::size_t>(src_end_ - source_row(r + rows - 1)) >= extent) {
        kernel(first, src_stride_, rows, taps, 0, out_w_, dst, out_row_);
        r += rows;
        continue;
      }
      copy.assign(std::max(extent, static_cast<std::size_t>(box_.width()) * bands_), 0);
      std::memcpy(copy.data(), first, static_cast<std::size_t>(box_.width()) * bands_);
      kernel(copy.data(), 0, 1, taps, 0, out_w_, dst, out_row_);
      ++r;
    }
  }

  // Source rows r0..r1-1 through the horizontal pass into consecutive rows of `out`.
  void horizontal_rows(const AxisTaps& h, int r0, int r1, std::uint8_t* out) const {
    if (!h.has_table()) {
      long_horizontal(h, r0, r1, out);
      return;
    }
    const int parts = parts_for(static_cast<double>(r1 - r0) * h.table_taps() * bands_, r1 - r0);
    run_parts(parts, [&](int p) {
      const auto [a, b] = share(r0, r1, parts, p);
      std::vector<std::uint8_t> copy;
      horizontal_block(h, a, b, out + (a - r0) * out_row_, copy);
    });
  }

  void vertical_row(const AxisTaps& v, int y, const std::uint8_t* rows, std::size_t stride,
                    std::uint8_t* out) const {
    kernels_.vertical(rows, stride, v.count(y), v.w(y), v.lo(y), v.hi(y), v.narrow(), out_row_,
                      out + y * out_row_);
  }

  // Every output row from the intermediate rows r0, r0 + 1, ... found at `rows` + (r - r0) *
  // stride.
  void vertical_rows(const AxisTaps& v, const std::uint8_t* rows, std::size_t stride, int r0,
                     std::uint8_t* out) const {
    const int parts = parts_for(static_cast<double>(v.table_taps()) * out_row_, out_h_);
    run_parts(parts, [&](int p) {
      const auto [a, b] = share(0, out_h_, parts, p);
      for (int y = a; y < b; ++y) {
        vertical_row(v, y, rows + (v.first(y) - r0) * stride, stride, out);
      }
    });
  }

  // Both axes filtered and the intermediate too large to keep whole: each part walks its
  // output rows keeping the intermediate rows they need in a buffer of twice the largest
  // window, moving the live rows to its front when the next window would not fit.
  void ringed(const AxisTaps& h, const AxisTaps& v, std::uint8_t* out) const {
    const double work =
        (static_cast<double>(v.end(out_h_ - 1) - v.first(0)) * h.table_taps() +
         static_cast<double>(v.table_taps()) * out_w_) * bands_;
    const int parts = parts_for(work, out_h_);
    run_parts(parts, [&](int p) {
      const auto [a, b] = share(0, out_h_, parts, p);
      if (a == b) return;
      ringed_rows(h, v, a, b, out, [](int) {});
    });
  }

  // Output rows a ... b - 1 of the ringed walk; before_block(end) runs before the horizontal
  // pass makes the intermediate rows up to `end`.
  template <typename BeforeBlock>
  void ringed_rows(const AxisTaps& h, const AxisTaps& v, int a, int b, std::uint8_t* out,
                   BeforeBlock before_block) const {
    int capacity = 0;
    for (int y = a; y < b; ++y) capacity = std::max(capacity, v.count(y));
    capacity *= 2;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity) * out_row_);
    std::vector<std::uint8_t> copy;
    int low = v.first(a);  // the row at the front of the buffer
    int high = low;        // one past the last row in it
    for (int y = a; y < b; ++y) {
      const int first = v.first(y);
      const int end = v.end(y);
      if (first >= high) {
        low = high = first;
      } else if (end - low > capacity) {
        std::memmove(buffer.data(), buffer.data() + (first - low) * out_row_,
                     (high - first) * out_row_);
        low = first;
      }
      if (high < end) {
        before_block(end);
        horizontal_block(h, high, end, buffer.data() + (high - low) * out_row_, copy);
        high = end;
      }
      vertical_row(v, y, buffer.data() + (first - low) * out_row_, out_row_, out);
    }
  }

  // A horizontal axis without a weight table (a very long row, so few rows): output by
  // output, its weights in chunks, applied to every row.
  void long_horizontal(const AxisTaps& h, int r0, int r1, std::uint8_t* out) const {
    const int rows = r1 - r0;
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(rows) * bands_);
    std::vector<std::int32_t> w(kChunkTaps);
    for (int x = 0; x < out_w_; ++x) {
      const double total = h.sum(x);
      std::fill(sums.begin(), sums.end(), 0u);
      for (int k0 = 0; k0 < h.count(x); k0 += kChunkTaps) {
        const int k1 = std::min(h.count(x), k0 + kChunkTaps);
        h.weights(x, total, k0, k1, w.data());
        for (int r = 0; r < rows; ++r) {
          const std::uint8_t* p =
              source_row(r0 + r) + static_cast<std::size_t>(h.first(x) + k0) * bands_;
          std::uint32_t* s = sums.data() + static_cast<std::size_t>(r) * bands_;
          for (int k = 0; k < k1 - k0; ++k) {
            for (int c = 0; c < bands_; ++c) {
              s[c] += p[k * bands_ + c] * static_cast<std::uint32_t>(w[k]);
            }
          }
        }
      }
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < bands_; ++c) {
          out[r * out_row_ + static_cast<std::size_t>(x) * bands_ + c] =
              rk::to_byte(sums[static_cast<std::size_t>(r) * bands_ + c]);
        }
      }
    }
  }

  // A vertical axis without a weight table (a very tall raster): each intermediate row is
  // made once and added, weighted, into the output rows whose windows hold it; an output row
  // is finished when its window ends. Windows start and end in output order.
  void long_vertical(const AxisTaps* h, const AxisTaps& v, std::uint8_t* out) const {
    std::vector<double> totals(static_cast<std::size_t>(out_h_));
    for (int y = 0; y < out_h_; ++y) totals[y] = v.sum(y);
    std::vector<std::vector<std::uint32_t>> sums(static_cast<std::size_t>(out_h_));
    std::vector<std::uint8_t> mid(h ? out_row_ : 0);
    std::vector<std::uint8_t> copy;
    int open = 0;  // output rows [done, open) have started
    int done = 0;
    for (int r = v.first(0); r < v.end(out_h_ - 1); ++r) {
      const std::uint8_t* row = source_row(r);
      if (h) {
        if (h->has_table()) {
          horizontal_block(*h, r, r + 1, mid.data(), copy);
        } else {
          long_horizontal(*h, r, r + 1, mid.data());
        }
        row = mid.data();
      }
      for (; open < out_h_ && v.first(open) <= r; ++open) sums[open].assign(out_row_, 0u);
      for (int y = done; y < open; ++y) {
        if (r >= v.end(y)) continue;
        std::int32_t w = 0;
        v.weights(y, totals[y], r - v.first(y), r - v.first(y) + 1, &w);
        std::uint32_t* s = sums[y].data();
        for (std::size_t i = 0; i < out_row_; ++i) s[i] += row[i] * static_cast<std::uint32_t>(w);
      }
      for (; done < open && v.end(done) <= r + 1; ++done) {
        for (std::size_t i = 0; i < out_row_; ++i) out[done * out_row_ + i] = rk::to_byte(sums[done][i]);
        std::vector<std::uint32_t>().swap(sums[done]);
      }
    }
  }

 public:
  // The ringed walk on one thread, waiting for source rows before the horizontal pass reads
  // them. The kernels may read a little past a window's last row, so the row after it is
  // waited for too.
  std::vector<std::uint8_t> run_arriving(const std::function<void(int)>& wait_for_rows) const {
    const AxisTaps* h = horizontal_.empty() ? nullptr : &horizontal_.front();
    const AxisTaps* v = vertical_.empty() ? nullptr : &vertical_.front();
    if (!h || !v || !h->has_table() || !v->has_table()) {
      wait_for_rows(src_.height);
      return run();
    }
    std::vector<std::uint8_t> out(out_row_ * out_h_);
    ringed_rows(*h, *v, 0, out_h_, out.data(), [&](int end) {
      wait_for_rows(std::min(box_.top + end + 1, src_.height));
    });
    return out;
  }

 private:
  RasterView src_;
  PixelBox box_;
  int out_w_;
  int out_h_;
  int bands_;
  const rk::Kernels& kernels_;
  std::vector<AxisTaps> horizontal_;  // empty when the width is kept
  std::vector<AxisTaps> vertical_;    // empty when the height is kept
  const std::uint8_t* src_end_ = nullptr;
  std::size_t src_stride_ = 0;
  std::size_t out_row_ = 0;
};

}  // namespace

std::vector<std::uint8_t> resample(const RasterView& source, const PixelBox& box, int width,
                                   int height, ResampleFilter filter) {
  return Resampler(source, box, width, height, filter).run();
}

std::vector<std::uint8_t> resample_arriving(const RasterView& source, int width, int height,
                                            ResampleFilter filter,
                                            const std::function<void(int)>& wait_for_rows) {
  return Resampler(source, PixelBox{0, 0, source.width, source.height}, width, height, filter)
      .run_arriving(wait_for_rows);
}

void rgb_to_luma(const std::uint8_t* rgb, std::uint8_t* luma, std::size_t count) {
  const rk::Kernels& k = kernels();
  // Memory-bound: a second core helps on large images only.
  const double work = static_cast<double>(count) * 2;
  const int parts = parts_for(work, static_cast<int>(std::min<std::size_t>(count, 1u << 20)));
  run_parts(parts, [&](int p) {
    const std::size_t a = count * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts);
    const std::size_t b = count * static_cast<std::size_t>(p + 1) / static_cast<std::size_t>(parts);
    k.luma(rgb + 3 * a, luma + a, b - a);
  });
}

namespace detail {

void set_simd_enabled(bool enabled) { g_simd_enabled.store(enabled); }

bool simd_available() { return rk::avx2_kernels() != nullptr; }

void set_thread_limit(int threads) { g_thread_limit.store(std::max(threads, 0)); }

std::vector<std::int32_t> axis_weights(int in_size, int out_size, ResampleFilter filter,
                                       bool fast_kernel) {
  const AxisTaps taps(in_size, out_size, filter_of(filter), fast_kernel);
  std::vector<std::int32_t> out;
  for (int i = 0; i < out_size; ++i) {
    const std::int32_t* w = taps.w(i);
    out.insert(out.end(), w, w + taps.count(i));
  }
  return out;
}

double kernel_sine(double y, bool fast) { return fast ? fast_sin(y) : std::sin(y); }

}  // namespace detail

}  // namespace lumitra

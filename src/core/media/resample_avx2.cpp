// The resampler's inner loops for processors with AVX2. Only the functions marked below are
// compiled for AVX2, so the rest of the program still runs on processors without it; they
// are chosen at run time (avx2_kernels).
//
// Products of 8-bit samples and 22-bit weights are taken with 16-bit multiply-adds: a weight
// is split as w = hi * 2^15 + lo, both halves fitting in 16 bits, and the two sums are joined
// as lo_sum + (hi_sum << 15) modulo 2^32. The exact sum fits in 32 bits, so the result equals
// the portable code's bit for bit.

#include "core/media/resample_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define LUMITRA_AVX2 __attribute__((target("avx2")))

namespace lumitra::resample_kernels {

namespace {

LUMITRA_AVX2 inline __m256i load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

LUMITRA_AVX2 inline __m128i load128(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// lo + (hi << 15), lane by lane.
LUMITRA_AVX2 inline __m256i join(__m256i lo, __m256i hi) {
  return _mm256_add_epi32(lo, _mm256_slli_epi32(hi, 15));
}

// The lanes of s[0..3] each added up, rounded and clipped: four bytes, s[r] in byte r.
LUMITRA_AVX2 inline std::uint32_t finish4(const __m256i* s) {
  const __m256i t = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
  __m128i u = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
  u = _mm_srai_epi32(_mm_add_epi32(u, _mm_set1_epi32(1 << (kPrecisionBits - 1))), kPrecisionBits);
  u = _mm_packus_epi16(_mm_packs_epi32(u, u), u);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(u));
}

#define LUMITRA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Adds 16 taps of one row to its sums: lo weights to `sum`, hi weights to `sum_hi`.
template <bool Narrow>
LUMITRA_AVX2_INLINE void add_taps(__m256i& sum, __m256i& sum_hi, const std::uint8_t* p,
                                  __m256i wl, __m256i wh) {
  const __m256i px = _mm256_cvtepu8_epi16(load128(p));
  sum = _mm256_add_epi32(sum, _mm256_madd_epi16(px, wl));
  if (!Narrow) sum_hi = _mm256_add_epi32(sum_hi, _mm256_madd_epi16(px, wh));
}

// Rows taken together share each load of the weights and keep independent sums (written out
// by hand: compilers keep an array of sums in memory).
template <int Rows, bool Narrow>
LUMITRA_AVX2 void gray_rows(const std::uint8_t* in, std::size_t in_stride, const Taps& taps,
                            int x0, int x1, std::uint8_t* out, std::size_t out_stride) {
  static_assert(Rows == 1 || Rows == 2 || Rows == 4);
  for (int x = x0; x < x1; ++x) {
    const std::uint8_t* p = in + taps.first[x];
    const int n = taps.count[x];
    const std::int16_t* lo = taps.lo + taps.offset[x];
    const std::int16_t* hi = taps.hi + taps.offset[x];
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
    __m256i s0 = s[0], s1 = s[0], s2 = s[0], s3 = s[0];
    __m256i h0 = s[0], h1 = s[0], h2 = s[0], h3 = s[0];
    for (int k = 0; k < n; k += kTapBlock) {
      const __m256i wl = load256(lo + k);
      const __m256i wh = Narrow ? wl : load256(hi + k);
      add_taps<Narrow>(s0, h0, p + k, wl, wh);
      if constexpr (Rows >= 2) add_taps<Narrow>(s1, h1, p + in_stride + k, wl, wh);
      if constexpr (Rows >= 4) {
        add_taps<Narrow>(s2, h2, p + 2 * in_stride + k, wl, wh);
        add_taps<Narrow>(s3, h3, p + 3 * in_stride + k, wl, wh);
      }
    }
    if (Narrow) {
      s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
    } else {
      s[0] = join(s0, h0), s[1] = join(s1, h1), s[2] = join(s2, h2), s[3] = join(s3, h3);
    }
    const std::uint32_t bytes = finish4(s);
    for (int r = 0; r < Rows; ++r) out[r * out_stride + x] = static_cast<std::uint8_t>(bytes >> (8 * r));
  }
}

template <int Rows>
LUMITRA_AVX2 void gray_rows_for(const std::uint8_t* in, std::size_t in_stride, const Taps& taps,
                                int x0, int x1, std::uint8_t* out, std::size_t out_stride) {
  if (taps.narrow) {
    gray_rows<Rows, true>(in, in_stride, taps, x0, x1, out, out_stride);
  } else {
    gray_rows<Rows, false>(in, in_stride, taps, x0, x1, out, out_stride);
  }
}

LUMITRA_AVX2 void horizontal_gray(const std::uint8_t* in, std::size_t in_stride, int rows,
                                  const Taps& taps, int x0, int x1, std::uint8_t* out,
                                  std::size_t out_stride) {
  for (; rows >= 4; rows -= 4, in += 4 * in_stride, out += 4 * out_stride) {
    gray_rows_for<4>(in, in_stride, taps, x0, x1, out, out_stride);
  }
  if (rows >= 2) {
    gray_rows_for<2>(in, in_stride, taps, x0, x1, out, out_stride);
    rows -= 2, in += 2 * in_stride, out += 2 * out_stride;
  }
  if (rows == 1) gray_rows_for<1>(in, in_stride, taps, x0, x1, out, out_stride);
}

// Four RGB pixels per step: their 12 bytes are arranged as 16-bit pairs of neighbouring taps
// per channel, [R0 R1 G0 G1 B0 B1 0 0 | R2 R3 G2 G3 B2 B3 0 0], and multiplied with the weight
// pairs (w0, w1) and (w2, w3); the halves are added at the end, giving R, G, B and 0.
template <bool Narrow>
LUMITRA_AVX2_INLINE void add_rgb_taps(__m256i& sum, __m256i& sum_hi, const std::uint8_t* p,
                                      __m256i wl, __m256i wh) {
  const __m128i arrange = _mm_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1);
  const __m256i px = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(load128(p), arrange));
  sum = _mm256_add_epi32(sum, _mm256_madd_epi16(px, wl));
  if (!Narrow) sum_hi = _mm256_add_epi32(sum_hi, _mm256_madd_epi16(px, wh));
}

// The R, G, B sums of one output rounded, clipped and stored.
LUMITRA_AVX2_INLINE void store_rgb(__m256i sum, std::uint8_t* dst) {
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(1 << (kPrecisionBits - 1))), kPrecisionBits);
  v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
  const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  dst[0] = static_cast<std::uint8_t>(bytes);
  dst[1] = static_cast<std::uint8_t>(bytes >> 8);
  dst[2] = static_cast<std::uint8_t>(bytes >> 16);
}

template <int Rows, bool Narrow>
LUMITRA_AVX2 void rgb_rows(const std::uint8_t* in, std::size_t in_stride, const Taps& taps,
                           int x0, int x1, std::uint8_t* out, std::size_t out_stride) {
  static_assert(Rows == 1 || Rows == 2);
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  for (int x = x0; x < x1; ++x) {
    const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[x]) * 3;
    const int n = taps.count[x];
    const std::int16_t* lo = taps.lo + taps.offset[x];
    const std::int16_t* hi = taps.hi + taps.offset[x];
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, h0 = s0, h1 = s0;
    for (int k = 0; k < n; k += 4) {
      const __m256i wl = _mm256_permutevar8x32_epi32(
          _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo + k))), spread);
      const __m256i wh = Narrow ? wl : _mm256_permutevar8x32_epi32(
          _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi + k))), spread);
      add_rgb_taps<Narrow>(s0, h0, p + 3 * k, wl, wh);
      if constexpr (Rows == 2) add_rgb_taps<Narrow>(s1, h1, p + in_stride + 3 * k, wl, wh);
    }
    store_rgb(Narrow ? s0 : join(s0, h0), out + 3 * static_cast<std::size_t>(x));
    if constexpr (Rows == 2) {
      store_rgb(Narrow ? s1 : join(s1, h1), out + out_stride + 3 * static_cast<std::size_t>(x));
    }
  }
}

template <int Rows>
LUMITRA_AVX2 void rgb_rows_for(const std::uint8_t* in, std::size_t in_stride, const Taps& taps,
                               int x0, int x1, std::uint8_t* out, std::size_t out_stride) {
  if (taps.narrow) {
    rgb_rows<Rows, true>(in, in_stride, taps, x0, x1, out, out_stride);
  } else {
    rgb_rows<Rows, false>(in, in_stride, taps, x0, x1, out, out_stride);
  }
}

LUMITRA_AVX2 void horizontal_rgb(const std::uint8_t* in, std::size_t in_stride, int rows,
                                 const Taps& taps, int x0, int x1, std::uint8_t* out,
                                 std::size_t out_stride) {
  for (; rows >= 2; rows -= 2, in += 2 * in_stride, out += 2 * out_stride) {
    rgb_rows_for<2>(in, in_stride, taps, x0, x1, out, out_stride);
  }
  if (rows == 1) rgb_rows_for<1>(in, in_stride, taps, x0, x1, out, out_stride);
}

// (lo + (hi << 15) + 2^21) >> 22, lane by lane.
LUMITRA_AVX2 inline __m256i finish(__m256i lo, __m256i hi, bool narrow) {
  const __m256i half = _mm256_set1_epi32(1 << (kPrecisionBits - 1));
  return _mm256_srai_epi32(_mm256_add_epi32(narrow ? lo : join(lo, hi), half), kPrecisionBits);
}

LUMITRA_AVX2 inline __m256i pair_weight(const std::int16_t* w, int k) {
  // Taps are padded with zero weights, so w[k + 1] exists when k + 1 == n.
  const auto a = static_cast<std::uint16_t>(w[k]);
  const auto b = static_cast<std::uint16_t>(w[k + 1]);
  return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 16));
}

// Rows are taken two at a time: their bytes interleaved as 16-bit pairs (a_i, b_i) meet the
// weight pair (w_k, w_k+1) in one multiply-add.
LUMITRA_AVX2 void vertical(const std::uint8_t* rows, std::size_t stride, int n,
                           const std::int32_t* w, const std::int16_t* lo, const std::int16_t* hi,
                           bool narrow, std::size_t len, std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    __m256i h0 = zero, h1 = zero, h2 = zero, h3 = zero;
    for (int k = 0; k < n; k += 2) {
      const std::uint8_t* ra = rows + static_cast<std::size_t>(k) * stride + i;
      const __m256i a = load256(ra);
      const __m256i b = k + 1 < n ? load256(ra + stride) : zero;
      const __m256i ab_lo = _mm256_unpacklo_epi8(a, b);  // columns 0-7 | 16-23
      const __m256i ab_hi = _mm256_unpackhi_epi8(a, b);  // columns 8-15 | 24-31
      const __m256i p0 = _mm256_unpacklo_epi8(ab_lo, zero);  // 0-3 | 16-19
      const __m256i p1 = _mm256_unpackhi_epi8(ab_lo, zero);  // 4-7 | 20-23
      const __m256i p2 = _mm256_unpacklo_epi8(ab_hi, zero);  // 8-11 | 24-27
      const __m256i p3 = _mm256_unpackhi_epi8(ab_hi, zero);  // 12-15 | 28-31
      const __m256i wl = pair_weight(lo, k);
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(p0, wl));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(p1, wl));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(p2, wl));
      s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(p3, wl));
      if (!narrow) {
        const __m256i wh = pair_weight(hi, k);
        h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(p0, wh));
        h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(p1, wh));
        h2 = _mm256_add_epi32(h2, _mm256_madd_epi16(p2, wh));
        h3 = _mm256_add_epi32(h3, _mm256_madd_epi16(p3, wh));
      }
    }
    // The packs work within 128-bit lanes and undo the unpacks' order.
    const __m256i x01 = _mm256_packs_epi32(finish(s0, h0, narrow), finish(s1, h1, narrow));
    const __m256i x23 = _mm256_packs_epi32(finish(s2, h2, narrow), finish(s3, h3, narrow));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(x01, x23));
  }
  for (; i + 16 <= len; i += 16) {
    __m256i s0 = zero, s1 = zero, h0 = zero, h1 = zero;
    for (int k = 0; k < n; k += 2) {
      const std::uint8_t* ra = rows + static_cast<std::size_t>(k) * stride + i;
      const __m128i a = load128(ra);
      const __m128i b = k + 1 < n ? load128(ra + stride) : _mm_setzero_si128();
      const __m256i p0 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b));  // columns 0-7
      const __m256i p1 = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b));  // columns 8-15
      const __m256i wl = pair_weight(lo, k);
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(p0, wl));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(p1, wl));
      if (!narrow) {
        const __m256i wh = pair_weight(hi, k);
        h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(p0, wh));
        h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(p1, wh));
      }
    }
    // Lane-wise pack gives columns 0-3, 8-11, 4-7, 12-15; the permute puts them in order.
    const __m256i x = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(finish(s0, h0, narrow), finish(s1, h1, narrow)), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1)));
  }
  for (; i < len; ++i) {
    std::uint32_t s = 0;
    for (int k = 0; k < n; ++k) s += rows[static_cast<std::size_t>(k) * stride + i] * static_cast<std::uint32_t>(w[k]);
    out[i] = to_byte(s);
  }
}

// Y = (19595 R + 38470 G + 7471 B + 32768) >> 16. 38470 does not fit a signed 16-bit
// multiplier, so G is weighed by 38470 - 65536 and added back whole after the shift:
// Y = ((19595 R - 27066 G) + (7471 B + 16384 * 2)) >> 16 + G.
// Eight pixels per vector: pixels 0-3 in the low lane, 4-7 in the high one.
LUMITRA_AVX2 inline __m256i luma8(const std::uint8_t* rgb) {
  const __m256i rg = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,
                                      0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
  const __m256i bb = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,
                                      2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  const __m256i gg = _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1,
                                      1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
  const __m256i w_rg = _mm256_set1_epi32(static_cast<int>(19595u | (static_cast<std::uint32_t>(-27066 & 0xFFFF) << 16)));
  const __m256i w_b = _mm256_set1_epi32(static_cast<int>(7471u | (16384u << 16)));
  const __m256i two = _mm256_set1_epi32(2 << 16);
  const __m256i px = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(rgb)), load128(rgb + 12), 1);
  const __m256i t = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_shuffle_epi8(px, rg), w_rg),
      _mm256_madd_epi16(_mm256_or_si256(_mm256_shuffle_epi8(px, bb), two), w_b));
  return _mm256_add_epi32(_mm256_srai_epi32(t, 16), _mm256_shuffle_epi8(px, gg));
}

LUMITRA_AVX2 void luma(const std::uint8_t* rgb, std::uint8_t* out, std::size_t count) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  // The last load of a block reads 4 bytes past its 96: stop 2 pixels early.
  for (; i + 34 <= count; i += 32) {
    const std::uint8_t* p = rgb + 3 * i;
    const __m256i w01 = _mm256_packs_epi32(luma8(p), luma8(p + 24));
    const __m256i w23 = _mm256_packs_epi32(luma8(p + 48), luma8(p + 72));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), order));
  }
  for (; i < count; ++i) out[i] = luma_of(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
}

}  // namespace

const Kernels* avx2_kernels() {
  static const Kernels kernels{horizontal_gray, horizontal_rgb, vertical, luma};
  static const bool usable = __builtin_cpu_supports("avx2");
  return usable ? &kernels : nullptr;
}

}  // namespace lumitra::resample_kernels

#else

namespace lumitra::resample_kernels {
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace lumitra::resample_kernels

#endif

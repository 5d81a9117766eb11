#include "core/watermark/dct8.hpp"

#include <fftw3.h>

#include <cmath>
#include <mutex>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "core/foundation/errors.hpp"
#include "core/foundation/handle.hpp"

namespace lumitra {

namespace {

constexpr int kN = 8;

// One FFTW plan, destroyed with the process.
using FftwPlan = Handle<std::remove_pointer_t<fftwf_plan>, fftwf_destroy_plan>;
// An fftwf_malloc'd buffer used only while planning.
using FftwBuffer = Handle<float, fftwf_free>;

FftwBuffer fftw_buffer(std::size_t count) {
  FftwBuffer buffer(static_cast<float*>(fftwf_malloc(sizeof(float) * count)));
  if (!buffer) throw std::bad_alloc();
  return buffer;
}

struct Plans {
  FftwPlan forward;
  FftwPlan inverse;
  // Orthonormal scaling of FFTW's unnormalised REDFT10 output, and the pre-scaling that turns
  // REDFT01 into the orthonormal inverse; [u * 8 + v].
  float forward_scale[64];
  float inverse_scale[64];
};

FftwPlan make_plan(fftw_r2r_kind kind) {
  FftwBuffer in = fftw_buffer(64);
  FftwBuffer out = fftw_buffer(64);
  // ESTIMATE keeps the chosen algorithm (and so the rounding) the same on every run;
  // UNALIGNED lets the new-array execute take any caller's arrays.
  fftwf_plan plan = fftwf_plan_r2r_2d(kN, kN, in.get(), out.get(), kind, kind,
                                      FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
  if (plan == nullptr) throw OperationError("FFTW could not plan the 8x8 block transform");
  return FftwPlan(plan);
}

std::mutex planner_mutex;  // FFTW's planner is not thread-safe

const Plans& plans() {
  static const Plans* instance = [] {
    std::lock_guard<std::mutex> lock(planner_mutex);
    static Plans made{make_plan(FFTW_REDFT10), make_plan(FFTW_REDFT01), {}, {}};
    const double n = kN;
    for (int u = 0; u < kN; ++u) {
      for (int v = 0; v < kN; ++v) {
        // Forward: X_k = Y_k * f_k / 2 with f_0 = sqrt(1/N), f_k = sqrt(2/N).
        double fu = (u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n)) / 2.0;
        double fv = (v == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n)) / 2.0;
        made.forward_scale[u * kN + v] = static_cast<float>(fu * fv);
        // Inverse: REDFT01 computes Y_0 + 2 * sum Y_k cos(..), so Y_0 = X_0 f_0, Y_k = X_k f_k / 2.
        double gu = u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n) / 2.0;
        double gv = v == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n) / 2.0;
        made.inverse_scale[u * kN + v] = static_cast<float>(gu * gv);
      }
    }
    return &made;
  }();
  return *instance;
}

// out[i] = in[i] * scale[i] for the 64 values; the SSE2 form does the same products.
inline void scale64(const float* in, const float* scale, float* out) {
#if defined(__SSE2__)
  for (int i = 0; i < 64; i += 4) {
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(in + i), _mm_loadu_ps(scale + i)));
  }
#else
  for (int i = 0; i < 64; ++i) out[i] = in[i] * scale[i];
#endif
}

}  // namespace

void dct8_forward(const float* block, float* coefficients) {
  const Plans& p = plans();
  float out[64];
  // The plan preserves its input, so the caller's block is read in place.
  fftwf_execute_r2r(p.forward.get(), const_cast<float*>(block), out);
  scale64(out, p.forward_scale, coefficients);
}

void dct8_inverse(const float* coefficients, float* block) {
  const Plans& p = plans();
  float in[64];
  scale64(coefficients, p.inverse_scale, in);
  fftwf_execute_r2r(p.inverse.get(), in, block);
}

std::string dct_library_version() { return fftwf_version; }

}  // namespace lumitra

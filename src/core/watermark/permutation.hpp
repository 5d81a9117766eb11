#pragma once
// The seeded permutation that fixes watermark block orders.
//
// Marks written by earlier builds stay readable only if the permutation is reproduced bit for
// bit, so this is the reference generator exactly: a PCG64 (128-bit LCG, XSL-RR 64-bit output)
// initialised through the SeedSequence mixing procedure, and a Fisher-Yates shuffle that draws
// bounded integers by masked rejection from buffered 32-bit (or, above 2^32, 64-bit) outputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumitra {

namespace watermark {
struct BlockPos;
}

// SeedSequence(entropy).generate_state(4, uint64): four 64-bit words; the first two become the
// generator's initial state, the last two its stream (increment).
std::array<std::uint64_t, 4> seed_sequence_state(std::uint64_t entropy);

// A 128-bit value as two 64-bit halves, for inspecting the generator.
struct U128Parts {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const U128Parts&, const U128Parts&) = default;
};

class Pcg64 {
 public:
  // Seeded from `seed` through the SeedSequence procedure.
  explicit Pcg64(std::uint64_t seed);

  std::uint64_t next_uint64();
  // Each 64-bit output serves two 32-bit draws: its low half first, then its high half.
  std::uint32_t next_uint32();
  // Uniform in [0, max] by masked rejection: 32-bit draws while max < 2^32, 64-bit above.
  std::uint64_t random_interval(std::uint64_t max);

  U128Parts state() const { return {state_high_, state_low_}; }
  U128Parts increment() const { return {inc_high_, inc_low_}; }

 private:
  std::uint64_t state_high_ = 0, state_low_ = 0;
  std::uint64_t inc_high_ = 0, inc_low_ = 1;
  bool has_uint32_ = false;
  std::uint32_t buffered_uint32_ = 0;
};

// 0 .. n-1 shuffled by Fisher-Yates from i = n-1 down to 1 with j = random_interval(i): the
// same sequence as default_rng(seed).permutation(n).
std::vector<std::size_t> seeded_permutation(std::uint64_t seed, std::size_t n);
// The same permutation of 0 .. out.size()-1 written into `out` as 32-bit indices: for callers
// that draw many orders into one reused buffer. InvalidInput when out.size() >= 2^32.
void seeded_permutation(std::uint64_t seed, std::span<std::uint32_t> out);
// Watermark blocks shuffled in place by the same swaps: afterwards items[k] is what
// items[p[k]] was, p being seeded_permutation(seed, items.size()). Orders the blocks without a
// pass of lookups through a permutation of their indices.
void seeded_shuffle(std::uint64_t seed, std::span<watermark::BlockPos> items);

}  // namespace lumitra

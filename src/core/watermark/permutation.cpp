#include "core/watermark/permutation.hpp"

#include <numeric>
#include <utility>

#include "core/foundation/errors.hpp"
#include "core/watermark/watermark.hpp"

namespace lumitra {

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::uint32_t kInitA = 0x43b0d7e5;
constexpr std::uint32_t kMultA = 0x931e8875;
constexpr std::uint32_t kInitB = 0x8b51f9dd;
constexpr std::uint32_t kMultB = 0x58f38ded;
constexpr std::uint32_t kMixMultL = 0xca01f9dd;
constexpr std::uint32_t kMixMultR = 0x4973f715;
constexpr int kXShift = 16;
constexpr int kPoolSize = 4;

constexpr uint128 kPcgMultiplier =
    (static_cast<uint128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

uint128 join(std::uint64_t high, std::uint64_t low) {
  return (static_cast<uint128>(high) << 64) | low;
}

// Steps the LCG and returns the XSL-RR output of the new state.
std::uint64_t pcg_next(uint128& state, uint128 inc) {
  state = state * kPcgMultiplier + inc;
  auto high = static_cast<std::uint64_t>(state >> 64);
  auto low = static_cast<std::uint64_t>(state);
  unsigned rot = static_cast<unsigned>(high >> 58);
  std::uint64_t x = high ^ low;
  return (x >> rot) | (x << ((64 - rot) & 63));
}

}  // namespace

std::array<std::uint64_t, 4> seed_sequence_state(std::uint64_t entropy) {
  // The entropy integer as 32-bit words, least significant first; zero is one word.
  std::uint32_t words[2] = {static_cast<std::uint32_t>(entropy),
                            static_cast<std::uint32_t>(entropy >> 32)};
  const int word_count = (entropy >> 32) != 0 ? 2 : 1;

  std::uint32_t hash_const = kInitA;
  auto hashmix = [&hash_const](std::uint32_t value) {
    value ^= hash_const;
    hash_const *= kMultA;
    value *= hash_const;
    value ^= value >> kXShift;
    return value;
  };
  auto mix = [](std::uint32_t x, std::uint32_t y) {
    std::uint32_t result = kMixMultL * x - kMixMultR * y;
    result ^= result >> kXShift;
    return result;
  };

  std::uint32_t pool[kPoolSize];
  for (int i = 0; i < kPoolSize; ++i) pool[i] = hashmix(i < word_count ? words[i] : 0);
  for (int src = 0; src < kPoolSize; ++src) {
    for (int dst = 0; dst < kPoolSize; ++dst) {
      if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src]));
    }
  }
  // At most two entropy words, so none is left over beyond the pool.

  std::uint32_t out[8];
  hash_const = kInitB;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t value = pool[i % kPoolSize];
    value ^= hash_const;
    hash_const *= kMultB;
    value *= hash_const;
    value ^= value >> kXShift;
    out[i] = value;
  }
  std::array<std::uint64_t, 4> state{};
  for (int k = 0; k < 4; ++k) {
    state[k] = static_cast<std::uint64_t>(out[2 * k]) |
               (static_cast<std::uint64_t>(out[2 * k + 1]) << 32);
  }
  return state;
}

Pcg64::Pcg64(std::uint64_t seed) {
  const auto words = seed_sequence_state(seed);
  const uint128 initstate = join(words[0], words[1]);
  const uint128 initseq = join(words[2], words[3]);
  const uint128 inc = (initseq << 1) | 1u;
  uint128 state = 0;
  pcg_next(state, inc);
  state += initstate;
  pcg_next(state, inc);
  state_high_ = static_cast<std::uint64_t>(state >> 64);
  state_low_ = static_cast<std::uint64_t>(state);
  inc_high_ = static_cast<std::uint64_t>(inc >> 64);
  inc_low_ = static_cast<std::uint64_t>(inc);
}

std::uint64_t Pcg64::next_uint64() {
  uint128 state = join(state_high_, state_low_);
  const std::uint64_t value = pcg_next(state, join(inc_high_, inc_low_));
  state_high_ = static_cast<std::uint64_t>(state >> 64);
  state_low_ = static_cast<std::uint64_t>(state);
  return value;
}

std::uint32_t Pcg64::next_uint32() {
  if (has_uint32_) {
    has_uint32_ = false;
    return buffered_uint32_;
  }
  const std::uint64_t value = next_uint64();
  has_uint32_ = true;
  buffered_uint32_ = static_cast<std::uint32_t>(value >> 32);
  return static_cast<std::uint32_t>(value);
}

std::uint64_t Pcg64::random_interval(std::uint64_t max) {
  if (max == 0) return 0;
  std::uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  std::uint64_t value;
  if (max <= 0xffffffffULL) {
    while ((value = (next_uint32() & mask)) > max) {
    }
  } else {
    while ((value = (next_uint64() & mask)) > max) {
    }
  }
  return value;
}

namespace {

// Fisher-Yates from i = top down to 1 with j = random_interval(i), for i below 2^32: the same
// 32-bit draws (low half of each output first, then the high half; masked rejection). A block
// order for a large image is a couple of hundred thousand draws, made for every Twin a file is
// verified against, so the loop is shaped for speed: outputs are made in batches, the mask is
// computed once per power-of-two range, and a rejected draw turns the swap into a swap of an
// element with itself instead of a branch the processor cannot predict.
template <typename Item>
void shuffle_below_2_32(uint128 state, uint128 inc, Item* perm, std::size_t top) {
  constexpr std::size_t kBatch = 512;  // draws, two per output
  std::uint32_t draws[kBatch];
  std::size_t next = kBatch;
  std::size_t i = top;
  while (i >= 1) {
    std::uint32_t mask = static_cast<std::uint32_t>(i);
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    const std::size_t range_low = mask >> 1;
    while (i > range_low) {
      if (next == kBatch) {
        for (std::size_t k = 0; k < kBatch; k += 2) {
          const std::uint64_t value = pcg_next(state, inc);
          draws[k] = static_cast<std::uint32_t>(value);
          draws[k + 1] = static_cast<std::uint32_t>(value >> 32);
        }
        next = 0;
      }
      const std::size_t j = draws[next++] & mask;
      const bool accepted = j <= i;
      const std::size_t other = accepted ? j : i;
      const Item a = perm[i];
      const Item b = perm[other];
      perm[other] = a;
      perm[i] = b;
      i -= accepted ? 1 : 0;
    }
  }
}

template <typename Item>
void shuffle(std::uint64_t seed, std::span<Item> items) {
  const std::size_t n = items.size();
  if (n < 2) return;
  Pcg64 generator(seed);
  std::size_t i = n - 1;
  // Indices of 2^32 and more draw 64-bit values, which leave the 32-bit buffer untouched.
  for (; i > 0xffffffffULL; --i) {
    std::swap(items[i], items[static_cast<std::size_t>(generator.random_interval(i))]);
  }
  const U128Parts state = generator.state();
  const U128Parts inc = generator.increment();
  shuffle_below_2_32(join(state.high, state.low), join(inc.high, inc.low), items.data(), i);
}

template <typename Index>
void shuffle_identity(std::uint64_t seed, std::span<Index> perm) {
  std::iota(perm.begin(), perm.end(), Index{0});
  shuffle(seed, perm);
}

}  // namespace

std::vector<std::size_t> seeded_permutation(std::uint64_t seed, std::size_t n) {
  std::vector<std::size_t> perm(n);
  shuffle_identity<std::size_t>(seed, perm);
  return perm;
}

void seeded_permutation(std::uint64_t seed, std::span<std::uint32_t> out) {
  if (out.size() > 0xffffffffULL) throw InvalidInput("Permutation too long for 32-bit indices");
  shuffle_identity<std::uint32_t>(seed, out);
}

void seeded_shuffle(std::uint64_t seed, std::span<watermark::BlockPos> items) {
  shuffle<watermark::BlockPos>(seed, items);
}

}  // namespace lumitra

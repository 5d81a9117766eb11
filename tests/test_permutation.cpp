/*
 * Checks the seeded generator, its bounded draws and the permutations built on them against two
 * references: numpy, run through a Python script, and a plain Fisher-Yates loop written here. A
 * test that asks numpy gathers all its requests first, sends them in one batch and matches the
 * answers by position, so requests and checks must keep the same order. Results are compared as
 * text, with numbers joined by single spaces. The plain loop draws through random_interval, which
 * has its own check against numpy, and in turn is the reference for the other shuffle forms and
 * for the watermark block orders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/watermark/permutation.hpp"
#include "core/watermark/watermark.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

// The __extension__ marker lets GCC and Clang accept this non-standard type without a pedantic
// warning.
__extension__ typedef unsigned __int128 uint128;

// Standard streams and to_string have no 128-bit overload, so the decimal digits are peeled off
// lowest first and reversed at the end. With high = 1 and low = 0 the first digit pushed is 6 and
// the result is 18446744073709551616.
std::string u128_text(U128Parts value) {
  uint128 v = (static_cast<uint128>(value.high) << 64) | value.low;
  // Without this case the loop below would not run and zero would come out as an empty string.
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

template <typename T>
std::string join(const std::vector<T>& values) {
  std::ostringstream out;
  // The space goes before each value but the first, so {4, 7} gives "4 7" and an empty vector
  // gives an empty line, which is what a permutation of size 0 is compared with.
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? " " : "") << values[i];
  return out.str();
}

// Runs the numpy reference once for all requests; one answer line per request.
std::vector<std::string> numpy_answers(const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  test::ProcessOptions options;
  options.input = input;
  auto result = test::run_python_script("permutation_reference.py", {}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), requests.size());
  // The size check above does not stop the function, so a short reply is padded with empty lines
  // and callers can still index one answer per request.
  lines.resize(requests.size());
  return lines;
}

// 0xffffffff is the last seed that fits in one 32-bit word and 0x100000000 the first that needs
// two.
const std::vector<std::uint64_t> kEdgeSeeds = {0,           1,          2,
                                               0xffffffffULL, 0x100000000ULL,
                                               1ULL << 63, ~0ULL};

TEST(Pcg64, SeedingAndDrawsMatchNumpyStageByStage) {
  std::vector<std::uint64_t> seeds = kEdgeSeeds;
  seeds.push_back(0x0123456789abcdefULL);
  seeds.push_back(12345);
  std::vector<std::string> requests;
  for (auto seed : seeds) requests.push_back("seed " + std::to_string(seed));
  // All "seed" requests come before all "pcg" requests. With nine seeds the answers for seed k are
  // therefore at k and at 9 + k.
  for (auto seed : seeds) requests.push_back("pcg " + std::to_string(seed));
  auto answers = numpy_answers(requests);

  for (std::size_t k = 0; k < seeds.size(); ++k) {
    SCOPED_TRACE("seed " + std::to_string(seeds[k]));
    auto words = seed_sequence_state(seeds[k]);
    EXPECT_EQ(join(std::vector<std::uint64_t>(words.begin(), words.end())), answers[k]);

    Pcg64 generator(seeds[k]);
    // State and increment are read before any draw, because drawing advances the state.
    std::vector<std::string> got = {u128_text(generator.state()),
                                    u128_text(generator.increment())};
    for (int i = 0; i < 4; ++i) got.push_back(std::to_string(generator.next_uint64()));
    // These draws continue on the generator that has just given four 64-bit outputs, so the two
    // loops cannot be swapped.
    for (int i = 0; i < 6; ++i) got.push_back(std::to_string(generator.next_uint32()));
    EXPECT_EQ(join(got), answers[seeds.size() + k]);
  }
}

TEST(Pcg64, WideIntervalsUseWholeOutputsLikeNumpy) {
  struct Case {
    std::uint64_t seed, max;
  };
  // Each max needs more than 32 bits. 0x100000000 is the smallest such value, and the last case is
  // one short of the full 64-bit range.
  const std::vector<Case> cases = {{5, 10'000'000'000ULL},
                                   {7, 0x100000000ULL},
                                   {1ULL << 63, (1ULL << 63) + 5},
                                   {~0ULL, ~0ULL - 1}};
  std::vector<std::string> requests;
  for (auto c : cases) {
    requests.push_back("wide " + std::to_string(c.seed) + " " + std::to_string(c.max) + " 20");
  }
  auto answers = numpy_answers(requests);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Pcg64 generator(cases[k].seed);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 20; ++i) got.push_back(generator.random_interval(cases[k].max));
    EXPECT_EQ(join(got), answers[k]) << "seed " << cases[k].seed;
  }
}

TEST(SeededPermutation, EqualsNumpyDefaultRngPermutation) {
  std::vector<std::pair<std::uint64_t, std::size_t>> cases;
  const std::vector<std::size_t> edge_sizes = {0, 1, 2, 3, 880, 8000, 100000};
  for (auto seed : kEdgeSeeds) {
    for (auto n : edge_sizes) {
      // Only seeds 0, 1 and 2 get the largest size, which leaves 7 * 7 - 4 = 45 edge cases; the
      // loop below adds 185 more.
      if (n == 100000 && seed > 2) continue;  // a few large ones are enough
      cases.emplace_back(seed, n);
    }
  }
  // Further pseudo-random seeds over the whole 64-bit range and sizes up to a few thousand,
  // covering many mask widths of the bounded draws.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  while (cases.size() < 230) {
    // An xorshift step with a fixed non-zero start: the cases are the same in each run, and zero,
    // which would stay zero for good, is not reached.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The shift is 0 to 59, so at least five bits of x remain in the window for the seed.
    std::uint64_t seed = x >> (x % 60);  // short and long seeds alike
    std::size_t n = static_cast<std::size_t>((x >> 20) % 3000);
    cases.emplace_back(seed, n);
  }
  std::vector<std::string> requests;
  for (auto [seed, n] : cases) {
    requests.push_back("perm " + std::to_string(seed) + " " + std::to_string(n));
  }
  auto answers = numpy_answers(requests);
  int mismatches = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto perm = seeded_permutation(cases[k].first, cases[k].second);
    ASSERT_EQ(perm.size(), cases[k].second);
    if (join(perm) != answers[k]) {
      ADD_FAILURE() << "seed " << cases[k].first << " n " << cases[k].second;
      // Leaves the loop at the sixth mismatch, so a broken shuffle does not flood the log.
      if (++mismatches > 5) break;
    }
  }
}

// Fisher-Yates drawn one bounded number at a time through the generator's own interface: the
// plain form of what the batched shuffle does.
std::vector<std::size_t> plain_permutation(std::uint64_t seed, std::size_t n) {
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // For n = 0 the start value n - 1 would wrap round to the largest size_t, so the small sizes
  // return before the loop.
  if (n < 2) return perm;
  Pcg64 generator(seed);
  // For n = 3 this draws for i = 2 and then i = 1. The order of draws is part of the result.
  for (std::size_t i = n - 1; i >= 1; --i) {
    std::swap(perm[i], perm[static_cast<std::size_t>(generator.random_interval(i))]);
  }
  return perm;
}

TEST(SeededPermutation, EveryFormEqualsPlainFisherYates) {
  std::mt19937_64 rng(77);
  std::vector<std::pair<std::uint64_t, std::size_t>> cases;
  for (auto seed : kEdgeSeeds) {
    // The sizes sit on and around powers of two, such as 255, 256 and 257, with one large size of
    // 3 * 65536.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u, 513u, 1024u, 1025u, 196608u}) {
      cases.emplace_back(seed, n);
    }
  }
  for (int k = 0; k < 400; ++k) {
    // One case in four may reach 69999 elements; the others stay below 2100 to keep the run short.
    const std::size_t n = (k % 4 == 0) ? rng() % 70000 : rng() % 2100;
    cases.emplace_back(rng() >> (rng() % 64), n);
  }
  int mismatches = 0;
  for (const auto& [seed, n] : cases) {
    const std::vector<std::size_t> plain = plain_permutation(seed, n);
    // One flag gathers the verdict on all three forms: the returned vector, the 32-bit vector
    // filled in place and the direct shuffle of values.
    bool same = seeded_permutation(seed, n) == plain;

    std::vector<std::uint32_t> narrow(n);
    seeded_permutation(seed, narrow);
    same = same && std::equal(narrow.begin(), narrow.end(), plain.begin());

    // Shuffling blocks directly puts block[p[k]] at k.
    std::vector<watermark::BlockPos> values(n);
    for (auto& v : values) v = {static_cast<int>(rng()), static_cast<int>(rng())};
    std::vector<watermark::BlockPos> shuffled = values;
    seeded_shuffle(seed, shuffled);
    for (std::size_t k = 0; k < n && same; ++k) same = shuffled[k] == values[plain[k]];

    if (!same && ++mismatches <= 5) ADD_FAILURE() << "seed " << seed << " n " << n;
  }
}

TEST(SeededPermutation, BlockOrdersArePermutedBlocks) {
  std::mt19937_64 rng(78);
  for (const std::size_t n : {0u, 1u, 2u, 1000u, 50000u}) {
    std::vector<watermark::BlockPos> blocks(n);
    for (auto& b : blocks) {
      // Keeps the low 32 bits of the draw, so coordinates may also be negative.
      b.x = static_cast<int>(static_cast<std::uint32_t>(rng()));
      b.y = static_cast<int>(static_cast<std::uint32_t>(rng()));
    }
    const std::string twin = "LM-" + std::to_string(n);
    const auto perm = plain_permutation(watermark::_order_seed(twin), n);
    const auto keyed = watermark::_keyed_block_order(blocks, twin);
    ASSERT_EQ(keyed.size(), n);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(keyed[k], blocks[perm[k]]) << n << " " << k;
    const auto ident = watermark::_identity_block_order(blocks, 640, 480);
    const auto ident_perm =
        plain_permutation(watermark::_order_seed("Lumitra-ID-v5:640:480"), n);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(ident[k], blocks[ident_perm[k]]) << n << " " << k;
  }
}

TEST(SeededPermutation, IsAPermutationAndDependsOnTheSeed) {
  auto a = seeded_permutation(42, 5000);
  auto b = seeded_permutation(43, 5000);
  EXPECT_EQ(a, seeded_permutation(42, 5000));
  EXPECT_NE(a, b);
  std::sort(a.begin(), a.end());
  // Once sorted, a permutation of 0 to 4999 has value i at position i; a missing or repeated value
  // would shift the rest.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], i);
}

}  // namespace
}  // namespace lumitra

#include "core/fingerprint.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/images.hpp"

namespace lumitra {
namespace {

TEST(Fingerprint, RecordLayout) {
  Json r = fingerprints(test::photo_like(120, 80, 1));
  ASSERT_TRUE(r.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"phash", "dhash", "ahash", "width", "height"}));
  EXPECT_EQ(r.at("phash").as_string().size(), 64u);
  EXPECT_EQ(r.at("dhash").as_string().size(), 240u);
  EXPECT_EQ(r.at("ahash").as_string().size(), 256u);
  EXPECT_EQ(r.at("width").as_int64(), 120);
  EXPECT_EQ(r.at("height").as_int64(), 80);
  EXPECT_EQ(similarity(r, r), 1.0);
}

}  // namespace
}  // namespace lumitra

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace lumitra {
TEST(JsonSmoke, RoundTrip) {
  Json v = parse_json(R"({"b": [1, 2.5, "x\u00e9"], "a": null})");
  EXPECT_EQ(write_json(v, JsonFormat::canonical()), "{\"a\":null,\"b\":[1,2.5,\"x\xc3\xa9\"]}");
}
}  // namespace lumitra

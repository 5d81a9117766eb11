#include "core/foundation/rounding.hpp"

#include <charconv>
#include <cmath>

namespace lumitra {

double round_places(double value, int places) {
  if (!std::isfinite(value)) return value;
  // Fixed-precision to_chars rounds the exact binary value to nearest, ties to even, whatever
  // the process locale; the nearest double to that decimal text is the result.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                 places);
  if (ec != std::errc()) return value;
  double result = value;
  std::from_chars(buffer, end, result);
  return result;
}

}  // namespace lumitra

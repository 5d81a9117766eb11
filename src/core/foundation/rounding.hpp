#pragma once
// Rounding to n decimal places: to the nearest multiple of 10^-n, ties to even, judged on the
// exact binary value of the double (0.09375 -> 0.0938 at 4 places), as Python's round() does.

namespace lumitra {

double round_places(double value, int places);

}  // namespace lumitra

#pragma once
// Answer bodies for the public image fetch's tests and benchmark: PNG images written row by
// row (no raster of their size is ever held) whose header may lie, padded to an exact size,
// and gzip bombs.

#include <cstddef>
#include <string>

#include "core/foundation/bytes.hpp"

namespace lumitra::test {

// A grey 8-bit PNG of width x height; its header claims claimed_width x claimed_height when
// those are not 0.
Bytes grey_png(int width, int height, int claimed_width = 0, int claimed_height = 0);

// `png` grown to exactly `size` bytes by private ancillary chunks before its IEND chunk, which
// decoders skip. `size` must leave room for at least one such chunk (12 bytes).
Bytes padded_png(Bytes png, std::size_t size);

// `count` zero bytes in gzip form: a small body that inflates to `count` bytes.
std::string gzip_zeros(std::size_t count);

}  // namespace lumitra::test

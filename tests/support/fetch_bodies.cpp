/*
 * Produces response bodies in memory from generated input, so large payloads cost little more than
 * their compressed size. grey_png and gzip_zeros each give deflate_stream a callback that hands
 * out the same buffer again until the wanted amount is used up. png_chunk frames the PNG parts,
 * and padded_png uses the same framing to grow a finished image.
 */
#include "support/fetch_bodies.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace lumitra::test {

namespace {

Bytes png_chunk(std::string_view type, const std::string& data) {
  Bytes out;
  auto put32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so the two are joined first. Framing
  // adds 12 bytes to the data: length, type and CRC.
  std::string typed = std::string(type) + data;
  out.insert(out.end(), typed.begin(), typed.end());
  put32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  return out;
}

// Deflates what `next` hands out (an empty view ends the stream) in zlib or gzip form.
std::string deflate_stream(int window_bits, const std::function<std::string_view()>& next) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    std::string_view input = next();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    int flush = input.empty() ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer means zlib may still hold output, so the call is repeated until
    // some room is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (input.empty()) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

Bytes grey_png(int width, int height, int claimed_width, int claimed_height) {
  auto be32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  std::string ihdr = be32(claimed_width ? claimed_width : width) +
                     be32(claimed_height ? claimed_height : height) +
                     std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  std::string row(static_cast<std::size_t>(width) + 1, '\x80');
  row[0] = '\0';  // no filter
  int y = 0;
  // 15 selects the zlib framing that IDAT needs, while gzip_zeros passes 31 (15 + 16) for gzip.
  std::string idat = deflate_stream(15, [&]() -> std::string_view {
    return y++ < height ? std::string_view(row) : std::string_view();
  });
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", idat), png_chunk("IEND", "")}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

Bytes padded_png(Bytes png, std::size_t size) {
  // An empty extra chunk takes 12 bytes, so a 100-byte PNG needs a size of 112 or more.
  if (png.size() < 12 || png.size() + 12 > size) {
    throw std::invalid_argument("not a PNG, or no room for a padding chunk");
  }
  Bytes iend(png.end() - 12, png.end());
  png.erase(png.end() - 12, png.end());
  while (png.size() + 12 < size) {
    std::size_t room = size - 12 - png.size() - 12;  // what one more chunk's data may take
    Bytes chunk = png_chunk("zpAd", std::string(std::min<std::size_t>(room, 1 << 20), '\0'));
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  png.insert(png.end(), iend.begin(), iend.end());
  return png;
}

std::string gzip_zeros(std::size_t count) {
  const std::string zeros(1 << 20, '\0');
  std::size_t left = count;
  // A count of 1,500,000 gives pieces of 1,048,576 and 451,424 bytes, then an empty view once left
  // is 0.
  return deflate_stream(31, [&]() -> std::string_view {
    std::size_t take = std::min(left, zeros.size());
    left -= take;
    return std::string_view(zeros.data(), take);
  });
}

}  // namespace lumitra::test

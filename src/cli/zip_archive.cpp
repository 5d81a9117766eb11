/*
 * Builds a ZIP file in memory in one pass over the members. Each member's local header, name and
 * bytes go to `out`, while its central directory entry gathers in a second string. After the loop
 * the directory follows the last member, and the end record closes the file with the directory's
 * size and offset.
 */
#include "cli/zip_archive.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>

#include "core/errors.hpp"

namespace lumitra::cli {
namespace {

// Low byte first, as ZIP wants: 0x0314 goes out as 14 03. Bits above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// 1 January 1980, the earliest time the format holds: the archive's bytes depend on its
// content only.
constexpr std::uint32_t kDosTime = 0;
constexpr std::uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;

}  // namespace

std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  std::string directory;
  for (const auto& [name, data] : members) {
    // Must come before the casts below, which narrow sizes and offsets to 32 bits and the name
    // length to 16.
    if (data.size() >= std::numeric_limits<std::uint32_t>::max() ||
        out.size() >= std::numeric_limits<std::uint32_t>::max() / 2 || name.size() > 0xFFFF) {
      throw InvalidInput("Evidence archive member is too large");
    }
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto size = static_cast<std::uint32_t>(data.size());
    // Taken before the header is appended, so it points at this member's local header; the first
    // member gets 0.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Local header; bit 11 of the flags: the name is UTF-8.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);
    put16(out, 0);  // stored
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    // Compressed and plain size are the same number because the data is stored.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;
    // Central directory entry.
    put32(directory, 0x02014b50);
    put16(directory, 0x0314);  // made by: Unix, version 2.0
    put16(directory, 20);
    put16(directory, 0x0800);
    put16(directory, 0);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0100644u << 16);  // regular file, rw-r--r--
    put32(directory, offset);
    directory += name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace lumitra::cli

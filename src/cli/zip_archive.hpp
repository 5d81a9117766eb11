#pragma once
// A ZIP archive of a few small members, stored uncompressed (evidence is mostly JSON and must
// be readable by any unzip tool), with CRC-32 from zlib.

#include <string>
#include <utility>
#include <vector>

namespace lumitra::cli {

// Each member: a name (plain, with "/" only between folders) and its bytes.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace lumitra::cli

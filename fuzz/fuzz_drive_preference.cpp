// The drive preference reader: any file content is read without an error, and a drive is taken
// exactly when the content is one JSON object whose "drive" is a text naming an available drive.
// Inputs of a length divisible by 8 that name a drive also store it again through
// set_monitor_drive, which must read back the same and leave the documented file form.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/storage/storage_manager.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

fs::path base;

lumitra::StorageSeams seams() {
  lumitra::StorageSeams made;
  made.volume_usage = [](const fs::path&) {
    return lumitra::VolumeUsage{1000, 400, 600};
  };
  return made;
}

std::optional<std::string> expected_drive(std::string_view content,
                                          const std::vector<std::string>& available) {
  try {
    const lumitra::Json document = lumitra::parse_json(content);
    const lumitra::Json* drive = document.find("drive");
    if (!drive || !drive->is_string()) return std::nullopt;
    if (std::find(available.begin(), available.end(), drive->as_string()) == available.end()) {
      return std::nullopt;
    }
    return drive->as_string();
  } catch (const lumitra::InvalidInput&) {
    return std::nullopt;
  }
}

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "lumitra-fuzz-drive-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  base = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const fs::path preference = base / "storage-monitor-drive.json";
  {
    std::ofstream file(preference, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const lumitra::StorageManager manager(base, std::nullopt, seams());
  const std::vector<std::string> available = manager.available_monitor_drives();
  const std::optional<std::string> expected = expected_drive(content, available);
  LUMITRA_FUZZ_CHECK(manager.monitor_drive() == expected);
  // The file is only read.
  LUMITRA_FUZZ_CHECK(read_all(preference) == content);
  if (expected) LUMITRA_FUZZ_CHECK(manager.selected_monitor_drive() == *expected);

  if (expected && size % 8 == 0) {
    lumitra::StorageManager chooser(base, std::nullopt, seams());
    chooser.set_monitor_drive(*expected);
    const std::string stored = read_all(preference);
    LUMITRA_FUZZ_CHECK(stored == lumitra::write_json(
                                     lumitra::JsonObject{{"drive", *expected}},
                                     lumitra::JsonFormat{false, true, -1, ",", ": ", "\n"}));
    LUMITRA_FUZZ_CHECK(lumitra::StorageManager(base, std::nullopt, seams()).monitor_drive() ==
                       expected);
    // Nothing but the preference file is left in the data directory.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base)) ++entries;
    LUMITRA_FUZZ_CHECK(entries == 1);
  }
  return 0;
}

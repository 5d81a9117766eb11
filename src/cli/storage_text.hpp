#pragma once
// `storage report` for people: one labelled line per figure of the report, sizes in units,
// in the report's own order. `--json` prints the report's keys instead.

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/storage/storage_manager.hpp"

namespace lumitra::cli {

// The label of a report key; the key itself for one this build does not know.
inline std::string storage_label(std::string_view key) {
  struct Label {
    std::string_view key;
    std::string_view text;
  };
  static constexpr Label kLabels[] = {
      {"monitor_drive", "Monitored drive"},
      {"lumitra_data_dir", "Data folder"},
      {"disk_total", "Drive size"},
      {"disk_used", "Drive used"},
      {"disk_free", "Drive free"},
      {"disk_percent", "Drive used (percent)"},
      {"severity", "Drive status"},
      {"app_total", "Lumitra folder"},
      {"database", "SQLite database and journals"},
      {"twin_media", "Twin files and manifests"},
      {"candidates_and_tmp", "Candidate/temp cache"},
      {"logs", "Application logs"},
      {"backups", "Local database backups"},
      {"protected_other", "Other protected data"},
  };
  for (const Label& label : kLabels) {
    if (label.key == key) return std::string(label.text);
  }
  return std::string(key);
}

inline void print_storage_report(std::ostream& out, const JsonObject& report) {
  std::size_t width = 0;
  for (const auto& [name, value] : report) width = std::max(width, storage_label(name).size());
  for (const auto& [name, value] : report) {
    const std::string label = storage_label(name);
    out << label << ':' << std::string(width - label.size() + 2, ' ');
    if (name == "disk_percent" && value.is_number()) {
      out << write_json(value, JsonFormat::one_line()) << " %";
    } else if (value.is_int()) {
      out << pretty_size(value.as_int64());
    } else if (value.is_string()) {
      out << value.as_string();
    } else {
      out << write_json(value, JsonFormat::one_line());
    }
    out << '\n';
  }
}

}  // namespace lumitra::cli

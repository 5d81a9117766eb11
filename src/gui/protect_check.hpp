#pragma once
// What the Protect page learns about a chosen file before protecting it: its size, its
// dimensions and a small preview, and whether its exact content is already protected.

#include <QImage>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumitra {
class Registry;
}

namespace lumitra::gui {

struct EarlierProtection {
  std::string twin_id;
  std::string created_utc;
};

// The newest Twin whose manifest names a source with this file's exact bytes (its
// "original_file_sha256"). Only Twins made from a file of the same name are looked at, so the
// file is hashed only when one exists and no other manifest is read; a renamed copy is not
// noticed. Manifests that cannot be read are passed over. Any thread.
std::optional<EarlierProtection> find_earlier_protection(Registry& registry,
                                                         const std::filesystem::path& source);

struct SourcePreview {
  std::int64_t bytes = -1;  // -1 when the size cannot be read
  int width = 0;            // 0 when the file is not an image this build can show
  int height = 0;
  QImage thumbnail;         // at most `box` pixels on its longer side; null for videos
};

// Reads the file's size and, for an image, its dimensions (orientation applied) and a
// thumbnail decoded at reduced size where the format allows. Any thread.
SourcePreview read_source_preview(const std::filesystem::path& source, int box);

// "3.4 MB · 4000 × 3000 pixels", "120.5 MB · video" and the like.
QString preview_details(const std::filesystem::path& source, const SourcePreview& preview);

// The date part of a Twin's creation time ("2026-12-15" of "2026-12-15T10:20:30Z").
QString protection_date(const std::string& created_utc);

}  // namespace lumitra::gui

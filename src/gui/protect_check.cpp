/*
 * Finds out what can be known of a chosen file before it is protected: an earlier Twin of the same
 * bytes, and its size, dimensions and thumbnail. The lookup compares names before it hashes, then
 * checks the digest against the manifests. A preview step that fails leaves its fields at their
 * defaults, which preview_details takes to mean unknown.
 */
#include "gui/protect_check.hpp"

#include <QImageReader>
#include <QStringList>
#include <algorithm>
#include <system_error>

#include "core/evidence/video.hpp"
#include "core/foundation/hashing.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace fs = std::filesystem;

std::optional<EarlierProtection> find_earlier_protection(Registry& registry,
                                                         const fs::path& source) {
  const std::string name = source.filename().string();
  std::optional<std::string> digest;
  for (const AssetView& view : registry.list_assets()) {  // newest first
    if (view.legacy) continue;
    if (view.source_name != name) continue;
    try {
      // Hashed inside the try, at the first matching name and at most once. A digest still empty
      // in the handler therefore means the source failed, not a manifest.
      if (!digest) digest = sha256_file(source);
      const Json manifest = read_manifest_file(fs::path(view.manifest_path));
      const Json* recorded = manifest.find("original_file_sha256");
      if (recorded != nullptr && recorded->is_string() && recorded->as_string() == *digest) {
        return EarlierProtection{view.twin_id, view.created_utc};
      }
    } catch (const std::exception&) {
      if (!digest) return std::nullopt;  // the source itself is unreadable: protect says why
    }
  }
  return std::nullopt;
}

SourcePreview read_source_preview(const fs::path& source, int box) {
  SourcePreview preview;
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (!ec) preview.bytes = static_cast<std::int64_t>(size);
  QImageReader reader(path_text(source));
  reader.setAutoTransform(true);
  if (!reader.canRead()) return preview;
  QSize full = reader.size();
  if (!full.isValid()) return preview;
  // Quarter turns swap the stored sides.
  const QImageIOHandler::Transformations turn = reader.transformation();
  if (turn & QImageIOHandler::TransformationRotate90) full.transpose();
  preview.width = full.width();
  preview.height = full.height();
  QSize scaled = full.scaled(box, box, Qt::KeepAspectRatio);
  // The reader wants the scaled size in stored orientation. A photo stored as 4000 x 3000 with a
  // quarter turn is shown as 3000 x 4000, fits a box of 96 as 72 x 96, and is requested as 96 x
  // 72.
  if (turn & QImageIOHandler::TransformationRotate90) scaled.transpose();
  if (scaled.width() < full.width()) reader.setScaledSize(scaled);
  // A failed decode gives a null image while width and height stay set.
  preview.thumbnail = reader.read();
  return preview;
}

QString preview_details(const fs::path& source, const SourcePreview& preview) {
  QStringList parts;
  if (preview.bytes >= 0) parts << QString::fromStdString(pretty_size(preview.bytes));
  if (preview.width > 0) {
    parts << QStringLiteral("%1 \u00D7 %2 pixels").arg(preview.width).arg(preview.height);
  } else {
    parts << (is_video_path(source) ? QStringLiteral("video") : QStringLiteral("no preview"));
  }
  return parts.join(QStringLiteral(" \u00B7 "));
}

QString protection_date(const std::string& created_utc) {
  return QString::fromStdString(created_utc.substr(0, std::min<std::size_t>(10, created_utc.size())));
}

}  // namespace lumitra::gui

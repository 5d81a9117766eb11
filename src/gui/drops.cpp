// Files dropped on the window: on the Protect page they become its source (several, or a
// folder, make a batch); on the Verify page a file is taken as if chosen in its dialog and
// verified at once. Other pages take no drops.

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "gui/lumitra_app.hpp"
#include "gui/protect_page.hpp"
#include "gui/verify_page.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

std::vector<std::filesystem::path> dropped_files(const QMimeData* mime) {
  std::vector<std::filesystem::path> paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths.push_back(to_path(url.toLocalFile()));
  }
  return paths;
}

}  // namespace

void LumitraApp::dragEnterEvent(QDragEnterEvent* event) {
  const bool page_takes_files = current_page == PageId::Protect || current_page == PageId::Verify;
  if (page_takes_files && !dropped_files(event->mimeData()).empty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void LumitraApp::dropEvent(QDropEvent* event) {
  const std::vector<std::filesystem::path> paths = dropped_files(event->mimeData());
  if (paths.empty() || current_page == PageId::None) {
    event->ignore();
    return;
  }
  if (current_page == PageId::Protect) {
    event->acceptProposedAction();
    protect_->set_sources(paths);
  } else if (current_page == PageId::Verify) {
    event->acceptProposedAction();
    if (paths.size() > 1) {
      dialogs().warning(this, QStringLiteral("One File at a Time"),
                        QStringLiteral("Drop a single file to verify it."));
      return;
    }
    verify_->file = paths.front();
    if (verify_->file_label) verify_->file_label->setText(path_text(paths.front()));
    verify_->verify_selected_file();
  } else {
    event->ignore();
  }
}

}  // namespace lumitra::gui

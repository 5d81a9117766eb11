// The Web Search and Storage & Recovery pages. Their sidebar buttons work already; the pages
// say that they are not built yet.

#include <QLabel>
#include <QVBoxLayout>

#include "core/registry.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

// Builds a placeholder page in an empty column; the closing stretch takes the spare height, which
// keeps title and note at the top.
void coming_later(QVBoxLayout* column, const QString& title, const QString& text) {
  pack(column, make_label(title, 30, true), {});
  QLabel* note = make_label(text, 14);
  note->setWordWrap(true);
  note->setMaximumWidth(830);
  pack(column, note, Pad::y(5, 16), Place::FillX);
  column->addStretch(1);
}

}  // namespace

void LumitraApp::show_monitor_page() {
  // Set before _clear_content(), which marks the sidebar button of the current page.
  current_page = "web_search";
  _clear_content();
  coming_later(_page_column(35, 25), QStringLiteral("Search Public Web"),
               QStringLiteral("The Web Search page is not built yet. It will come in a later "
                              "version of Lumitra."));
}

// Refuses before anything changes: on a refusal both the selection and the page on view stay as
// they were.
void LumitraApp::select_twin_for_monitor(const std::string& twin_id) {
  std::optional<AssetView> view;
  try {
    view = registry->get_asset(twin_id);
  } catch (...) {
    // A lookup that throws is handled like an unknown Twin, and both get the same notice as a
    // legacy one.
    view.reset();
  }
  // Only the text "legacy" refuses here; a row without this member, or with one that is not text,
  // passes as current.
  const Json* state = view ? view->find("compatibility_state") : nullptr;
  if (!view || (state != nullptr && state->is_string() && state->as_string() == "legacy")) {
    dialogs().information(
        this, QStringLiteral("Legacy Twin"),
        QStringLiteral("Web Search requires a current cloud-registered image. Your legacy "
                       "record is preserved; it cannot be searched using the V4 cloud service "
                       "without verified migration."));
    return;
  }
  // Stored before the page is shown, so the page is built with the new selection in place.
  selected_twin_id = twin_id;
  show_monitor_page();
}

void LumitraApp::show_storage_page() {
  current_page = "storage";
  _clear_content();
  coming_later(_page_column(35, 28), QStringLiteral("Storage & Recovery"),
               QStringLiteral("The Storage & Recovery page is not built yet. It will come in a "
                              "later version of Lumitra."));
}

}  // namespace lumitra::gui

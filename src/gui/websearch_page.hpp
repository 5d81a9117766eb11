#pragma once
// The Web Search page: pick a registered Twin, type search terms and ask the service for public
// copies of it. One search at a time, on a worker thread the page owns; closing the window
// stops it at its next step and joins it.

#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/registry/registry.hpp"
#include "gui/page.hpp"

class QComboBox;
class QImage;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace lumitra::gui {

struct WebMatchCard;
struct WebSearchJob;

class WebSearchPage : public Page {
  Q_OBJECT

 public:
  explicit WebSearchPage(LumitraApp& app);
  ~WebSearchPage() override;

  // ---- Widgets (null while the page is not on view) ----
  QPointer<QComboBox> twin_menu;
  QPointer<QLineEdit> query_entry;
  QPointer<QPushButton> search_button;
  QPointer<QLabel> candidates_counter;
  QPointer<QLabel> matches_counter;
  QPointer<QLabel> rejected_counter;
  QPointer<QPlainTextEdit> log;
  // Each copy a search found as a card: the copy's picture beside the Twin's, the page's
  // address (opened in the browser on click), similarity and classification in words.
  QPointer<QWidget> match_cards;

  // A search has started and its end has not reached the page yet.
  bool search_in_progress = false;

  // Builds the page into the window's content area.
  void show();
  // Shows the page with `twin_id` chosen, unless that Twin cannot be searched (a box says so).
  void select_twin(const std::string& twin_id);
  void search_selected_twin();
  // Opens a found page's address in the browser: only http and https addresses.
  void open_web_address(const QString& address);
  // Main thread: appends `text` to the Search Log later, in posting order (nothing before
  // the page was first built).
  void post_log(const QString& text);
  // Asks a running search to stop at its next step and waits for its thread.
  void stop_and_join();

 private:
  void twin_changed(const QString& value);
  // The view of the window's selected Twin, or nothing when none is selected or the registry
  // lacks it.
  std::optional<AssetView> selected_twin();
  // Main thread. Counts: candidates, visual matches, unavailable; nothing after a failure.
  void finish(std::optional<std::array<std::int64_t, 3>> counts);
  // Runs posted: appends to the Search Log on view, if any.
  void append_log(const QString& text);
  // Runs posted by the worker; replaces the cards of an earlier search on this page.
  void show_matches(const std::vector<WebMatchCard>& cards, const QImage& twin_picture);
  static void work(std::stop_token stop, std::unique_ptr<WebSearchJob> job);

  bool built_ = false;
  std::jthread worker_;
};

// Web searches whose worker thread has not ended yet (any window).
int web_searches_running();

}  // namespace lumitra::gui

// The Web Search page: pick a registered Twin, type search terms and ask the service for public
// copies of it. The search runs on a worker thread so that the window stays responsive; the
// worker writes its progress to the Search Log and its end to the counters through the
// window's post, and touches no widget and no window field itself.

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "core/errors.hpp"
#include "core/registry.hpp"
#include "core/text.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"
#include "monitor/discovery.hpp"

namespace lumitra::gui {

// What one search works with, captured when it starts. The worker owns it; `app` is only
// dereferenced by work posted to the main thread, which runs only while the window lives.
struct WebSearchJob {
  std::shared_ptr<CloudClient> client;
  std::shared_ptr<Registry> registry;
  std::string twin_id;
  std::string query;
  bool video = false;
  bool preview = false;
  std::shared_ptr<MainThreadPost> post;
  LumitraApp* app = nullptr;
};

namespace {

const QString kNoTwins = QStringLiteral("No registered Twins");
const QString kSearchText = QStringLiteral("SEARCH PUBLIC WEB");
const QString kSearchingText = QStringLiteral("SEARCHING\u2026");

// ---- The workers of this process ----
// Each worker's thread is kept until it has finished, so that the process can join it before
// ending, or, when one still runs, end without waiting for it.

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Workers {
  std::mutex mutex;
  std::vector<Worker> list;
};

Workers& workers() {
  static Workers* all = new Workers;  // never destroyed: a worker may outlive static data
  return *all;
}

std::string text_member(const JsonObject& view, std::string_view key) {
  const Json* value = view.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

bool is_legacy(const JsonObject& view) {
  return text_member(view, "compatibility_state") == "legacy";
}

// The file name of a source without its final extension.
QString source_stem(const JsonObject& view) {
  const std::filesystem::path name(text_member(view, "source_name"));
  return path_text(name.filename().stem());
}

// A record as the log shows it: indented by 2, members in order, non-ASCII kept. A text that
// cannot be written as UTF-8 (an unpaired surrogate) is escaped instead of losing the record.
QString json_text(const Json& value) {
  try {
    return QString::fromStdString(write_json(value, JsonFormat::pretty()));
  } catch (const InvalidInput&) {
    JsonFormat escaped = JsonFormat::pretty();
    escaped.ensure_ascii = true;
    return QString::fromStdString(write_json(value, escaped));
  }
}

// The job id as the log names it: a text as it stands, any other value as JSON.
QString job_id_text(const Json* job_id) {
  if (job_id == nullptr || job_id->is_null()) return QStringLiteral("none");
  if (job_id->is_string()) return QString::fromStdString(job_id->as_string());
  return QString::fromStdString(write_json(*job_id, JsonFormat::one_line()));
}

std::int64_t count_member(const Json& record, std::string_view key) {
  const Json* value = record.as_object().find(key);
  return value != nullptr && value->is_int() ? value->as_int64() : 0;
}

QLabel* make_counter(QHBoxLayout* row, const QString& title, std::int64_t value) {
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("counter"));
  frame->setStyleSheet(QStringLiteral("QFrame#counter { background: %1; border-radius: 8px; }")
                           .arg(colours::kSurface));
  auto* inside = new QVBoxLayout(frame);
  inside->setContentsMargins(0, 12, 0, 12);
  auto* label = make_label(title + QLatin1Char('\n') + QString::number(value), 15, true);
  label->setAlignment(Qt::AlignCenter);
  inside->addWidget(label);
  auto* holder = new QWidget;
  auto* pad = new QVBoxLayout(holder);
  pad->setContentsMargins(5, 8, 5, 8);
  pad->addWidget(frame);
  row->addWidget(holder, 1);
  return label;
}

}  // namespace

int web_searches_running() {
  Workers& all = workers();
  std::lock_guard lock(all.mutex);
  int running = 0;
  for (const Worker& w : all.list) running += w.done->load() ? 0 : 1;
  return running;
}

bool join_finished_web_searches() {
  Workers& all = workers();
  std::lock_guard lock(all.mutex);
  bool none_running = true;
  for (auto it = all.list.begin(); it != all.list.end();) {
    if (it->done->load()) {
      it->thread.join();  // it has handed everything back; only its exit remains
      it = all.list.erase(it);
    } else {
      none_running = false;
      ++it;
    }
  }
  return none_running;
}

void LumitraApp::show_monitor_page() {
  current_page = "web_search";
  _clear_content();
  QVBoxLayout* column = _page_column(35, 25);

  pack(column, make_label(QStringLiteral("Search Public Web"), 30, true), {});
  QLabel* intro = make_label(QStringLiteral("Search accessible public images."), 14);
  intro->setWordWrap(true);
  intro->setMaximumWidth(830);
  pack(column, intro, Pad::y(5, 16), Place::FillX);

  // The Twin row.
  QStringList ids;
  try {
    for (const JsonObject& view : registry->list_searchable_twins()) {
      ids << QString::fromStdString(text_member(view, "twin_id"));
    }
  } catch (...) {
    ids.clear();  // a registry that cannot be read offers nothing to search
  }
  auto* twin_row = new QWidget;
  auto* twin_line = new QHBoxLayout(twin_row);
  twin_line->setContentsMargins(0, 0, 0, 0);
  twin_line->setSpacing(0);
  auto* twin_caption = make_label(QStringLiteral("Registered image or video Twin:"));
  twin_line->addSpacing(15);
  twin_line->addWidget(twin_caption);
  twin_line->addSpacing(15);
  monitor_twin_menu = new QComboBox;
  monitor_twin_menu->addItems(ids.isEmpty() ? QStringList{kNoTwins} : ids);
  monitor_twin_menu->setMinimumWidth(260);
  twin_line->addSpacing(10);
  twin_line->addWidget(monitor_twin_menu);
  twin_line->addStretch(1);
  pack(column, twin_row, Pad::y(8, 8), Place::FillX);

  // The query row.
  auto* query_row = new QWidget;
  auto* query_line = new QHBoxLayout(query_row);
  query_line->setContentsMargins(0, 0, 0, 0);
  query_line->setSpacing(0);
  query_line->addSpacing(15);
  query_line->addWidget(make_label(QStringLiteral("Search terms:")));
  query_line->addSpacing(25);
  web_query_entry = new QLineEdit;
  web_query_entry->setFixedWidth(440);
  web_query_entry->setMinimumHeight(34);
  web_query_entry->setPlaceholderText(QStringLiteral("Name, title or other public clues"));
  query_line->addWidget(web_query_entry);
  query_line->addStretch(1);
  pack(column, query_row, Pad::y(8 + 10, 8 + 10), Place::FillX);

  web_search_button = make_button(kSearchText);
  web_search_button->setFixedHeight(42);
  web_search_button->setMinimumWidth(220);
  pack(column, web_search_button, Pad::y(12, 5));
  connect(web_search_button, &QPushButton::clicked, this,
          &LumitraApp::search_selected_twin_on_web);
  connect(web_query_entry, &QLineEdit::returnPressed, this,
          &LumitraApp::search_selected_twin_on_web);

  QLabel* note = make_label(
      QStringLiteral("Results are candidate leads, not verified evidence of misuse. Video search "
                     "returns unverified web leads, not visual matches or piracy proof."),
      12);
  note->setWordWrap(true);
  note->setMaximumWidth(850);
  note->setForegroundRole(QPalette::PlaceholderText);
  pack(column, note, Pad::y(5, 5), Place::FillX);

  auto* counters = new QWidget;
  auto* counter_line = new QHBoxLayout(counters);
  counter_line->setContentsMargins(0, 0, 0, 0);
  counter_line->setSpacing(0);
  candidates_counter = make_counter(counter_line, QStringLiteral("Candidates"), 0);
  matches_counter = make_counter(counter_line, QStringLiteral("Visual matches"), 0);
  rejected_counter = make_counter(counter_line, QStringLiteral("Unavailable"), 0);
  pack(column, counters, Pad::y(8, 8), Place::FillX);

  pack(column, make_label(QStringLiteral("Search Log"), 16, true), Pad::y(12, 5));

  monitor_log = new QPlainTextEdit;
  monitor_log->setReadOnly(true);
  monitor_log->setTabChangesFocus(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  monitor_log->setFont(mono);
  // Asks for 250 pixels and takes what is left; at the smallest window it gives way.
  monitor_log->setMinimumHeight(90);
  QWidget* log_holder = pack(column, monitor_log, {}, Place::FillX);
  log_holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->setStretchFactor(log_holder, 1);
  monitor_page_built_ = true;

  // The menu always shows the Twin that a search would use.
  if (!selected_twin_id || !ids.contains(QString::fromStdString(*selected_twin_id))) {
    selected_twin_id = ids.isEmpty() ? std::nullopt
                                     : std::optional<std::string>(ids.front().toStdString());
  }
  monitor_twin_menu->setCurrentText(selected_twin_id ? QString::fromStdString(*selected_twin_id)
                                                     : kNoTwins);
  connect(monitor_twin_menu, &QComboBox::textActivated, this, &LumitraApp::_monitor_twin_changed);
  if (std::optional<JsonObject> view = _get_selected_twin()) {
    web_query_entry->setText(source_stem(*view));
  }
  if (_search_in_progress) {
    // A search started on an earlier visit is still running: the button says so.
    web_search_button->setEnabled(false);
    web_search_button->setText(kSearchingText);
  }

  _monitor_log(QStringLiteral("Connect your Lumitra account before searching."));
  bool legacy = false;
  try {
    for (const JsonObject& view : registry->list_assets()) legacy = legacy || is_legacy(view);
  } catch (...) {
    legacy = false;
  }
  if (legacy) {
    _monitor_log(QStringLiteral("Older registry records are preserved in My Twins. They require "
                                "verified migration before V4 Web Search."));
  }
}

void LumitraApp::_monitor_twin_changed(const QString& value) {
  if (value == kNoTwins) return;
  selected_twin_id = value.toStdString();
  if (std::optional<JsonObject> view = _get_selected_twin()) {
    if (web_query_entry) web_query_entry->setText(source_stem(*view));
  }
  _monitor_log(QStringLiteral("Selected Twin: ") + value);
}

void LumitraApp::select_twin_for_monitor(const std::string& twin_id) {
  std::optional<JsonObject> view;
  try {
    view = registry->get_asset(twin_id);
  } catch (...) {
    view.reset();
  }
  if (!view || is_legacy(*view)) {
    dialogs().information(
        this, QStringLiteral("Legacy Twin"),
        QStringLiteral("Web Search requires a current cloud-registered image. Your legacy "
                       "record is preserved; it cannot be searched using the V4 cloud service "
                       "without verified migration."));
    return;
  }
  selected_twin_id = twin_id;
  show_monitor_page();
}

std::optional<JsonObject> LumitraApp::_get_selected_twin() {
  if (!selected_twin_id) return std::nullopt;
  try {
    return registry->get_asset(*selected_twin_id);
  } catch (...) {
    return std::nullopt;
  }
}

void LumitraApp::search_selected_twin_on_web() {
  if (_search_in_progress) return;
  const std::optional<JsonObject> asset = _get_selected_twin();
  if (!asset) {
    dialogs().warning(this, QStringLiteral("Select Twin"),
                      QStringLiteral("Select a registered image or video Twin first."));
    return;
  }
  const std::string media = text_member(*asset, "media_type");
  if (is_legacy(*asset) || (media != "image" && media != "video") ||
      text_member(*asset, "receipt_json").empty()) {
    dialogs().information(this, QStringLiteral("Registered Twin required"),
                          QStringLiteral("Select a current cloud-registered image or video "
                                         "Twin. Legacy records require verified migration."));
    return;
  }
  std::shared_ptr<CloudClient> client;
  try {
    client = _require_cloud();
  } catch (...) {
    dialogs().error(this, QStringLiteral("Connect Account"),
                    error_message(std::current_exception()));
    return;
  }
  const std::string query =
      strip_whitespace(web_query_entry ? web_query_entry->text().toStdString() : std::string());
  if (code_point_count(query) < discovery::MIN_QUERY_CHARS) {
    dialogs().warning(this, QStringLiteral("Search terms"),
                      QStringLiteral("Enter at least three characters of relevant search terms."));
    return;
  }
  const std::string twin_id = *selected_twin_id;
  const bool video = media == "video";
  bool preview = false;
  if (!video) {
    preview = dialogs().ask_yes_no(
        this, QStringLiteral("Smart Search \u2014 image preview"),
        QStringLiteral("Allow Lumitra to send a reduced-size, metadata-stripped preview of this "
                       "Twin to its secure backend for third-party visual image discovery?\n\n"
                       "The original remains on your device. Choose No for text-only discovery. "
                       "Public search cannot guarantee finding every copy."));
    // The question ran an event loop of its own; a search may have started meanwhile.
    if (_search_in_progress) return;
  }

  _search_in_progress = true;
  if (web_search_button) {
    web_search_button->setEnabled(false);
    web_search_button->setText(kSearchingText);
  }
  _monitor_log(QStringLiteral("Searching public web candidates for ") +
               QString::fromStdString(twin_id) + QStringLiteral(" \u2026"));

  auto job = std::make_unique<WebSearchJob>();
  job->client = std::move(client);
  job->registry = registry;
  job->twin_id = twin_id;
  job->query = query;
  job->video = video;
  job->preview = preview;
  job->post = post_.shared();
  job->app = this;
  auto done = std::make_shared<std::atomic<bool>>(false);
  join_finished_web_searches();  // earlier workers' threads are released, not kept for the session
  try {
    Workers& all = workers();
    std::lock_guard lock(all.mutex);
    all.list.push_back(Worker{std::thread([job = std::move(job), done]() mutable {
                                _web_search_worker(std::move(job));
                                done->store(true);
                              }),
                              done});
  } catch (...) {
    // No thread could be started: the search ends here as a failed one.
    _monitor_log(QStringLiteral("Public web search failed: ") +
                 error_message(std::current_exception()));
    _finish_web_search(std::nullopt);
  }
}

void LumitraApp::_web_search_worker(std::unique_ptr<WebSearchJob> job) {
  const std::shared_ptr<MainThreadPost> post = job->post;
  LumitraApp* const app = job->app;
  const auto log = [&](const QString& text) {
    post->post([app, text] { app->_append_monitor_log(text); });
  };
  std::optional<std::array<std::int64_t, 3>> counts;
  try {
    const Json result =
        job->video
            ? search_registered_video(*job->client, *job->registry, job->twin_id, job->query)
            : search_registered_image(*job->client, *job->registry, job->twin_id, job->query,
                                      job->preview);
    // Nothing else of the search needs them: let them go before the log is written.
    job->client.reset();
    job->registry.reset();
    const JsonObject& record = result.as_object();
    log(QStringLiteral("Search job: ") + job_id_text(record.find("job_id")));
    const std::int64_t candidates = count_member(result, "provider_candidates");
    log(QStringLiteral("Provider candidates: ") + QString::number(candidates));
    if (job->video) {
      log(QStringLiteral("UNVERIFIED VIDEO LEADS - not visual matches or proof of piracy"));
    }
    std::int64_t matches = 0;
    if (const Json* list = record.find("matches"); list != nullptr && list->is_array()) {
      for (const Json& match : list->as_array()) log(json_text(match));
      matches = static_cast<std::int64_t>(list->as_array().size());
    }
    if (const Json* scope = record.find("scope"); scope != nullptr && scope->is_string()) {
      log(QString::fromStdString(scope->as_string()));
    }
    counts = std::array<std::int64_t, 3>{candidates, job->video ? 0 : matches,
                                         count_member(result, "download_or_validation_failures")};
  } catch (...) {
    log(QStringLiteral("Public web search failed: ") + error_message(std::current_exception()));
    counts.reset();
  }
  job->client.reset();
  job->registry.reset();
  post->post([app, counts] { app->_finish_web_search(counts); });
}

void LumitraApp::_finish_web_search(std::optional<std::array<std::int64_t, 3>> counts) {
  _search_in_progress = false;
  if (current_page != "web_search") return;
  if (web_search_button) {
    web_search_button->setEnabled(true);
    web_search_button->setText(kSearchText);
  }
  if (!counts) return;
  const auto set = [](QLabel* counter, const QString& title, std::int64_t value) {
    if (counter) counter->setText(title + QLatin1Char('\n') + QString::number(value));
  };
  set(candidates_counter, QStringLiteral("Candidates"), (*counts)[0]);
  set(matches_counter, QStringLiteral("Visual matches"), (*counts)[1]);
  set(rejected_counter, QStringLiteral("Unavailable"), (*counts)[2]);
}

void LumitraApp::_monitor_log(const QString& text) {
  if (!monitor_page_built_) return;
  post_->post([this, text] { _append_monitor_log(text); });
}

void LumitraApp::_append_monitor_log(const QString& text) {
  if (!monitor_log) return;  // the page is not on view: the line is dropped
  QTextCursor end(monitor_log->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text + QStringLiteral("\n\n"));
  monitor_log->verticalScrollBar()->setValue(monitor_log->verticalScrollBar()->maximum());
}

}  // namespace lumitra::gui

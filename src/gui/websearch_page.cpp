// The Web Search page: pick a registered Twin, type search terms and ask the service for public
// copies of it. The search runs on a worker thread so that the window stays responsive; the
// worker writes its progress to the Search Log and its end to the counters through the
// window's post, and touches no widget and no window field itself.

#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QUrl>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "core/foundation/cancellation.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/text.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"
#include "gui/account_controls.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/websearch_page.hpp"
#include "gui/theme.hpp"
#include "gui/twin_list.hpp"
#include "gui/widgets.hpp"
#include "monitor/discovery.hpp"

namespace lumitra::gui {

// What one search works with, captured when it starts. The worker owns it; `page` is only
// dereferenced by work posted to the main thread, which runs only while the window lives.
struct WebSearchJob {
  std::shared_ptr<CloudClient> client;
  std::shared_ptr<Registry> registry;
  std::string twin_id;
  std::string query;
  // Chooses the search function in work(), and keeps leads out of the count of visual matches.
  bool video = false;
  // The user's answer to the preview question; it stays false for a video, where the question is
  // not asked.
  bool preview = false;
  // Shared, so work() can take its own reference and still post the end after the job has let go
  // of the client and the registry.
  std::shared_ptr<MainThreadPost> post;
  WebSearchPage* page = nullptr;
};

// One found copy as its card shows it. Made on the worker from the match record (which the
// log shows unchanged) and the picture the copy was judged on.
struct WebMatchCard {
  QString classification;  // the record's own word
  QString page_url;        // empty when the record has none
  QString image_url;
  // Left empty when the record holds no number, so that a missing score is not shown as 0%.
  std::optional<double> similarity;  // image matches only
  std::optional<double> regional_similarity;
  QString regional_match;
  QString note;
  QImage picture;  // the copy, fitted for the card; null for a video lead
};

namespace {

// Stands in the menu when no Twin can be searched. It is a caption and not an id, so
// twin_changed() compares against it before storing a selection.
const QString kNoTwins = QStringLiteral("No registered Twins");
// Width of a card's picture box in pixels. The height is three quarters of it, 150 * 3 / 4 = 112
// in whole numbers, and pictures are fitted into a square of twice the width, 300 by 300.
constexpr int kCardPicture = 150;
constexpr const char* kLink = "#7CB8F0";  // a link on the card's surface, above 4.5:1
const QString kSearchText = QStringLiteral("SEARCH PUBLIC WEB");
const QString kSearchingText = QStringLiteral("SEARCHING\u2026");

// Search threads not yet ended, for whoever must know that none outlives its window.
std::atomic<int> searches_running{0};

// The file name of a source without its final extension.
QString source_stem(const AssetView& view) {
  // Only the last extension goes: "beach.summer.jpg" gives "beach.summer". The result is the
  // suggested search text for the Twin.
  const std::filesystem::path name(view.source_name);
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
  // A missing member and a JSON null both read "none". The text "a7" is shown without quotes, and
  // the number 42 as 42.
  if (job_id == nullptr || job_id->is_null()) return QStringLiteral("none");
  if (job_id->is_string()) return QString::fromStdString(job_id->as_string());
  return QString::fromStdString(write_json(*job_id, JsonFormat::one_line()));
}

// A member that is missing or not an integer counts as 0, so an incomplete record still fills the
// counters. The record itself must be an object.
std::int64_t count_member(const Json& record, std::string_view key) {
  const Json* value = record.as_object().find(key);
  return value != nullptr && value->is_int() ? value->as_int64() : 0;
}

// What a classification means, in plain words, and the colour it is shown in.
std::pair<QString, const char*> classification_words(const QString& classification) {
  // The comparison is exact, including case. The constant is read up to its terminating zero, so a
  // constant added to this chain has to be zero-terminated.
  if (classification == QLatin1String(discovery::WATERMARK_CORROBORATED.data())) {
    return {QStringLiteral("Your photo: its hidden mark names this Twin, and it looks like it"),
            colours::kSignedIn};
  }
  if (classification == QLatin1String(discovery::REGIONAL_MATCH.data())) {
    return {QStringLiteral("Part of your photo may be used here"), colours::kRetained};
  }
  if (classification == QLatin1String(discovery::STRONG_VISUAL.data())) {
    return {QStringLiteral("Looks very much like your photo"), colours::kRetained};
  }
  if (classification == QLatin1String(discovery::POSSIBLE_VISUAL.data())) {
    return {QStringLiteral("Looks somewhat like your photo"), colours::kText};
  }
  if (classification == QLatin1String(discovery::VIDEO_LEAD.data())) {
    return {QStringLiteral("A page that may show your video (not checked)"), colours::kText};
  }
  // A word not listed above is shown as it came, in the ordinary text colour, so an unfamiliar
  // classification still gets a headline.
  return {classification, colours::kText};
}

QString percent(double score) {
  // Clamped before rounding, so a score slightly outside 0 to 1 cannot show as more than 100% or
  // less than 0%: 0.875 becomes 88%, 1.2 becomes 100%.
  return QString::number(static_cast<int>(std::lround(std::clamp(score, 0.0, 1.0) * 100))) +
         QLatin1Char('%');
}

// Joins the scores that are present. With 0.91, 0.87 and the region "left" it reads "Whole picture
// 91% alike · best region 87% alike (left)". A region name without a regional score is left out,
// and with neither score the text is empty, for which show_matches() adds no line.
QString similarity_words(const WebMatchCard& card) {
  QStringList parts;
  if (card.similarity) parts << QStringLiteral("Whole picture ") + percent(*card.similarity) +
                                    QStringLiteral(" alike");
  if (card.regional_similarity) {
    QString region = QStringLiteral("best region ") + percent(*card.regional_similarity) +
                     QStringLiteral(" alike");
    if (!card.regional_match.isEmpty()) {
      region += QStringLiteral(" (") + card.regional_match + QLatin1Char(')');
    }
    parts << region;
  }
  return parts.join(QStringLiteral(" \u00B7 "));
}

// A missing member and one of another type both give an empty string, which the card treats as
// nothing to show.
QString text_of(const Json* value) {
  return value != nullptr && value->is_string() ? QString::fromStdString(value->as_string())
                                                : QString();
}

// Keeps "no score" apart from a score of 0, which similarity_words() would print as 0%.
std::optional<double> number_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_double();
}

// A picture fitted for a card (twice its box, for high-density screens).
QImage card_picture(const RgbImage& picture) {
  // A picture without area becomes a null image, for which CardPicture paints the placeholder.
  if (picture.width <= 0 || picture.height <= 0) return {};
  const RgbImage fitted = fit_within(picture, 2 * kCardPicture, 2 * kCardPicture);
  // This QImage only wraps the pixels of `fitted`, which go when the function returns, so copy()
  // must take them over. The line length is given because the rows are packed: at a width of 299 a
  // row is 897 bytes, while QImage would otherwise assume rows padded to a multiple of 4, here
  // 900.
  return QImage(fitted.pixels.data(), fitted.width, fitted.height, fitted.width * 3,
                QImage::Format_RGB888)
      .copy();
}

// Builds the card from whatever the record offers; a missing member leaves its field empty instead
// of failing. `match` must be an object, which work() checks before making a card for a video
// lead. `picture` is read during the call and not kept; null means a card without a picture.
WebMatchCard card_of(const Json& match, const RgbImage* picture) {
  WebMatchCard card;
  const JsonObject& record = match.as_object();
  card.classification = text_of(record.find("classification"));
  card.page_url = text_of(record.find("page_url"));
  card.image_url = text_of(record.find("image_url"));
  card.similarity = number_of(record.find("similarity"));
  card.regional_similarity = number_of(record.find("regional_similarity"));
  card.regional_match = text_of(record.find("regional_match"));
  card.note = text_of(record.find("note"));
  if (picture != nullptr) card.picture = card_picture(*picture);
  return card;
}

// A picture in a fixed box, fitted; the placeholder where there is none.
class CardPicture final : public QWidget {
 public:
  CardPicture(QImage image, QString media_type) : image_(std::move(image)), media_(std::move(media_type)) {
    setFixedSize(kCardPicture, kCardPicture * 3 / 4);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // A null image is an ordinary case here: the Twin's file could not be decoded, or the copy
    // came without usable pixels.
    if (image_.isNull()) {
      paint_thumbnail_placeholder(&painter, rect(), media_, false);
    } else {
      paint_thumbnail(&painter, rect(), image_);
    }
  }

 private:
  QImage image_;
  QString media_;
};

// Adds one counter box to the row and returns its label, so that finish() can rewrite the number
// later. Title and value share one text with a line break between them, so an update has to write
// both. The equal stretch gives the counters in the row the same share of its width.
QLabel* make_counter(QHBoxLayout* row, const QString& title, std::int64_t value) {
  auto* frame = new QFrame;
  // The name ties the style to this frame. A plain QFrame rule would also reach the label inside,
  // since QLabel is a QFrame.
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

// The count rises before a thread is created and falls after work() has returned, so a search that
// is just starting or just ending is still included.
int web_searches_running() { return searches_running.load(); }

WebSearchPage::WebSearchPage(LumitraApp& app) : Page(app) {}

// The worker is joined here, before the page's members go, because it holds a plain pointer to
// this page for the calls it posts.
WebSearchPage::~WebSearchPage() { stop_and_join(); }

// Asks the worker to stop and blocks until it has ended. Does nothing when no search was started
// or the last one is already joined, so calling it again, as the destructor may, is harmless.
void WebSearchPage::stop_and_join() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

// Builds the page anew on every visit. The selected Twin lives in app_ and a running search in
// search_in_progress, so both carry over; the log, the counters and the cards start empty again.
// The widgets come first, then the selection is settled, and the hints are logged last because
// they need the log to exist.
void WebSearchPage::show() {
  app_.current_page = PageId::WebSearch;
  app_._clear_content();
  QVBoxLayout* column = app_._page_column(35, 25);

  pack(column, make_label(QStringLiteral("Search Public Web"), 30, true), {});
  QLabel* intro = make_label(QStringLiteral("Search accessible public images."), 14);
  intro->setWordWrap(true);
  intro->setMaximumWidth(830);
  pack(column, intro, Pad::y(5, 16), Place::FillX);

  // The Twin row.
  QStringList ids;
  try {
    for (const AssetView& view : app_.registry->list_searchable_twins()) {
      ids << QString::fromStdString(view.twin_id);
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
  twin_menu = new QComboBox;
  twin_menu->addItems(ids.isEmpty() ? QStringList{kNoTwins} : ids);
  twin_menu->setMinimumWidth(260);
  twin_line->addSpacing(10);
  twin_line->addWidget(twin_menu);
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
  query_entry = new QLineEdit;
  query_entry->setFixedWidth(440);
  query_entry->setMinimumHeight(34);
  query_entry->setPlaceholderText(QStringLiteral("Name, title or other public clues"));
  query_line->addWidget(query_entry);
  query_line->addStretch(1);
  pack(column, query_row, Pad::y(8 + 10, 8 + 10), Place::FillX);

  search_button = make_button(kSearchText);
  search_button->setFixedHeight(42);
  search_button->setMinimumWidth(220);
  pack(column, search_button, Pad::y(12, 5));
  // The button and the Return key start the same search. Disabling the button does not stop Return
  // in the text field, so search_selected_twin() checks search_in_progress itself.
  connect(search_button, &QPushButton::clicked, this,
          &WebSearchPage::search_selected_twin);
  connect(query_entry, &QLineEdit::returnPressed, this,
          &WebSearchPage::search_selected_twin);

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
  // finish() writes these titles again together with the new values, so a change of wording has to
  // be made in both places.
  candidates_counter = make_counter(counter_line, QStringLiteral("Candidates"), 0);
  matches_counter = make_counter(counter_line, QStringLiteral("Visual matches"), 0);
  rejected_counter = make_counter(counter_line, QStringLiteral("Unavailable"), 0);
  pack(column, counters, Pad::y(8, 8), Place::FillX);

  // The log, and beside it the cards of the copies found.
  auto* bottom = new QWidget;
  auto* bottom_line = new QHBoxLayout(bottom);
  bottom_line->setContentsMargins(0, 0, 0, 0);
  bottom_line->setSpacing(15);
  auto* log_side = new QWidget;
  auto* log_column = new QVBoxLayout(log_side);
  log_column->setContentsMargins(0, 0, 0, 0);
  log_column->setSpacing(0);
  bottom_line->addWidget(log_side, 1);
  pack(log_column, make_label(QStringLiteral("Search Log"), 16, true), Pad::y(12, 5));

  auto* cards_side = new QWidget;
  auto* cards_column = new QVBoxLayout(cards_side);
  cards_column->setContentsMargins(0, 0, 0, 0);
  cards_column->setSpacing(0);
  pack(cards_column, make_label(QStringLiteral("Found copies"), 16, true), Pad::y(12, 5));
  auto* cards_scroll = new QScrollArea;
  cards_scroll->setObjectName(QStringLiteral("web_match_scroll"));
  // The list takes the width of the scroll area, so long texts wrap inside the cards instead of
  // running out of sight; there is no horizontal scroll bar to reach them with.
  cards_scroll->setWidgetResizable(true);
  cards_scroll->setFrameShape(QFrame::NoFrame);
  cards_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // show_matches() empties and refills this widget and expects its layout to be a QVBoxLayout.
  match_cards = new QWidget;
  auto* cards_list = new QVBoxLayout(match_cards);
  cards_list->setContentsMargins(0, 0, 0, 0);
  cards_list->setSpacing(10);
  QLabel* empty = make_label(
      QStringLiteral("Copies a search finds appear here, each beside your Twin."), 13);
  empty->setWordWrap(true);
  empty->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  cards_list->addWidget(empty);
  // Takes the spare height, so that the entries stay at the top.
  cards_list->addStretch(1);
  cards_scroll->setWidget(match_cards);
  cards_column->addWidget(cards_scroll, 1);
  // Two pictures side by side, the card's left and right margins and the gap between the pictures
  // at 10 each, and 16 more: 300 + 30 + 16 = 346 pixels. A change to the margins or the spacing in
  // show_matches() has to be carried over here.
  cards_side->setFixedWidth(2 * kCardPicture + 3 * 10 + 16);
  bottom_line->addWidget(cards_side, 0);
  QWidget* bottom_holder = pack(column, bottom, {}, Place::FillX);
  bottom_holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  // The log and the cards take the height that the rows above leave over.
  column->setStretchFactor(bottom_holder, 1);

  log = new QPlainTextEdit;
  log->setReadOnly(true);
  log->setTabChangesFocus(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  log->setFont(mono);
  // Asks for 250 pixels and takes what is left; at the smallest window it gives way.
  log->setMinimumHeight(90);
  QWidget* log_holder = pack(log_column, log, {}, Place::FillX);
  log_holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  log_column->setStretchFactor(log_holder, 1);
  // post_log() drops lines until this is set, so it must come after the log is made and before the
  // first hint below.
  built_ = true;

  // The menu always shows the Twin that a search would use.
  if (!app_.selected_twin_id || !ids.contains(QString::fromStdString(*app_.selected_twin_id))) {
    // A selection that the list does not offer is replaced by the first id, or cleared when the
    // list is empty. With T1 and T2 listed, a remembered T9 becomes T1. The selection belongs to
    // the window, so the change lasts beyond this page.
    app_.selected_twin_id = ids.isEmpty() ? std::nullopt
                                     : std::optional<std::string>(ids.front().toStdString());
  }
  twin_menu->setCurrentText(app_.selected_twin_id ? QString::fromStdString(*app_.selected_twin_id)
                                                     : kNoTwins);
  // textActivated reports a choice made by the user and not a change made by code, so restoring
  // the selection above logs no "Selected Twin" line.
  connect(twin_menu, &QComboBox::textActivated, this, &WebSearchPage::twin_changed);
  // The suggestion is filled in on every visit, so terms typed on an earlier one are not kept.
  if (std::optional<AssetView> view = selected_twin()) {
    query_entry->setText(source_stem(*view));
  }
  if (search_in_progress) {
    // A search started on an earlier visit is still running: the button says so.
    search_button->setEnabled(false);
    search_button->setText(kSearchingText);
  }

  // Said only to someone who is not signed in: a search needs a signed-in account.
  if (!app_.account().cloud_client || app_.account().cloud_client->token().empty()) {
    post_log(QStringLiteral("Connect your Lumitra account before searching."));
  }
  // One legacy record is enough for the hint. If the registry cannot be read, only the hint is
  // lost; the page is already complete.
  bool legacy = false;
  try {
    for (const AssetView& view : app_.registry->list_assets()) legacy = legacy || view.legacy;
  } catch (...) {
    legacy = false;
  }
  if (legacy) {
    post_log(QStringLiteral("Older registry records are preserved in My Twins. They require "
                                "verified migration before V4 Web Search."));
  }
}

// Choosing a Twin also replaces the search terms with the name of its source file, including terms
// the user has typed, so that terms meant for one Twin are not sent for another.
void WebSearchPage::twin_changed(const QString& value) {
  if (value == kNoTwins) return;
  app_.selected_twin_id = value.toStdString();
  if (std::optional<AssetView> view = selected_twin()) {
    if (query_entry) query_entry->setText(source_stem(*view));
  }
  post_log(QStringLiteral("Selected Twin: ") + value);
}

// Opens the page with the given Twin chosen. An unknown id, a failed read and a legacy record all
// end in the same message and leave the selection as it was. The id is stored before show(), which
// reads it to set the menu and falls back to the first entry if the list of searchable Twins does
// not hold it.
void WebSearchPage::select_twin(const std::string& twin_id) {
  std::optional<AssetView> view;
  try {
    view = app_.registry->get_asset(twin_id);
  } catch (...) {
    view.reset();
  }
  if (!view || view->legacy) {
    app_.dialogs().information(
        &app_, QStringLiteral("Legacy Twin"),
        QStringLiteral("Web Search requires a current cloud-registered image. Your legacy "
                       "record is preserved; it cannot be searched using the V4 cloud service "
                       "without verified migration."));
    return;
  }
  app_.selected_twin_id = twin_id;
  show();
}

// Reads the record afresh on every call, so a Twin removed since the menu was filled is noticed. A
// registry that fails is treated like no selection, and the callers need handle just one case.
std::optional<AssetView> WebSearchPage::selected_twin() {
  if (!app_.selected_twin_id) return std::nullopt;
  try {
    return app_.registry->get_asset(*app_.selected_twin_id);
  } catch (...) {
    return std::nullopt;
  }
}

// Runs on the main thread in three steps: check the Twin, the account and the terms; ask about the
// preview; then pack all that the search needs into a job and start the worker. A failed check
// returns before anything is marked as running, so there is nothing to undo.
void WebSearchPage::search_selected_twin() {
  if (search_in_progress) return;
  const std::optional<AssetView> asset = selected_twin();
  if (!asset) {
    app_.dialogs().warning(&app_, QStringLiteral("Select Twin"),
                      QStringLiteral("Select a registered image or video Twin first."));
    return;
  }
  const std::string media = asset->media_type;
  // The receipt is required as well as the media type: a record without one is turned away here,
  // before the account is asked for.
  if (asset->legacy || (media != "image" && media != "video") ||
      asset->receipt_json.empty()) {
    app_.dialogs().information(&app_, QStringLiteral("Registered Twin required"),
                          QStringLiteral("Select a current cloud-registered image or video "
                                         "Twin. Legacy records require verified migration."));
    return;
  }
  std::shared_ptr<CloudClient> client;
  try {
    // Failure comes as an exception, whose text is shown to the user. The client obtained here
    // goes into the job, so the worker does not have to ask the window for it.
    client = app_.account().require_cloud();
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Connect Account"),
                    app_.error_message(std::current_exception()));
    return;
  }
  // Blanks at the ends are removed before counting, so they cannot make up the minimum. The length
  // is counted in code points and not bytes: "né" counts as 2 although it takes 3 bytes in UTF-8.
  const std::string query =
      strip_whitespace(query_entry ? query_entry->text().toStdString() : std::string());
  if (code_point_count(query) < discovery::MIN_QUERY_CHARS) {
    app_.dialogs().warning(&app_, QStringLiteral("Search terms"),
                      QStringLiteral("Enter at least three characters of relevant search terms."));
    return;
  }
  // Copied before the question below, whose event loop could let the selection change. The search
  // then uses the Twin that was checked above.
  const std::string twin_id = *app_.selected_twin_id;
  const bool video = media == "video";
  bool preview = false;
  if (!video) {
    preview = app_.dialogs().ask_yes_no(
        &app_, QStringLiteral("Smart Search \u2014 image preview"),
        QStringLiteral("Allow Lumitra to send a reduced-size, metadata-stripped preview of this "
                       "Twin to its secure backend for third-party visual image discovery?\n\n"
                       "The original remains on your device. Choose No for text-only discovery. "
                       "Public search cannot guarantee finding every copy."));
    // The question ran an event loop of its own; a search may have started meanwhile.
    if (search_in_progress) return;
  }

  // Set before the worker exists and cleared in finish(), both on the main thread, so a plain flag
  // is enough to keep a second search out.
  search_in_progress = true;
  if (search_button) {
    search_button->setEnabled(false);
    search_button->setText(kSearchingText);
  }
  post_log(QStringLiteral("Searching public web candidates for ") +
               QString::fromStdString(twin_id) + QStringLiteral(" \u2026"));

  auto job = std::make_unique<WebSearchJob>();
  job->client = std::move(client);
  // A shared reference keeps the registry alive for as long as the worker uses it, whatever the
  // window does with its own.
  job->registry = app_.registry;
  job->twin_id = twin_id;
  job->query = query;
  job->video = video;
  job->preview = preview;
  job->post = app_.post();
  job->page = this;
  if (worker_.joinable()) worker_.join();  // the previous search has handed everything back
  try {
    // Counted before the thread is created, so that web_searches_running() cannot miss one that is
    // starting. If the creation throws, the handler below takes the count back.
    searches_running.fetch_add(1);
    // The lambda is mutable because the job is moved out of it into work(). The job is destroyed
    // before the count falls, so a count of 0 also means that no search still holds a client or a
    // registry through its job.
    worker_ = std::jthread([job = std::move(job)](std::stop_token stop) mutable {
      work(std::move(stop), std::move(job));
      searches_running.fetch_sub(1);
    });
  } catch (...) {
    // No thread could be started: the search ends here as a failed one.
    searches_running.fetch_sub(1);
    post_log(QStringLiteral("Public web search failed: ") +
                 app_.error_message(std::current_exception()));
    // Called directly, as this is the main thread already. It clears the flag and frees the
    // button, without which no further search could start.
    finish(std::nullopt);
  }
}

// The worker's side of a search. It runs the search, turns what was found into cards and log
// lines, and posts these and the final counts to the main thread; `page` is used nowhere but
// inside posted calls. An exception becomes a log line and an end without counts, so unless the
// window is closing, finish() is posted in either case.
void WebSearchPage::work(std::stop_token stop, std::unique_ptr<WebSearchJob> job) {
  // Closing the window stops the search's transfers, so the join that follows is quick.
  const CancelScope cancel_on_close(stop);
  const std::shared_ptr<MainThreadPost> post = job->post;
  WebSearchPage* const page = job->page;
  // The posted call runs later on another thread, so it holds its own copy of the text.
  const auto log = [&](const QString& text) {
    post->post([page, text] { page->append_log(text); });
  };
  // Stays empty when the search fails, which tells finish() to leave the counters alone.
  std::optional<std::array<std::int64_t, 3>> counts;
  std::vector<WebMatchCard> cards;
  try {
    // Each copy found keeps the picture it was judged on, fitted for its card.
    const FoundCopy keep_card = [&cards](const Json& match, const RgbImage& picture) {
      // Reduced to card size at once, so the full pictures of the copies need not be held until
      // the search ends.
      cards.push_back(card_of(match, &picture));
    };
    // An image search reports its copies through keep_card as it goes. A video search is given no
    // such callback; its cards are made from the match list further down.
    const Json result =
        job->video
            ? search_registered_video(*job->client, *job->registry, job->twin_id, job->query)
            : search_registered_image(*job->client, *job->registry, job->twin_id, job->query,
                                      job->preview, keep_card);
    // The window is closing: nothing more of the search will be shown.
    if (stop.stop_requested()) return;
    // The Twin's own picture beside each copy, made here rather than on the window's thread.
    QImage twin_picture;
    // Decoding the Twin's file is worth it only if there is a copy to set beside it, and video
    // cards show no pictures.
    if (!job->video && !cards.empty()) {
      try {
        const std::optional<AssetView> view = job->registry->get_asset(job->twin_id);
        if (view) {
          twin_picture = card_picture(
              decode_image(std::filesystem::path(view->twin_path)));
        }
      } catch (const std::exception&) {
        twin_picture = QImage();  // the placeholder stands for it
      }
    }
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
    // A result without a list of matches is not an error: it counts as 0 matches, and the rest of
    // the record is still reported.
    if (const Json* list = record.find("matches"); list != nullptr && list->is_array()) {
      for (const Json& match : list->as_array()) {
        log(json_text(match));
        // Image cards already exist from keep_card, so making them here too would show them twice.
        // An entry that is not an object is logged and counted but gets no card, because card_of()
        // needs an object.
        if (job->video && match.is_object()) cards.push_back(card_of(match, nullptr));
      }
      matches = static_cast<std::int64_t>(list->as_array().size());
    }
    // The cards are moved into the call, so `cards` must not be used after this. An empty list is
    // posted too: show_matches() then removes the cards of the previous search and says that
    // nothing was found.
    post->post([page, cards = std::move(cards), twin_picture] {
      page->show_matches(cards, twin_picture);
    });
    if (const Json* scope = record.find("scope"); scope != nullptr && scope->is_string()) {
      log(QString::fromStdString(scope->as_string()));
    }
    // The order is the one finish() reads: candidates, matches, failures. Leads for a video have
    // not been compared with it, so a video search with 5 leads still reports 0 visual matches.
    counts = std::array<std::int64_t, 3>{candidates, job->video ? 0 : matches,
                                         count_member(result, "download_or_validation_failures")};
  } catch (...) {
    // Called on the class and not on a window object, which this thread must not touch.
    log(QStringLiteral("Public web search failed: ") +
        LumitraApp::error_message(std::current_exception()));
    counts.reset();
  }
  // After a failure these may still be held; after a success they are already empty and this does
  // nothing. Either way they are released before the end is announced.
  job->client.reset();
  job->registry.reset();
  // Posted after the log lines and the cards, as it is this call that allows the next search.
  post->post([page, counts] { page->finish(counts); });
}

// Ends a search on the main thread. The flag is cleared before the page is checked: otherwise a
// search that ended while another page was on view would block all later ones. In that case
// nothing else is needed, because the next show() makes a new button, enabled and with its normal
// text.
void WebSearchPage::finish(std::optional<std::array<std::int64_t, 3>> counts) {
  search_in_progress = false;
  if (app_.current_page != PageId::WebSearch) return;
  if (search_button) {
    search_button->setEnabled(true);
    search_button->setText(kSearchText);
  }
  // After a failed search the counters keep the numbers they had.
  if (!counts) return;
  const auto set = [](QLabel* counter, const QString& title, std::int64_t value) {
    if (counter) counter->setText(title + QLatin1Char('\n') + QString::number(value));
  };
  set(candidates_counter, QStringLiteral("Candidates"), (*counts)[0]);
  set(matches_counter, QStringLiteral("Visual matches"), (*counts)[1]);
  set(rejected_counter, QStringLiteral("Unavailable"), (*counts)[2]);
}

// Replaces the cards on view with those of the search that has just ended. Runs on the main thread
// through the worker's post. The same Twin picture goes into each image card; if it is null, the
// placeholder is painted there.
void WebSearchPage::show_matches(const std::vector<WebMatchCard>& cards,
                                   const QImage& twin_picture) {
  if (!match_cards) return;  // the page is not on view
  auto* list = qobject_cast<QVBoxLayout*>(match_cards->layout());
  // Only direct children are deleted, since each takes its own contents with it; a list that
  // included nested widgets would name some that are already gone. Deleting a widget also removes
  // its entry from the layout, which leaves the stretch for the loop below.
  for (QWidget* old : match_cards->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    delete old;
  }
  while (QLayoutItem* item = list->takeAt(0)) delete item;
  if (cards.empty()) {
    QLabel* none = make_label(QStringLiteral("This search found no copies."), 13);
    none->setWordWrap(true);
    none->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
    list->addWidget(none);
  }
  for (const WebMatchCard& match : cards) {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("web_match_card"));
    card->setStyleSheet(QStringLiteral("QFrame#web_match_card { background: %1; border-radius: 8px; }")
                            .arg(colours::kSurface));
    auto* inside = new QVBoxLayout(card);
    inside->setContentsMargins(10, 10, 10, 10);
    inside->setSpacing(4);
    // A lead was not compared by picture, so its card goes without the row of pictures and starts
    // with the headline.
    const bool video = match.classification == QLatin1String(discovery::VIDEO_LEAD.data());
    if (!video) {
      auto* pictures = new QGridLayout;
      pictures->setHorizontalSpacing(10);
      pictures->setVerticalSpacing(2);
      pictures->addWidget(new CardPicture(twin_picture, QStringLiteral("image")), 0, 0);
      pictures->addWidget(new CardPicture(match.picture, QStringLiteral("image")), 0, 1);
      QLabel* mine = make_label(QStringLiteral("Your Twin"), 12);
      QLabel* theirs = make_label(QStringLiteral("Found copy"), 12);
      mine->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
      theirs->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
      pictures->addWidget(mine, 1, 0);
      pictures->addWidget(theirs, 1, 1);
      inside->addLayout(pictures);
    }
    const auto [words, colour] = classification_words(match.classification);
    QLabel* headline = make_label(words, 14, true);
    headline->setObjectName(QStringLiteral("match_words"));
    headline->setWordWrap(true);
    headline->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    inside->addWidget(headline);
    // The record's own word stands in small print under the plain one, so that a card can be
    // matched with its entry in the log.
    QLabel* label = make_label(match.classification, 11);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
    inside->addWidget(label);
    if (const QString alike = similarity_words(match); !alike.isEmpty()) {
      QLabel* similarity = make_label(alike, 12);
      similarity->setObjectName(QStringLiteral("match_similarity"));
      similarity->setWordWrap(true);
      inside->addWidget(similarity);
    }
    // The page that shows the copy is preferred, and the image's own address serves when no page
    // is known. With neither, the card has no link.
    const QString address = match.page_url.isEmpty() ? match.image_url : match.page_url;
    if (!address.isEmpty()) {
      QPushButton* link = make_button(QString());
      link->setObjectName(QStringLiteral("match_address"));
      link->setFlat(true);
      link->setCursor(Qt::PointingHandCursor);
      link->setToolTip(address);
      link->setStyleSheet(QStringLiteral("QPushButton#match_address { color: %1; background: "
                                         "transparent; border: none; text-align: left; "
                                         "text-decoration: underline; padding: 2px 0; }")
                              .arg(kLink));
      // Shortened in the middle to 300 pixels, so both the start with the site's name and the end
      // stay readable. The full address remains in the tooltip, in the property and in the click
      // handler.
      link->setText(link->fontMetrics().elidedText(address, Qt::ElideMiddle, 2 * kCardPicture));
      link->setProperty("address", address);
      // The address is captured by value because the match it came from is gone by the time of a
      // click.
      connect(link, &QPushButton::clicked, this, [this, address] { open_web_address(address); });
      inside->addWidget(link);
    }
    if (!match.note.isEmpty()) {
      QLabel* note = make_label(match.note, 11);
      note->setWordWrap(true);
      note->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
      inside->addWidget(note);
    }
    list->addWidget(card);
  }
  // The old stretch was removed together with the old cards, so a new one is needed to keep these
  // at the top.
  list->addStretch(1);
}

void WebSearchPage::open_web_address(const QString& address) {
  // The address comes from the service and the web: only a web page is handed to the desktop,
  // never a local file or another program's scheme.
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    app_.dialogs().warning(&app_, QStringLiteral("Open Page"),
                      QStringLiteral("Only web pages (http or https) can be opened:\n") + address);
    return;
  }
  app_.dialogs().open_url(&app_, url);
}

// For lines that come from the page itself. They take the same way through the window's post as
// the worker's lines instead of being written at once. Before the page has been built for the
// first time there is no log, and the line is dropped.
void WebSearchPage::post_log(const QString& text) {
  if (!built_) return;
  app_.post()->post([this, text] { append_log(text); });
}

void WebSearchPage::append_log(const QString& text) {
  if (!log) return;  // the page is not on view: the line is dropped
  // A cursor of its own adds the text without moving the reader's cursor or using the reader's
  // selection. The read-only setting stops typing, not changes made through a cursor.
  QTextCursor end(log->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text + QStringLiteral("\n\n"));
  // Scrolls to the newest entry after each line, also when the reader had scrolled up.
  log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

}  // namespace lumitra::gui

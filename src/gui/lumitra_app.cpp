/*
 * Builds the main window and ties its pages together. Each page is an object that LumitraApp owns
 * and forwards to: a sidebar button calls a show_ method, and the page sets current_page, calls
 * _clear_content() and fills a fresh column from _page_column(). The registry is shared by pages
 * and background work, so the busy checks here keep storage maintenance apart from other users of
 * it, and closing joins that work before the registry is closed.
 */
#include "gui/lumitra_app.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "client/cloud.hpp"
#include "core/foundation/errors.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "gui/account_controls.hpp"
#include "gui/protect_batch.hpp"
#include "gui/theme.hpp"
#include "gui/thumbnails.hpp"
#include "gui/twin_list.hpp"
#include "gui/verdict_card.hpp"
#include "gui/verify_task.hpp"
#include "gui/protect_page.hpp"
#include "gui/storage_page.hpp"
#include "gui/twins_page.hpp"
#include "gui/verify_page.hpp"
#include "gui/websearch_page.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {

// The order of the steps is fixed: _build_layout() shows the Protect page and builds the account
// controls, so the page objects must exist by then, and filling the Twin list needs both the
// registry and the layout.
LumitraApp::LumitraApp(const Config& cfg, std::shared_ptr<Dialogs> dialogs,
                       std::optional<Backend> backend, QWidget* parent)
    : QMainWindow(parent),
      dialogs_(std::move(dialogs)),
      backend_(backend ? std::move(*backend) : Backend::real(cfg)) {
  setWindowTitle(QString::fromUtf8(std::string(APP_NAME) + " " + std::string(APP_VERSION) +
                                   " \u2014 " + std::string(BUILD_CHANNEL)));
  resize(1200, 760);
  setMinimumSize(1050, 680);
  // Without this Qt delivers no drag or drop events to the window.
  setAcceptDrops(true);
  protect_ = std::make_unique<ProtectPage>(*this);
  twins_ = std::make_unique<TwinsPage>(*this);
  verify_ = std::make_unique<VerifyPage>(*this);
  web_search_ = std::make_unique<WebSearchPage>(*this);
  storage_ = std::make_unique<StoragePage>(*this);
  account_ = std::make_unique<AccountControls>(*this);
  registry = std::make_shared<Registry>(cfg);
  storage_manager = std::make_unique<StorageManager>(cfg.base_dir, cfg.db_path);
  _build_layout();
  storage_->arm_watch(30000);  // the first disk check
  _populate_twin_list();
  account_->refresh_status();
}

// Defined here, where the page classes are complete types, as deleting them through unique_ptr
// requires.
LumitraApp::~LumitraApp() = default;

// These names are stored on the sidebar buttons and compared in _mark_current_page(), so each page
// needs a distinct one. None gives an empty name, which matches no button and leaves them all
// unmarked.
std::string page_name(PageId page) {
  switch (page) {
    case PageId::None: return "";
    case PageId::Protect: return "protect";
    case PageId::Twins: return "twins";
    case PageId::Verify: return "verify";
    case PageId::WebSearch: return "web_search";
    case PageId::Storage: return "storage";
  }
  return "";
}

void LumitraApp::show_monitor_page() { web_search_->show(); }
void LumitraApp::show_storage_page() { storage_->show(); }
void LumitraApp::show_protect_page() { protect_->show(); }
void LumitraApp::show_twins_page() { twins_->show(); }
void LumitraApp::_populate_twin_list() { twins_->populate_list(); }

bool LumitraApp::protection_in_progress() const {
  return batch_in_progress() || single_protection_in_progress();
}
bool LumitraApp::batch_in_progress() const { return protect_->batch_in_progress(); }
bool LumitraApp::single_protection_in_progress() const {
  return protect_->single_protection_in_progress();
}
void LumitraApp::show_verify_page() { verify_->show(); }

bool LumitraApp::verification_running() const { return verify_->verification_running(); }
bool LumitraApp::verification_in_progress() const { return verify_->verification_in_progress(); }

// True means that the user has been told why and the caller must not start. The checks stop at the
// first hit, so one dialog appears even when, say, a search and a batch are both running.
bool LumitraApp::_storage_busy() {
  if (web_search_->search_in_progress) {
    dialogs().warning(this, QStringLiteral("Storage operation deferred"),
                      QStringLiteral("Wait for active Web Search or monitoring requests to "
                                     "finish before managing local storage."));
    return true;
  }
  // A backup and VACUUM must not run beside a batch that is still inserting rows.
  if (batch_in_progress()) {
    dialogs().warning(this, QStringLiteral("Storage operation deferred"),
                      QStringLiteral("Wait for the batch being protected to finish before "
                                     "managing local storage."));
    return true;
  }
  // Maintenance uses the connection directly, which must not happen beside another thread.
  if (verification_in_progress()) {
    dialogs().warning(this, QStringLiteral("Storage operation deferred"),
                      QStringLiteral("Wait for the verification to finish before managing "
                                     "local storage."));
    return true;
  }
  // Nor beside a sync or recovery, which insert rows too.
  if (_cloud_action_busy(QStringLiteral("Storage operation deferred"))) return true;
  if (single_protection_in_progress()) {
    dialogs().warning(this, QStringLiteral("Storage operation deferred"),
                      QStringLiteral("Wait for the file being protected to finish before "
                                     "managing local storage."));
    return true;
  }
  return false;
}

// The caller passes the title, so the same refusal can stand under the name of whichever action
// was asked for.
bool LumitraApp::_cloud_action_busy(const QString& title) {
  if (!account_->cloud_action_running()) return false;
  dialogs().warning(this, title,
                    QStringLiteral("Pending Twins are being synced or registrations recovered. "
                                   "Wait for it to finish."));
  return true;
}

std::vector<FileFilter> media_filters() {
  return {{QStringLiteral("Images"), QStringLiteral("*.jpg *.jpeg *.png *.webp *.bmp")},
          {QStringLiteral("Videos"), QStringLiteral("*.mp4 *.mov *.mkv *.webm *.avi")},
          {QStringLiteral("All files"), QStringLiteral("*.*")}};
}

// Takes a pointer to a member function, which the click handler copies and calls on this window.
// The sidebar and its layout must exist already, and buttons appear in the order of the calls.
QPushButton* LumitraApp::_nav_button(const QString& text, void (LumitraApp::*command)()) {
  auto* button = make_button(text);
  button->setFixedHeight(42);
  pack(qobject_cast<QVBoxLayout*>(sidebar_->layout()), button, {18, 18, 6, 6}, Place::FillX);
  connect(button, &QPushButton::clicked, this, [this, command] { (this->*command)(); });
  return button;
}

// A button that shows a page: drawn flat, as a place to go, where the filled buttons act at
// once; the one of the page on view is marked.
QPushButton* LumitraApp::_page_button(const QString& text, void (LumitraApp::*command)(),
                                      PageId page) {
  QPushButton* button = _nav_button(text, command);
  button->setProperty("kind", QStringLiteral("page"));
  // The button carries its page's name, so marking the current page needs no separate table from
  // button to page.
  button->setProperty("page", QString::fromStdString(page_name(page)));
  button->setProperty("current", false);
  page_buttons_.push_back(button);
  return button;
}

// Compares each button's stored page name with that of current_page. After a move from Protect to
// Verify two buttons change, one losing the mark and one gaining it.
void LumitraApp::_mark_current_page() {
  const QString page = QString::fromStdString(page_name(current_page));
  for (const QPointer<QPushButton>& button : page_buttons_) {
    // The list holds QPointers, which turn null when a button is destroyed.
    if (!button) continue;
    const bool current = button->property("page").toString() == page;
    // Polishing restyles the widget, so buttons whose state stays the same are left alone.
    if (button->property("current").toBool() == current) continue;
    button->setProperty("current", current);
    button->setAccessibleDescription(current ? QStringLiteral("Current page") : QString());
    // The style sheet reads the property only when the widget is polished again.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
  }
}

void LumitraApp::_build_layout() {
  auto* central = new QWidget;
  auto* row = new QHBoxLayout(central);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  setCentralWidget(central);

  sidebar_ = new QFrame;
  sidebar_->setObjectName(QStringLiteral("sidebar"));
  sidebar_->setFixedWidth(210);
  auto* column = new QVBoxLayout(sidebar_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  row->addWidget(sidebar_);

  content_ = new QFrame;
  content_->setObjectName(QStringLiteral("content"));
  auto* content_column = new QVBoxLayout(content_);
  content_column->setContentsMargins(0, 0, 0, 0);
  content_column->setSpacing(0);
  // The stretch gives the content area all the width beyond the sidebar's fixed 210 pixels.
  row->addWidget(content_, 1);

  auto* title = make_label(QStringLiteral("LUMITRA"), 24, true);
  pack(column, title, Pad::y(35, 5), Place::Center);

  auto* version = make_label(QString::fromUtf8(std::string(APP_VERSION) + "\n" +
                                               std::string(BUILD_CHANNEL)),
                             13);
  version->setWordWrap(true);
  version->setMaximumWidth(190);
  version->setAlignment(Qt::AlignCenter);
  version->setForegroundRole(QPalette::PlaceholderText);
  pack(column, version, Pad::y(0, 30), Place::Center);

  _page_button(QStringLiteral("Protect Image / Video"), &LumitraApp::show_protect_page, PageId::Protect);

  // Builds into the same column as the page buttons, so the place of this call decides where the
  // account controls appear.
  account_->build(column);
  _page_button(QStringLiteral("My Twins"), &LumitraApp::show_twins_page, PageId::Twins);
  _page_button(QStringLiteral("Verify Twin"), &LumitraApp::show_verify_page, PageId::Verify);
  _page_button(QStringLiteral("Web Search"), &LumitraApp::show_monitor_page, PageId::WebSearch);
  _page_button(QStringLiteral("Storage & Recovery"), &LumitraApp::show_storage_page, PageId::Storage);

  column->addStretch(1);

  account_->build_summary(column);

  // Comes last: it fills content_ and marks a page button, so both must be there already.
  show_protect_page();
}

// Every page builder calls this after setting current_page and before _page_column(). Widgets of
// the old page are destroyed at once, so pointers kept to them must be QPointers or be dropped.
void LumitraApp::_clear_content() {
  _mark_current_page();  // every page builder has just set current_page
  if (!content_) return;
  // Direct children are enough, as each takes its own descendants with it. The list is a snapshot,
  // so deleting while walking through it is fine.
  const auto children = content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) delete child;
}

// Expects content_ to have been cleared; otherwise the new page would be stacked below the old
// one. The layout gives the page to content_ as its child, which is how the next _clear_content()
// finds it.
QVBoxLayout* LumitraApp::_page_column(int pad_x, int pad_y) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(pad_x, pad_y, pad_x, pad_y);
  column->setSpacing(0);
  content_->layout()->addWidget(page);
  return column;
}


void LumitraApp::closeEvent(QCloseEvent* event) {
  _on_close();
  event->accept();
}

void LumitraApp::_on_close() {
  // A window can receive more than one close event, and the joins and the registry's close should
  // run once.
  if (closed_) return;
  closed_ = true;
  // The work that uses the registry is finished first, protection, cloud action, verification and
  // search in turn, because registry->close() below must not run beneath any of it.
  protect_->finish_before_close();
  account_->join_cloud_action();  // its inserts end before the registry closes
  verify_->finish_before_close();
  {
    // The search reads the registry: it stops at its next step and ends before it closes.
    BusyCursor busy;
    web_search_->stop_and_join();
  }
  {
    // Nothing they do writes to the registry; they are joined so no thread outlives the window.
    BusyCursor busy;
    account_->join_account_task();
    // The preview task exists only once a preview was started, hence the null check.
    if (protect_->preview_task) protect_->preview_task->join();
  }
  try {
    // An exception must not leave closeEvent(), since Qt does not support exceptions thrown out of
    // event handlers.
    registry->close();
  } catch (...) {
    // The window closes in any case.
  }
}

// Turns a captured exception into text for the user by rethrowing it and letting the handlers sort
// it by type. The pointer must not be null, as rethrowing a null one is undefined.
QString LumitraApp::error_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const AuthenticationFailure&) {
    // The failure carries no text of its own; it comes from opening the signing key.
    return QStringLiteral(
        "The signing-key password is incorrect, or the signing-key file is damaged.");
  } catch (const std::exception& e) {
    QString text = QString::fromUtf8(e.what());
    // An exception with an empty message would otherwise give a dialog without any text.
    if (text.isEmpty()) text = QStringLiteral("An unexpected error occurred.");
    return text;
  } catch (...) {
    return QStringLiteral("An unexpected error occurred.");
  }
}

}  // namespace lumitra::gui

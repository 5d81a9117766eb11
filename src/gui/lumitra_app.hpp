#pragma once
// The main window: a fixed sidebar (title, navigation, account controls) and a content area
// that shows one page at a time. Each page is an object of its own (protect_page.hpp,
// twins_page.hpp, verify_page.hpp, websearch_page.hpp, storage_page.hpp) that the window owns
// for its whole life; the page's widgets are rebuilt from scratch on every visit. The account
// controls of the sidebar and the signed-in session are one more such object
// (account_controls.hpp), built once with the sidebar.
//
// The window owns the long-lived objects (registry, storage manager, the pages), the state the
// pages share, and the rules about what may start while something else runs. Widgets are
// touched on the main thread only. Protections, batches, verifications, web searches, sign-in
// and sign-up, sync and recovery run on worker threads, each owned by the page (or the account
// controls) that starts it; closing the window joins every one of them
// before the registry closes. Storage maintenance and the account refresh after an action
// still block the window while they work.

#include <QFrame>
#include <QMainWindow>
#include <QPointer>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/foundation/json.hpp"
#include "gui/backend.hpp"
#include "gui/dialogs.hpp"
#include "gui/main_thread_post.hpp"
#include "gui/page.hpp"
#include "gui/window_task.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QComboBox;
class QImage;
class QTimer;
class QScrollArea;

namespace lumitra {
class CloudClient;
class Registry;
class StorageManager;
}  // namespace lumitra

namespace lumitra::gui {

class AccountControls;
class ElidingLabel;
class EvidenceView;
class ProtectBatch;
class VerdictCard;
class VerifyTask;
class ThumbnailCache;
class TwinListView;
struct VerifyEvidence;
class ProtectPage;
class StoragePage;
class TwinsPage;
class VerifyPage;
class WebSearchPage;

class LumitraApp : public QMainWindow {
  Q_OBJECT

 public:
  // Opens the registry of `cfg` (creating the data directory tree) and the storage manager over
  // the same directory; their errors leave the constructor. Ends showing the Protect page,
  // signed out.
  // Without `backend`, the application's own over `cfg` (Backend::real).
  LumitraApp(const Config& cfg, std::shared_ptr<Dialogs> dialogs,
             std::optional<Backend> backend = std::nullopt, QWidget* parent = nullptr);
  ~LumitraApp() override;

  // ---- State shared by the pages ----
  std::shared_ptr<Registry> registry;
  std::unique_ptr<StorageManager> storage_manager;
  PageId current_page = PageId::None;
  std::optional<std::string> selected_twin_id;

  // ---- Navigation ----
  QPushButton* _nav_button(const QString& text, void (LumitraApp::*command)());
  void _clear_content();
  // A page's frame inside the content area: a column with the given padding around it.
  QVBoxLayout* _page_column(int pad_x, int pad_y);

  // ---- Account controls and the session (account_controls.cpp) ----
  AccountControls& account() const { return *account_; }
  // True (after a warning box titled `title`) while a cloud maintenance action runs.
  bool _cloud_action_busy(const QString& title);

  // ---- Protect page (protect_page.cpp, protect_batch.cpp) ----
  void show_protect_page();
  ProtectPage& protect() const { return *protect_; }
  // A batch or a single file: what sync and storage maintenance wait for.
  bool protection_in_progress() const;
  bool batch_in_progress() const;
  bool single_protection_in_progress() const;

  // ---- My Twins page (twins_page.cpp) ----
  void show_twins_page();
  TwinsPage& twins() const { return *twins_; }
  // Lists the Twins again, when that page is on view.
  void _populate_twin_list();

  // ---- Verify page (verify_page.cpp) ----
  void show_verify_page();
  VerifyPage& verify() const { return *verify_; }
  // A verification is being waited for.
  bool verification_running() const;
  // Some verification, waited for or cancelled, still runs.
  bool verification_in_progress() const;

  // ==== Web Search page (websearch_page.cpp) ====
  void show_monitor_page();
  WebSearchPage& web_search() const { return *web_search_; }

  // ==== Storage & Recovery page and disk watch (storage_page.cpp) ====
  void show_storage_page();
  StoragePage& storage() const { return *storage_; }
  // True (after the "Storage operation deferred" box) while a web search, a batch, a
  // verification, a cloud action or a protection runs: maintenance waits for all of them.
  bool _storage_busy();

  // ---- Sidebar: page switches apart from actions, the page on view marked ----
  std::vector<QPointer<QPushButton>> page_buttons_;
  QPushButton* _page_button(const QString& text, void (LumitraApp::*command)(), PageId page);
  void _mark_current_page();

  // The sidebar and the content area, for the pages that build into it and for the tests.
  QFrame* sidebar() const { return sidebar_; }
  QFrame* content() const { return content_; }

  Dialogs& dialogs() { return *dialogs_; }
  // The window has closed: workers' outcomes are no longer shown.
  bool closed() const { return closed_; }
  // A text for the user of an error caught by an action.
  static QString error_message(std::exception_ptr error);
  // The window's post: how workers hand work back to the main thread.
  const std::shared_ptr<MainThreadPost>& post() const { return post_.shared(); }
  Backend& backend() { return backend_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Files dropped on the Protect and Verify pages (drops.cpp).
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _build_layout();
  void _on_close();

  std::shared_ptr<Dialogs> dialogs_;
  Backend backend_;
  QPointer<QFrame> sidebar_;
  QPointer<QFrame> content_;
  bool closed_ = false;

  std::unique_ptr<ProtectPage> protect_;
  std::unique_ptr<VerifyPage> verify_;
  std::unique_ptr<WebSearchPage> web_search_;
  std::unique_ptr<TwinsPage> twins_;
  std::unique_ptr<StoragePage> storage_;
  std::unique_ptr<AccountControls> account_;
  OwnedPost post_{this};  // declared last: closed before anything else of the window goes
};

// The file-dialog filters of the Protect and Verify pages, in order.
std::vector<FileFilter> media_filters();

}  // namespace lumitra::gui

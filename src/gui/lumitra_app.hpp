#pragma once
// The main window: a fixed sidebar (title, navigation, account controls) and a content area
// that shows one page at a time. Pages are rebuilt from scratch on every visit, so a widget
// field of a page that is not on view is null; code that may run then checks it first.
//
// The window owns the long-lived objects (registry, signed-in cloud client) and the state the
// pages share. Widgets are touched on the main thread only. Protecting one file and signing in
// or up run on worker threads (WindowTask), as batches and web searches do, so the window
// keeps painting; verification and the other calls to the service still block it.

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

class CloudActionWorker;
class ElidingLabel;
class EvidenceView;
class ProtectBatch;
class VerdictCard;
class VerifyTask;
class ThumbnailCache;
class TwinListView;
struct VerifyEvidence;
struct WebMatchCard;
struct WebSearchJob;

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
  std::shared_ptr<CloudClient> cloud_client;
  std::optional<std::string> cloud_email;
  std::optional<Json> account_snapshot;
  std::optional<std::string> current_page;  // "protect", "twins", "verify", "web_search", "storage"
  std::optional<std::string> selected_twin_id;
  std::optional<std::filesystem::path> verify_file;
  std::optional<std::filesystem::path> protect_source;
  bool _search_in_progress = false;

  // ---- Widgets of the layout ----
  QPointer<QFrame> sidebar;
  QPointer<QFrame> content;
  QPointer<QLabel> account_status_label;
  QPointer<QPushButton> connect_account_button;
  QPointer<QPushButton> sign_out_button;
  QPointer<QPushButton> create_account_button;
  QPointer<QLabel> account_summary_label;

  // ---- Widgets of the page last built (null once another page is shown) ----
  QPointer<ElidingLabel> protect_file_label;
  QPointer<QLineEdit> password_entry;
  QPointer<ElidingLabel> protect_status;
  QPointer<QFrame> twin_list_frame;
  QPointer<ElidingLabel> verify_label;
  QPointer<QPlainTextEdit> verify_output;

  // ---- Navigation ----
  QPushButton* _nav_button(const QString& text, void (LumitraApp::*command)());
  void _clear_content();

  // ---- Account controls ----
  // The signed-in client; CloudError when nobody is signed in.
  std::shared_ptr<CloudClient> _require_cloud();
  void _refresh_account_status();
  void _update_account_controls();
  void connect_cloud_account();
  void sign_out_cloud_account();
  void signup_cloud_account();
  void restore_cloud_records();
  void retry_pending_registrations();
  // "Sync Pending Twins" and "Recover Registrations" run on a worker, one at a time; while one
  // runs no protection and no storage maintenance starts (they would race its inserts).
  QPointer<QPushButton> recover_button;
  QPointer<QPushButton> sync_button;
  std::unique_ptr<CloudActionWorker> cloud_action;
  bool cloud_action_running() const;
  // True (after a warning box titled `title`) while a cloud maintenance action runs.
  bool _cloud_action_busy(const QString& title);
  // Main thread: runs `work` on the worker; what it returns runs on the main thread after.
  void _start_cloud_action(std::function<std::function<void()>()> work);

  // ---- Protect page ----
  void show_protect_page();
  void select_protect_image();
  void protect_image();

  // ---- My Twins page ----
  void show_twins_page();
  void _populate_twin_list();
  void verify_asset_file(const std::filesystem::path& path,
                         const std::optional<std::string>& twin_id = std::nullopt);
  // Beside the list (twins_page.cpp): a search over all Twins by name or ID, the order
  // (an index of twins_order_menu, kept across visits), the count, and a preview of the row
  // selected with "Open containing folder". Thumbnails live as long as the window.
  QPointer<QLineEdit> twin_search_entry;
  QPointer<QComboBox> twins_order_menu;
  QPointer<QLabel> twin_count_label;
  QPointer<QWidget> twin_preview;
  int twins_order = 0;
  std::unique_ptr<ThumbnailCache> twin_thumbnails;
  ThumbnailCache& thumbnails();
  void _show_twin_preview(int row);
  // Opens the folder that holds the selected row's Twin file in the file manager.
  void open_twin_folder();

  // ---- Verify page ----
  void show_verify_page();
  void select_verify_file();
  void verify_selected_file();

  // ---- Verify page: the evidence shown beside the verdict ----
  // The view of the page last built (null on other pages) and what the last verification left
  // for it; the verdict record and its text are unchanged by either.
  QPointer<EvidenceView> verify_evidence;
  QPointer<QLabel> verify_limits_label;
  std::shared_ptr<VerifyEvidence> last_verify_evidence;
  // "Export Evidence…": asks where to save and writes the evidence bundle of the last verdict.
  void export_verify_evidence();

  // ---- Verify page: the verification on its worker (verify_page.cpp) ----
  // One verification at a time is waited for; a cancelled one is no longer waited for but
  // still finishes (the verifier cannot be interrupted) and is joined when it ends or when the
  // window closes. Storage maintenance waits for all of them.
  std::unique_ptr<VerifyTask> verify_task;
  QPointer<VerdictCard> verdict_card;
  QPointer<QWidget> verify_busy_panel;
  QPointer<QScrollArea> verify_scroll;
  // A verification is being waited for.
  bool verification_running() const;
  // Some verification, waited for or cancelled, still runs.
  bool verification_in_progress() const;
  void cancel_verification();

  // ==== Web Search page (websearch_page.cpp) ====
  // The search runs on a worker thread that holds shared references to the client and the
  // registry and reaches the window only through its post; one search at a time.
  QPointer<QComboBox> monitor_twin_menu;
  QPointer<QLineEdit> web_query_entry;
  QPointer<QPushButton> web_search_button;
  QPointer<QLabel> candidates_counter;
  QPointer<QLabel> matches_counter;
  QPointer<QLabel> rejected_counter;
  QPointer<QPlainTextEdit> monitor_log;
  void show_monitor_page();
  void select_twin_for_monitor(const std::string& twin_id);
  void _monitor_twin_changed(const QString& value);
  // The view of selected_twin_id, or nothing when none is selected or the registry lacks it.
  std::optional<JsonObject> _get_selected_twin();
  void search_selected_twin_on_web();
  // Main thread. Counts: candidates, visual matches, unavailable; nothing after a failure.
  void _finish_web_search(std::optional<std::array<std::int64_t, 3>> counts);
  // Main thread: appends `text` to the Search Log later, in posting order (nothing before
  // the page was first built).
  void _monitor_log(const QString& text);
  // Runs posted: appends to the Search Log on view, if any.
  void _append_monitor_log(const QString& text);
  // Beside the log, each copy a search found as a card: the copy's picture beside the Twin's,
  // the page's address (opened in the browser on click), similarity and classification in
  // words. Runs posted by the worker; replaces the cards of an earlier search on this page.
  QPointer<QWidget> web_match_cards;
  void _show_web_matches(const std::vector<WebMatchCard>& cards, const QImage& twin_picture);
  // Opens a found page's address in the browser: only http and https addresses.
  void open_web_address(const QString& address);

  // ==== Storage & Recovery page and disk watch (storage_page.cpp) ====
  std::optional<std::string> _last_storage_alert;  // "normal", "warning", "critical"
  QPointer<QComboBox> storage_drive_menu;
  QPointer<QLabel> storage_summary;
  QPointer<QLabel> storage_alert;
  QPointer<QLabel> storage_progress;  // what a maintenance action is doing, while it works
  // The disk watch's single-shot timer: first due 30 s after start, then
  // storage_watch_interval_ms after each run has ended (its box closed).
  QPointer<QTimer> storage_watch_timer;
  int storage_watch_interval_ms = 600000;
  void show_storage_page();
  void _select_storage_drive(const QString& drive);
  void refresh_storage_page();
  // True (after the "Storage operation deferred" box) while a web search runs.
  bool _storage_busy();
  void run_safe_cleanup();
  void run_database_optimization();
  void run_history_archive();
  void _storage_watch();

  // ---- Batches of the Protect page and dropped files (protect_batch.cpp, drops.cpp) ----
  // Two or more files chosen at once (or a folder's images and videos); empty otherwise.
  // "SELECT & PROTECT" protects them on a worker thread, shown in the batch panel.
  std::vector<std::filesystem::path> protect_batch_sources;
  // The batch running, or the last one run (its results stay on the Protect page).
  std::unique_ptr<ProtectBatch> protect_batch;
  QPointer<QWidget> batch_panel;
  void select_protect_folder();
  // What the user chose or dropped: one file is the Protect page's source, several (or a
  // folder's media files) a batch.
  void _set_protect_sources(const std::vector<std::filesystem::path>& chosen);
  void _start_protect_batch(const std::string& password);
  void cancel_protect_batch();
  bool batch_in_progress() const;
  void _build_batch_panel(QVBoxLayout* column);
  void _update_batch_panel();
  void _protect_batch_ended();
  // Before the registry closes with the window: no new file starts, the ones begun finish.
  void _finish_batch_before_close();
  // ---- End of batches and dropped files ----

  // ---- One file protected on a worker; the page around it (protect_page.cpp) ----
  QPointer<WindowTask> protect_task;   // the protection running, if any
  QPointer<WindowTask> preview_task;   // reads the chosen file's size, dimensions and preview
  QPointer<QWidget> protect_busy;      // "Protecting …" with a busy bar, while one runs
  QPointer<QWidget> protect_next_steps;  // "Show in My Twins", "Verify a copy" after success
  QPointer<QLabel> protect_preview;
  QPointer<QLabel> protect_details;
  QPointer<QPushButton> protect_button;
  QPointer<QWidget> protect_result_area;  // holds a batch's panel, or nothing
  // A batch or a single file: what sync and storage maintenance wait for.
  bool protection_in_progress() const;
  bool single_protection_in_progress() const;
  void _start_single_protection(std::shared_ptr<CloudClient> client, std::string password,
                                bool confirmed);
  void _show_protect_busy();
  // A new choice: the previous result and a finished batch's panel leave the page.
  void _clear_protect_result();
  void _load_protect_preview();
  void show_protected_in_twins();
  void verify_a_copy();

  // ---- Sign-in and sign-up on a worker (account_controls.cpp) ----
  QPointer<WindowTask> account_task;
  bool account_busy() const;
  // "Enter verification token…": the e-mail token of a sign-up, at any later time.
  void enter_verification_token();
  QPointer<QPushButton> verify_token_button;  // shown with "Create Account", while signed out
  void _confirm_email_token(std::shared_ptr<CloudClient> client, const std::string& token,
                            const QString& failure_title);
  // Refresh with an account answer already read (or the error reading it ended with).
  void _apply_account_answer(std::optional<Json> answer, std::exception_ptr error);

  // ---- Sidebar: page switches apart from actions, the page on view marked ----
  std::vector<QPointer<QPushButton>> page_buttons_;
  QPushButton* _page_button(const QString& text, void (LumitraApp::*command)(),
                            const char* page);
  void _mark_current_page();

  Dialogs& dialogs() { return *dialogs_; }
  Backend& backend() { return backend_; }
  // The list view of the My Twins page, or null when that page is not on view.
  TwinListView* twin_list_view() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Files dropped on the Protect and Verify pages (drops.cpp).
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _build_layout();
  void _on_close();
  // A page's frame inside the content area: a column with the given padding around it.
  QVBoxLayout* _page_column(int pad_x, int pad_y);
  // A text for the user of an error caught by an action.
  static QString error_message(std::exception_ptr error);

  std::shared_ptr<Dialogs> dialogs_;
  Backend backend_;
  QPointer<QWidget> create_account_holder_;  // the button with its padding
  QPointer<QWidget> sign_out_holder_;
  QPointer<QWidget> verify_token_holder_;
  bool closed_ = false;
  bool preview_again_ = false;  // the choice changed while its preview was being read

  // ---- Verify page's workers ----
  void _verification_ended(VerifyTask* task);
  void _show_verify_result();
  void _update_verify_busy();
  void _fit_verify_pictures();
  void _finish_verifications_before_close();
  std::vector<std::unique_ptr<VerifyTask>> cancelled_verifications_;
  bool verify_result_unseen_ = false;  // a verdict arrived while the page was not on view

  // ---- Web Search and disk watch ----
  static void _web_search_worker(std::unique_ptr<WebSearchJob> job);
  void _arm_storage_watch(int delay_ms);
  bool monitor_page_built_ = false;
  OwnedPost post_{this};  // declared last: closed before anything else of the window goes
};

// The texts of the account controls, shared with the tests.
QString masked_email(const std::string& email);
QString sync_report_text(const PendingSyncReport& report);

// Web searches whose worker has not finished yet (any window).
int web_searches_running();
// Joins the workers that have finished; true when no search is running any more. A process
// that ends while one runs must end without running static destructors under it.
bool join_finished_web_searches();

// The file-dialog filters of the Protect and Verify pages, in order.
std::vector<FileFilter> media_filters();

}  // namespace lumitra::gui

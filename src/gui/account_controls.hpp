#pragma once
// The account controls of the sidebar: the signed-in session (client, e-mail address, last
// account answer), sign in / refresh, sign out, sign up and its e-mail token, and the two cloud
// maintenance actions ("Sync Pending Twins", "Recover Registrations"). The window owns one for
// its whole life; its widgets sit in the window's sidebar, built once with it.
//
// Sign-in, sign-up and the token run on a WindowTask, sync and recovery on a CloudActionWorker,
// both owned here; the window joins them when it closes, before the registry does. The account
// refresh after an action still blocks the window while it asks the service.

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/foundation/json.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace lumitra {
class CloudClient;
struct PendingSyncReport;
}  // namespace lumitra

namespace lumitra::gui {

class CloudActionWorker;
class LumitraApp;
class WindowTask;

class AccountControls : public QObject {
  Q_OBJECT

 public:
  explicit AccountControls(LumitraApp& app);
  ~AccountControls() override;

  // ---- The session ----
  std::shared_ptr<CloudClient> cloud_client;
  std::optional<std::string> cloud_email;
  std::optional<Json> account_snapshot;
  // The signed-in client; CloudError when nobody is signed in.
  std::shared_ptr<CloudClient> require_cloud();

  // ---- Widgets (built with the sidebar) ----
  QPointer<QLabel> status_label;
  QPointer<QPushButton> connect_button;  // "Connect Account" / "Refresh Account"
  QPointer<QPushButton> sign_out_button;
  QPointer<QPushButton> create_account_button;
  QPointer<QPushButton> verify_token_button;  // shown with "Create Account", while signed out
  QPointer<QPushButton> recover_button;
  QPointer<QPushButton> sync_button;
  QPointer<QLabel> summary_label;  // at the foot of the sidebar

  // The sidebar's column: the status, sign-in, sign-out, sign-up, token, recover and sync
  // controls here, in that order; the summary at the foot, after the page buttons and stretch.
  void build(QVBoxLayout* column);
  void build_summary(QVBoxLayout* column);

  // Asks the service for the account again and shows the answer.
  void refresh_status();
  void update_controls();

  // ---- The sidebar's actions ----
  void connect_cloud_account();
  void sign_out_cloud_account();
  void signup_cloud_account();
  // "Enter verification token…": the e-mail token of a sign-up, at any later time.
  void enter_verification_token();
  void restore_cloud_records();
  void retry_pending_registrations();

  // A sign-in, sign-up or e-mail confirmation is on its way.
  bool busy() const;
  // "Sync Pending Twins" or "Recover Registrations" runs (one at a time); while it does no
  // protection and no storage maintenance starts (they would race its inserts).
  bool cloud_action_running() const;

  // The window is closing: waits for the worker of a cloud action, then for the account task.
  void join_cloud_action();
  void join_account_task();

 private:
  // Main thread: runs `work` on the worker; what it returns runs on the main thread after.
  void start_cloud_action(std::function<std::function<void()>()> work);
  // Refresh with an account answer already read (or the error reading it ended with).
  void apply_answer(std::optional<Json> answer, std::exception_ptr error);
  void confirm_email_token(std::shared_ptr<CloudClient> client, const std::string& token,
                           const QString& failure_title);
  // A sidebar button of the usual height and padding running `command`.
  QPushButton* action_button(const QString& text, void (AccountControls::*command)(),
                             QVBoxLayout* column);

  LumitraApp& app_;
  QPointer<WindowTask> account_task_;
  std::unique_ptr<CloudActionWorker> cloud_action_;
  QPointer<QWidget> create_account_holder_;  // the button with its padding
  QPointer<QWidget> sign_out_holder_;
  QPointer<QWidget> verify_token_holder_;
};

// The texts of the account controls, shared with the tests.
QString masked_email(const std::string& email);
QString sync_report_text(const PendingSyncReport& report);

}  // namespace lumitra::gui

/*
 * Runs the sidebar's account section: sign-in, sign-up, e-mail verification, sign-out, and the
 * sync and recovery of registrations. The session is cloud_client, cloud_email and
 * account_snapshot; update_controls derives the labels and buttons from them, so it has to follow
 * each change. Sign-in, sign-up and verification share one WindowTask, while sync and recovery
 * share one CloudActionWorker; both hand their result to a callback that shows nothing once the
 * app is closed. Refresh and sign-out instead call the service on the calling thread under a busy
 * cursor.
 */
#include "gui/account_controls.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/cloud.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/text.hpp"
#include "core/registry/registry.hpp"
#include "gui/cloud_action.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/theme.hpp"
#include "gui/window_task.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

const QString kSessionExpiredSummary = QStringLiteral("Session expired. Please connect again.");

// The account answer's "registrations" member as text, or nothing when it has none.
std::optional<QString> registrations(const std::optional<Json>& snapshot) {
  // The member's type is not relied on: the number 12 and the string "12" both show as 12, and any
  // other value is shown as one line of JSON.
  const Json* value = snapshot ? snapshot->find("registrations") : nullptr;
  if (value == nullptr) return std::nullopt;
  if (value->is_int()) return QString::fromStdString(value->as_int().digits());
  if (value->is_string()) return QString::fromStdString(value->as_string());
  return QString::fromStdString(write_json(*value, JsonFormat::one_line()));
}

QString registered_twins_line(const std::optional<Json>& snapshot) {
  return QStringLiteral("Registered Twins: ") + registrations(snapshot).value_or("unknown");
}

// palette() gives a read-only reference, so a copy is changed and set back; the label's other
// colours stay as they were.
void set_colour(QLabel* label, const char* colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(colour));
  label->setPalette(palette);
}

// A prompt's answer, or nothing when it was cancelled or left empty.
std::optional<std::string> ask(Dialogs& dialogs, QWidget* parent, const QString& title,
                               const QString& label, bool masked = false) {
  auto answer = dialogs.prompt(parent, title, label, masked);
  // Treating an empty answer like a cancel lets callers test one condition. An answer of blanks
  // alone still counts as given.
  if (!answer || answer->isEmpty()) return std::nullopt;
  return answer->toStdString();
}

}  // namespace

QString masked_email(const std::string& email) {
  const std::size_t at = email.find('@');
  // Without an @, or with nothing before or after it, there is no sensible mask, so a fixed text
  // is used. Past this point both parts are non-empty, and a local part "anna" shows as "a***".
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) {
    return QStringLiteral("Authenticated user");
  }
  const QString before = QString::fromStdString(email.substr(0, at));
  // The first character, which may be a surrogate pair in UTF-16.
  const qsizetype first = before.size() > 1 && before.at(0).isHighSurrogate() ? 2 : 1;
  return before.left(first) + QStringLiteral("***@") + QString::fromStdString(email.substr(at + 1));
}

AccountControls::AccountControls(LumitraApp& app) : app_(app) {}

// Defined here because destroying the owned cloud action needs the complete worker type, which
// this file includes.
AccountControls::~AccountControls() = default;

QPushButton* AccountControls::action_button(const QString& text,
                                            void (AccountControls::*command)(),
                                            QVBoxLayout* column) {
  auto* button = make_button(text);
  button->setFixedHeight(42);
  pack(column, button, {18, 18, 6, 6}, Place::FillX);
  // Passing `this` as the context ends the connection when the controls are destroyed, so the
  // lambda cannot call a dead object.
  connect(button, &QPushButton::clicked, this, [this, command] { (this->*command)(); });
  return button;
}

// Widgets appear in the order they are packed. update_controls runs twice on the way: once with
// the sign-up widgets still null, which it tolerates, and again when they exist.
void AccountControls::build(QVBoxLayout* column) {
  status_label = make_label(QStringLiteral("\u25CF Not signed in"), 12);
  status_label->setWordWrap(true);
  status_label->setMaximumWidth(185);
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  pack(column, status_label, {18, 18, 0, 8}, Place::FillX);

  connect_button = make_button(QStringLiteral("Connect Account"));
  connect_button->setFixedHeight(42);
  pack(column, connect_button, {18, 18, 6, 6}, Place::FillX);
  connect(connect_button, &QPushButton::clicked, this, &AccountControls::connect_cloud_account);

  sign_out_button = make_button(QStringLiteral("Sign Out"));
  sign_out_button->setFixedHeight(36);
  sign_out_button->setEnabled(false);
  sign_out_holder_ = pack(column, sign_out_button, {18, 18, 0, 6}, Place::FillX);
  connect(sign_out_button, &QPushButton::clicked, this, &AccountControls::sign_out_cloud_account);

  // Runs before "Create Account" exists; the layout itself puts that button below "Sign Out".
  update_controls();

  create_account_button = action_button(QStringLiteral("Create Account"),
                                        &AccountControls::signup_cloud_account, column);
  // update_controls shows and hides this parent widget, not the button itself.
  create_account_holder_ = create_account_button->parentWidget();
  // A sign-up's e-mail token, for whoever did not paste it straight away.
  verify_token_button = make_button(QStringLiteral("Enter verification token\u2026"));
  verify_token_button->setProperty("kind", QStringLiteral("link"));
  verify_token_button->setFixedHeight(26);
  verify_token_holder_ = pack(column, verify_token_button, {18, 18, 0, 4}, Place::FillX);
  connect(verify_token_button, &QPushButton::clicked, this,
          &AccountControls::enter_verification_token);
  // Brings the two sign-up controls just made into line with the session; the earlier call could
  // not reach them.
  update_controls();
  recover_button = action_button(QStringLiteral("Recover Registrations"),
                                 &AccountControls::restore_cloud_records, column);
  sync_button = action_button(QStringLiteral("Sync Pending Twins"),
                              &AccountControls::retry_pending_registrations, column);
  sync_button->setToolTip(QStringLiteral(
      "Registers the Twins whose registration did not complete. A Twin should not be "
      "published before it is registered."));
}

// Until this has run, summary_label is null, and refresh_status and apply_answer return without
// doing anything.
void AccountControls::build_summary(QVBoxLayout* column) {
  summary_label = make_label(QString(), 12);
  summary_label->setWordWrap(true);
  summary_label->setAlignment(Qt::AlignCenter);
  summary_label->setForegroundRole(QPalette::PlaceholderText);
  pack(column, summary_label, {10, 10, 5, 20}, Place::FillX);
}

// The worker is made on first use, so this does nothing when no sync or recovery was ever started.
void AccountControls::join_cloud_action() {
  if (cloud_action_) cloud_action_->join();
}

void AccountControls::join_account_task() {
  if (account_task_) account_task_->join();
}

// Throwing instead of returning null lets callers show the message through the same catch that
// handles their other errors. The returned shared pointer keeps the client alive for a worker even
// if a sign-out resets the member meanwhile.
std::shared_ptr<CloudClient> AccountControls::require_cloud() {
  if (!cloud_client) {
    throw CloudError("Connect your Lumitra account using the sidebar button first.");
  }
  return cloud_client;
}

// Asks the service on the calling thread and leaves the judging to apply_answer, which also
// handles the answer a sign-in read on its worker. Without a session no request is made and the
// display is just cleared.
void AccountControls::refresh_status() {
  if (!summary_label) return;  // the sidebar is not built yet
  if (!cloud_client || cloud_client->token().empty()) {
    apply_answer(std::nullopt, nullptr);
    return;
  }
  std::optional<Json> answer;
  std::exception_ptr error;
  try {
    // Lives only as long as the try block, so the cursor is restored before the answer is applied,
    // after a failure too.
    BusyCursor busy;
    answer = cloud_client->account();
  } catch (...) {
    error = std::current_exception();
  }
  apply_answer(std::move(answer), error);
}

// Turns an account answer, or the error that came in its place, into the summary and the session
// state. The snapshot survives only a success. A 401 also drops cloud_client, so callers must test
// that pointer again afterwards.
void AccountControls::apply_answer(std::optional<Json> answer, std::exception_ptr error) {
  if (!summary_label) return;
  if (!cloud_client || cloud_client->token().empty()) {
    account_snapshot.reset();
    summary_label->clear();
    update_controls();
    return;
  }
  QString summary;
  try {
    // Thrown again so that the handlers below can sort the error by type. They are tried in order,
    // so an HTTP failure meets its own branch before the broader ones.
    if (error) std::rethrow_exception(error);
    const auto count = registrations(answer);
    summary = count ? *count + QStringLiteral(" registered") : QStringLiteral("Account connected");
    // Moved only after the count was taken from it; `count` owns its text, so it stays valid.
    account_snapshot = std::move(answer);
  } catch (const CloudHTTPError& failure) {
    account_snapshot.reset();
    // Only this status ends the session. Any other, such as 500, keeps the client and leaves the
    // state shown as not verified.
    if (failure.status_code() == 401) {
      // The service no longer knows the token. The client offers no way to forget it without
      // asking the service again, so the controls drop the client; a later sign-in makes a
      // new one.
      cloud_client.reset();
      cloud_email.reset();
      summary = kSessionExpiredSummary;
    } else {
      summary = QStringLiteral("Account server rejected status request");
    }
  } catch (const CloudError&) {
    account_snapshot.reset();
    summary = QStringLiteral("Account could not be refreshed; session retained");
  } catch (...) {
    account_snapshot.reset();
    summary = QStringLiteral("Account status unavailable; session retained");
  }
  summary_label->setText(summary);
  // Last on purpose: the branches above may have reset the client or the snapshot that the labels
  // are drawn from.
  update_controls();
}

// Covers sign-in, sign-up and verification, which share account_task_. Sync and recovery run on
// cloud_action_ and are not counted here.
bool AccountControls::busy() const { return account_task_ && account_task_->running(); }

// Redraws from the current state alone, so it may be called at any time and repeatedly. There are
// three looks: signed out, a session whose status is not verified, and signed in; a running
// account task changes the first.
void AccountControls::update_controls() {
  // build calls this while some widgets are still null, so those it cannot do without are tested
  // here and the others where they are used.
  if (!status_label || !connect_button || !sign_out_button) return;
  // While a sign-in or sign-up is on its way, its buttons wait for it.
  const bool waiting = busy();
  connect_button->setEnabled(!waiting);
  if (create_account_button) create_account_button->setEnabled(!waiting);
  if (verify_token_button) verify_token_button->setEnabled(!waiting);
  if (!cloud_client || cloud_client->token().empty()) {
    status_label->setText(QStringLiteral("\u25CF Not signed in"));
    set_colour(status_label, colours::kSignedOut);
    connect_button->setText(QStringLiteral("Connect Account"));
    sign_out_button->setEnabled(false);
    // Back in its place directly below "Sign Out".
    if (create_account_button && create_account_holder_ && create_account_holder_->isHidden()) {
      create_account_holder_->show();
    }
    if (verify_token_holder_ && verify_token_holder_->isHidden()) verify_token_holder_->show();
    // Replaces the signed-out text just set with the task's "doing" property, for example "Signing
    // in…". That property must therefore be set before this runs.
    if (waiting) {
      status_label->setText(QStringLiteral("\u25CF ") +
                            account_task_->property("doing").toString());
      set_colour(status_label, colours::kRetained);
    }
    return;
  }
  // With a session there is nothing to sign up for or verify, so both are hidden until the
  // signed-out branch shows them again.
  if (create_account_button && create_account_holder_) create_account_holder_->hide();
  if (verify_token_holder_) verify_token_holder_->hide();
  connect_button->setText(QStringLiteral("Refresh Account"));
  sign_out_button->setEnabled(true);
  // There is a token but no account answer to back it, so the label does not claim that the user
  // is signed in.
  if (!account_snapshot) {
    status_label->setText(QStringLiteral("\u25CF Session retained\nConnection not verified"));
    set_colour(status_label, colours::kRetained);
  } else {
    // A missing e-mail becomes an empty string, which masked_email turns into its fixed text.
    status_label->setText(QStringLiteral("\u25CF Signed in\n") +
                                  masked_email(cloud_email.value_or(std::string())));
    set_colour(status_label, colours::kSignedIn);
  }
}

// One button, two roles. With a session it refreshes and reports the result; without one it
// prompts on this thread, then signs in on a worker. cloud_client stays unset until the sign-in
// has succeeded.
void AccountControls::connect_cloud_account() {
  const QString expired_title = QStringLiteral("Lumitra Session Expired");
  const QString expired_text = QStringLiteral(
      "Your account session expired or was revoked. Click Connect Account to sign in again.");
  if (cloud_client && !cloud_client->token().empty()) {
    refresh_status();
    // refresh_status may just have dropped the client after a 401, so the pointer tested above is
    // tested again before the snapshot.
    if (!cloud_client) {
      app_.dialogs().warning(&app_, expired_title, expired_text);
    } else if (!account_snapshot) {
      app_.dialogs().warning(&app_, QStringLiteral("Lumitra Account"),
                             QStringLiteral("Account status could not be refreshed. Your "
                                            "existing session is kept; check your connection "
                                            "and try Refresh Account again."));
    } else {
      app_.dialogs().information(&app_, QStringLiteral("Lumitra Account"),
                                 QStringLiteral("Already signed in.\n") +
                                     registered_twins_line(account_snapshot));
    }
    return;
  }
  // account_task_ is shared, so a second sign-in, sign-up or verification must not start while one
  // is running.
  if (busy()) return;
  std::shared_ptr<CloudClient> client;
  std::optional<std::string> email;
  std::optional<std::string> password;
  try {
    // Made before the prompts, so a client that cannot be created is reported before the user
    // types anything.
    client = app_.backend().new_client();
    email = ask(app_.dialogs(), &app_, QStringLiteral("Lumitra Sign In"),
                QStringLiteral("Email address:"));
    if (!email) return;
    password = ask(app_.dialogs(), &app_, QStringLiteral("Lumitra Sign In"),
                   QStringLiteral("Password:"), true);
    if (!password) return;
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Connection failed"),
                         LumitraApp::error_message(std::current_exception()));
    return;
  }
  // The sign-in and the first account answer are read on a worker; the window keeps painting.
  struct SignedIn {
    std::optional<Json> answer;
    std::exception_ptr error;  // of the account answer only
  };
  // Made once as a child of these controls, then reused by later account actions.
  if (!account_task_) account_task_ = new WindowTask(this);
  account_task_->setProperty("doing", QStringLiteral("Signing in\u2026"));
  account_task_->start<SignedIn>(
      this,
      [client, email = *email, password = *password]() mutable {
        // A failed login leaves the worker through the task's own error, while a failed account
        // request is stored in the result. A sign-in that worked is thus not lost because the
        // first status request failed.
        client->login(email, password);
        std::fill(password.begin(), password.end(), '\0');
        SignedIn result;
        try {
          result.answer = client->account();
        } catch (...) {
          result.error = std::current_exception();
        }
        return result;
      },
      [this, client, email = *email, expired_title, expired_text](TaskOutcome<SignedIn> outcome) {
        // The window may have closed while the worker ran; then neither the session nor a dialog
        // is touched.
        if (app_.closed()) return;
        // Placed before the error test because the failure path returns without another redraw,
        // and the buttons must follow the task there too.
        update_controls();
        if (outcome.error) {
          app_.dialogs().error(&app_, QStringLiteral("Connection failed"),
                               LumitraApp::error_message(outcome.error));
          return;
        }
        // Must be set before apply_answer, which would take a null client for signed out and throw
        // the answer away.
        cloud_client = client;
        cloud_email = strip_whitespace(email);
        apply_answer(std::move(outcome.value->answer), outcome.value->error);
        // The first account answer can itself be a 401, in which case apply_answer has dropped the
        // client stored a moment ago.
        if (!cloud_client) {
          app_.dialogs().warning(&app_, expired_title, expired_text);
        } else if (account_snapshot) {
          app_.dialogs().information(&app_, QStringLiteral("Connected"),
                                     QStringLiteral("Signed in.\n") +
                                         registered_twins_line(account_snapshot));
        } else {
          app_.dialogs().warning(&app_, QStringLiteral("Lumitra Account"),
                                 QStringLiteral("Login succeeded, but account status could not be "
                                                "refreshed. Your in-app session is retained; use "
                                                "Refresh Account to retry."));
        }
      });
  // Runs right after the start, so the buttons are disabled and the "doing" text appears while the
  // worker is busy.
  update_controls();
}

// Tells the service first, then forgets the session locally in either case. A failure only changes
// which box is shown at the end.
void AccountControls::sign_out_cloud_account() {
  if (!cloud_client) {
    refresh_status();
    return;
  }
  std::optional<QString> failure;
  try {
    BusyCursor busy;
    cloud_client->logout();
  } catch (...) {
    // The session is dropped here whatever the service said.
    failure = LumitraApp::error_message(std::current_exception());
  }
  cloud_client.reset();
  cloud_email.reset();
  account_snapshot.reset();
  // With the client gone this sends no request; it clears the summary and redraws the controls as
  // signed out.
  refresh_status();
  if (failure) {
    app_.dialogs().warning(&app_, QStringLiteral("Disconnected locally"),
                           QStringLiteral("This app has discarded its session, but "
                                          "server-side revocation could not be confirmed. Use "
                                          "the web dashboard to sign out other sessions if "
                                          "needed.\n\n") +
                               *failure);
  } else {
    app_.dialogs().information(&app_, QStringLiteral("Signed out"),
                               QStringLiteral("Your Lumitra desktop session has been revoked."));
  }
}

namespace {
// Shared by the sign-up flow and the separate token button, so both prompts read the same.
const QString kTokenTitle = QStringLiteral("Email verification");
const QString kTokenLabel = QStringLiteral("Paste only the token= value from the link:");
}  // namespace

// Prompts on this thread, creates the account on the worker, then offers to take the e-mail token
// straight away. Whoever declines can still use the verification token button, as cloud_client was
// never set and that button stays visible.
void AccountControls::signup_cloud_account() {
  if (busy()) return;
  // Used for this action only: it never signs in and is not kept.
  std::shared_ptr<CloudClient> client;
  std::optional<std::string> email;
  std::optional<std::string> password;
  try {
    client = app_.backend().new_client();
    const QString title = QStringLiteral("Lumitra Sign Up");
    email = ask(app_.dialogs(), &app_, title, QStringLiteral("Email address:"));
    if (!email) return;
    password = ask(app_.dialogs(), &app_, title,
                   QStringLiteral("Choose a password (at least 12 characters):"), true);
    if (!password) return;
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Sign up unavailable"),
                         LumitraApp::error_message(std::current_exception()));
    return;
  }
  if (!account_task_) account_task_ = new WindowTask(this);
  account_task_->setProperty("doing", QStringLiteral("Creating account\u2026"));
  account_task_->start<bool>(
      this,
      [client, email = *email, password = *password]() mutable {
        client->signup(email, password);
        std::fill(password.begin(), password.end(), '\0');
        return true;
      },
      [this, client](TaskOutcome<bool> outcome) {
        if (app_.closed()) return;
        update_controls();
        if (outcome.error) {
          app_.dialogs().error(&app_, QStringLiteral("Sign up unavailable"),
                               LumitraApp::error_message(outcome.error));
          return;
        }
        app_.dialogs().information(
            &app_, QStringLiteral("Verify email"),
            QStringLiteral("Check your email for a verification link. You must verify before "
                           "signing in.\nIf the web dashboard is not yet available, you can copy "
                           "the token from the email URL."));
        if (!app_.dialogs().ask_yes_no(&app_, QStringLiteral("Verify email"),
                                       QStringLiteral("Have you received the email and want "
                                                      "to paste its verification token now?"))) {
          return;
        }
        const auto token = ask(app_.dialogs(), &app_, kTokenTitle, kTokenLabel);
        if (!token) return;
        // Starts account_task_ again from inside its own outcome callback, so the task has to
        // accept a new start at this point.
        confirm_email_token(client, *token, QStringLiteral("Sign up unavailable"));
      });
  update_controls();
}

// Makes a client of its own because verifying needs no session; it is handed to the worker and
// never stored in cloud_client.
void AccountControls::enter_verification_token() {
  if (busy()) return;
  std::shared_ptr<CloudClient> client;
  try {
    client = app_.backend().new_client();
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Email verification failed"),
                         LumitraApp::error_message(std::current_exception()));
    return;
  }
  const auto token = ask(app_.dialogs(), &app_, kTokenTitle, kTokenLabel);
  if (!token) return;
  confirm_email_token(std::move(client), *token, QStringLiteral("Email verification failed"));
}

// Has no busy test of its own, so callers must come when account_task_ is free. The pasted token
// is stripped of surrounding whitespace before it is sent. The failure title is passed in so that
// an error appears under the action the user began.
void AccountControls::confirm_email_token(std::shared_ptr<CloudClient> client,
                                          const std::string& token,
                                          const QString& failure_title) {
  if (!account_task_) account_task_ = new WindowTask(this);
  account_task_->setProperty("doing", QStringLiteral("Verifying email\u2026"));
  account_task_->start<bool>(
      this,
      [client, token = strip_whitespace(token)] {
        client->confirm_email(token);
        return true;
      },
      [this, failure_title](TaskOutcome<bool> outcome) {
        if (app_.closed()) return;
        update_controls();
        if (outcome.error) {
          app_.dialogs().error(&app_, failure_title, LumitraApp::error_message(outcome.error));
          return;
        }
        app_.dialogs().information(&app_, QStringLiteral("Verified"),
                                   QStringLiteral("Your email is verified. Use Connect Account to "
                                                  "sign in."));
      });
  update_controls();
}

bool AccountControls::cloud_action_running() const {
  // The worker exists only after the first sync or recovery, so before that the answer is false.
  return cloud_action_ && cloud_action_->running();
}


namespace {

// At most this many Twins are named in a box; the rest are counted.
constexpr std::size_t kTwinsNamed = 8;

// A Twin "T1" from "cat.png" that failed with "timeout" gives "• T1 (cat.png): timeout". The
// brackets are left out when no source name is known.
QString twin_line(const PendingSyncReport::Unregistered& twin, bool with_reason) {
  QString line = QStringLiteral("\u2022 ") + QString::fromStdString(twin.twin_id);
  if (!twin.source_name.empty()) {
    line += QStringLiteral(" (") + QString::fromStdString(twin.source_name) + ')';
  }
  if (with_reason) line += QStringLiteral(": ") + QString::fromStdString(twin.reason);
  return line + '\n';
}

QString twin_lines(const std::vector<PendingSyncReport::Unregistered>& twins, bool with_reason) {
  QString text;
  for (std::size_t i = 0; i < twins.size() && i < kTwinsNamed; ++i) {
    text += twin_line(twins[i], with_reason);
  }
  // With 11 Twins, 8 are listed and the last line says "and 3 more"; with exactly 8 there is no
  // such line.
  if (twins.size() > kTwinsNamed) {
    text += QStringLiteral("\u2022 and %1 more\n").arg(twins.size() - kTwinsNamed);
  }
  return text;
}

}  // namespace

// What a sync did: the usual line, and for every pending Twin it could not register what the
// user can do about it.
QString sync_report_text(const PendingSyncReport& report) {
  QString text = QString::number(report.registered) +
                 QStringLiteral(" pending Twin registrations completed.\n");
  // Nothing is left unregistered, so the lists and the closing advice against publishing are
  // skipped.
  if (report.remaining() == 0) {
    return text + QStringLiteral("Any remaining local Twins may require a working connection.");
  }
  text += QString::number(report.remaining()) +
          (report.remaining() == 1 ? QStringLiteral(" pending Twin remains unregistered.\n")
                                   : QStringLiteral(" pending Twins remain unregistered.\n"));
  // Listed without reasons because the heading gives the one they share. The failed ones below
  // each carry their own.
  if (!report.refused.empty()) {
    text += QStringLiteral(
                "\nRefused for good: the Twin ID is already registered, by another account or "
                "under another key, so it will not be sent again. Protect the source again to "
                "get a new Twin ID, and do not publish this Twin:\n") +
            twin_lines(report.refused, false);
  }
  if (!report.failed.empty()) {
    text += QStringLiteral("\nNot registered this time; use Sync Pending Twins again once the "
                           "service can be reached:\n") +
            twin_lines(report.failed, true);
  }
  return text + QStringLiteral("\nA Twin should not be published before it is registered.");
}

// Refuses while a protection or another cloud action is running, then needs a client before any
// work starts. The sync itself runs on the worker and returns a closure that shows the result.
void AccountControls::retry_pending_registrations() {
  // A batch's Twins are pending between their manifest and their registration; a sync then
  // would register them behind the batch's back and the batch would report them as failed.
  if (app_.batch_in_progress()) {
    app_.dialogs().warning(&app_, QStringLiteral("Protection in Progress"),
                           QStringLiteral("A batch is being protected. Wait for it to finish or "
                                          "cancel it."));
    return;
  }
  if (app_.single_protection_in_progress()) {
    app_.dialogs().warning(&app_, QStringLiteral("Protection in Progress"),
                           QStringLiteral("A file is being protected. Wait for it to finish."));
    return;
  }
  if (app_._cloud_action_busy(QStringLiteral("Sync in Progress"))) return;
  std::shared_ptr<CloudClient> client;
  try {
    client = require_cloud();
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Sync failed"),
                         LumitraApp::error_message(std::current_exception()));
    return;
  }
  // Client, registry and sync function are captured by value, so a sign-out during the sync, which
  // resets cloud_client, does not take the client from under the worker.
  start_cloud_action([this, registry = app_.registry, client, sync = app_.backend().sync_pending] {
    std::function<void()> outcome;
    try {
      PendingSyncReport report = sync(*registry, *client);
      // This closure is only built on the worker; it touches widgets, so it has to run on the main
      // thread, where start_cloud_action's callback calls it.
      outcome = [this, report = std::move(report)] {
        // The list and the account status are brought up to date first, so the window behind the
        // box already shows the new state.
        app_._populate_twin_list();
        refresh_status();
        if (report.remaining() == 0) {
          app_.dialogs().information(&app_, QStringLiteral("Pending Registrations"),
                                     sync_report_text(report));
        } else {
          app_.dialogs().warning(&app_, QStringLiteral("Pending Registrations"),
                                 sync_report_text(report));
        }
      };
    } catch (...) {
      // The message is made here because the exception can only be fetched inside the handler,
      // while the box is shown later.
      outcome = [this, message = LumitraApp::error_message(std::current_exception())] {
        app_.dialogs().error(&app_, QStringLiteral("Sync failed"), message);
      };
    }
    return outcome;
  });
}

// Follows the same path as the sync: a client is required first, the restore runs on the worker,
// and a closure reports on the main thread. It shares the worker with the sync, hence the busy
// test.
void AccountControls::restore_cloud_records() {
  if (app_._cloud_action_busy(QStringLiteral("Recovery in Progress"))) return;
  std::shared_ptr<CloudClient> client;
  try {
    client = require_cloud();
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Cloud recovery failed"),
                         LumitraApp::error_message(std::current_exception()));
    return;
  }
  start_cloud_action([this, registry = app_.registry, client,
                      restore = app_.backend().restore_from_cloud] {
    std::function<void()> outcome;
    try {
      const RestoreReport report = restore(*registry, *client);
      outcome = [this, report] {
        app_._populate_twin_list();
        refresh_status();
        // Skipped records are mentioned only when there are some: 5 restored and 2 skipped reads
        // "Restored 5; skipped 2 records that could not be checked." Each arg() fills the lowest
        // place marker left, so the order of the two calls matters.
        const QString restored =
            report.skipped > 0
                ? QStringLiteral("Restored %1; skipped %2 records that could not be checked.")
                      .arg(report.restored)
                      .arg(report.skipped)
                : QStringLiteral("Restored %1 signed registration records.").arg(report.restored);
        app_.dialogs().information(&app_, QStringLiteral("Recovery"),
                                   restored + QStringLiteral(" Missing media and private keys "
                                                             "cannot be recreated from "
                                                             "manifests."));
      };
    } catch (...) {
      outcome = [this, message = LumitraApp::error_message(std::current_exception())] {
        app_.dialogs().error(&app_, QStringLiteral("Cloud recovery failed"), message);
      };
    }
    return outcome;
  });
}

// `work` runs on the worker and returns what to do with its result; that is wrapped in a second
// closure for the main thread. `work` must therefore touch no widgets, and both callers catch
// every exception so that it always returns an outcome.
void AccountControls::start_cloud_action(std::function<std::function<void()>()> work) {
  if (!cloud_action_) cloud_action_ = std::make_unique<CloudActionWorker>();
  // Both buttons are disabled because either one would use the same worker. A null button is
  // passed over.
  for (QPushButton* button : {recover_button.data(), sync_button.data()}) {
    if (button) button->setEnabled(false);
  }
  cloud_action_->start(this, [this, work = std::move(work)] {
    std::function<void()> outcome = work();
    // On the main thread: the worker has handed back its last word; join it, then show it.
    return std::function<void()>([this, outcome = std::move(outcome)] {
      cloud_action_->join();
      for (QPushButton* button : {recover_button.data(), sync_button.data()}) {
        // Enabled again before the outcome runs, so the buttons do not stay disabled for as long
        // as its box is open.
        if (button) button->setEnabled(true);
      }
      // In a closed app the result is dropped, but the join above has still taken place.
      if (!app_.closed()) outcome();
    });
  });
}

}  // namespace lumitra::gui

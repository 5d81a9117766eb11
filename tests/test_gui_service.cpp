// The window's account actions against the development cloud service, run in this process on
// a loopback port and reached over real sockets: sign-up with e-mail confirmation, sign-in,
// refresh, a revoked session (401), an unreachable service and sign-out, with their texts,
// colours and boxes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <chrono>
#include <future>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/media/image.hpp"
#include "devservice.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/theme.hpp"
#include "gui/twin_list.hpp"
#include "gui_support.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra::gui {
namespace {

namespace fs = std::filesystem;
using lumitra::test::TempDir;

// The expected text when nothing answers at the service's address. The sign-out test finds it
// appended to the window's own explanation, after a blank line.
constexpr const char* kUnreachable =
    "Lumitra server is unreachable. New registrations and manual verifications require a "
    "connection.";

// The development service on an ephemeral loopback port, serving on its own thread; the
// e-mail messages it would send are kept.
class DevService {
 public:
  // Port 0 lets the system pick a free port, so callers must ask url() for the address. The
  // mailbox callback captures this and may run on the service's thread, so mail_ is reached only
  // under mutex_ and the object has to stay where it was built.
  explicit DevService(const fs::path& dir) {
    devservice::Options options;
    options.data_dir = dir;
    options.port = 0;
    options.mailbox = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      mail_.push_back(line);
    };
    service_ = std::make_unique<devservice::Service>(options);
    // The async policy matters: with the default policy run() could be deferred, the future would
    // then report deferred and never ready, and the loop in stop() would not end.
    finished_ = std::async(std::launch::async, [this] { service_->run(); });
  }
  // mail_ and mutex_ are declared last and so destroyed first. Stopping here ends run() while the
  // members its callback uses still exist.
  ~DevService() { stop(); }

  // Closes the listener: later requests find nothing at the address.
  void stop() {
    // After the first stop the future is no longer valid, so a test may stop the service itself
    // and the destructor's second call does nothing.
    if (!finished_.valid()) return;
    // A stop that comes before the listener started is repeated until the listener ends.
    do {
      service_->stop();
    } while (finished_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    // get() passes on any exception thrown by run() and leaves the future invalid, which the check
    // at the top of this function relies on.
    finished_.get();
  }
  std::string url() const { return service_->url(); }
  std::string key() const { return service_->public_key(); }

  // The last verification token sent to `email`.
  std::optional<std::string> verification_token(const std::string& email) {
    const std::string prefix = "Verification token for " + email + ": ";
    std::lock_guard lock(mutex_);
    // The search runs from the newest message back, so a token sent again to the same address wins
    // over an older one.
    for (auto it = mail_.rbegin(); it != mail_.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<devservice::Service> service_;
  std::future<void> finished_;
  std::mutex mutex_;
  std::vector<std::string> mail_;
};

// Each test gets a fresh directory, service and window, so accounts and Twins from one test are
// not seen by another. Tests script the answers first, click a button, then compare the recorded
// boxes and the account state.
class GuiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to exist before the configuration, which takes its address and public key.
    // Its files go to "service" and the window's to "data", so a check of one directory is not
    // disturbed by the other.
    service = std::make_unique<DevService>(tmp / "service");
    const Config cfg = config_for_data_dir(tmp / "data", service->url(), service->key());
    app = std::make_unique<LumitraApp>(cfg, dialogs, Backend::real(cfg));
    app->show();
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }
  void TearDown() override {
    // The window goes first, so that it is never left running against a service that has already
    // been destroyed.
    app.reset();
    service.reset();
  }

  // Creates and confirms an account through the window's "Create Account".
  void create_account() {
    // Two answers are queued for the address and the password. The token does not exist until the
    // service has handled the sign-up, so it cannot be queued and the hook looks it up when its
    // prompt opens.
    dialogs->prompt_answers = {QString::fromStdString(email), QString::fromStdString(password)};
    dialogs->yes_no_answers = {true};
    dialogs->prompt_hook = [this](const Shown& prompt) -> std::optional<QString> {
      EXPECT_EQ(prompt.text, "Paste only the token= value from the link:");
      const auto token = service->verification_token(email);
      EXPECT_TRUE(token) << "no token was sent";
      // Pasted with the blanks a copy from a mail often carries.
      return QString::fromStdString("  " + token.value_or("") + "\n");
    };
    click(app->sidebar(), "Create Account");
    // A hook left in place would offer a token to later prompts and fail on their different text.
    dialogs->prompt_hook = nullptr;
    // A fatal failure ends only this helper; the calling test goes on.
    ASSERT_EQ(dialogs->boxes().back(),
              "information|Verified|Your email is verified. Use Connect Account to sign in.");
    // Callers start with an empty record and an account that is confirmed but not yet signed in.
    dialogs->shown.clear();
  }

  // Clicks the button under whatever label it carries at that moment. The result is not checked
  // and earlier records are not cleared, so callers do both where it matters.
  void connect(const std::string& typed_email) {
    dialogs->prompt_answers = {QString::fromStdString(typed_email),
                               QString::fromStdString(password)};
    click(app->sidebar(), shown_text(app->account().connect_button));
  }

  EndpointPolicy policy() const { return {false, service->url(), service->key()}; }

  // Ends the window's session on the service, as signing out elsewhere would.
  void revoke_session() {
    // A second client with the same token ends the session on the service. The window keeps its
    // own client and learns of the loss only at its next request. The window must be signed in,
    // because cloud_client is dereferenced.
    CloudClient other(policy(), std::nullopt, app->account().cloud_client->token());
    other.logout();
  }

  std::vector<std::string> state() const { return account_state(*app); }

  TempDir tmp;
  std::unique_ptr<DevService> service;
  // Shared with the window, so answers queued after the window was built still reach it.
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<LumitraApp> app;
  std::string email = "jane.doe@example.com";
  std::string password = "correct horse battery";
};

const std::vector<std::string> kSignedIn = {"\u25CF Signed in\nj***@example.com", "#4ADE80",
                                            "0 registered", "Refresh Account", "sign-out enabled",
                                            "create hidden"};

TEST_F(GuiServiceTest, SignUpAnsweredNo) {
  dialogs->prompt_answers = {QString::fromStdString(email), QString::fromStdString(password)};
  dialogs->yes_no_answers = {false};
  click(app->sidebar(), "Create Account");
  // Two prompts, the information box and the question make four; answering no means that no token
  // prompt follows.
  ASSERT_EQ(dialogs->shown.size(), 4u);
  EXPECT_EQ(dialogs->shown[0].title, "Lumitra Sign Up");
  EXPECT_EQ(dialogs->shown[0].text, "Email address:");
  EXPECT_FALSE(dialogs->shown[0].masked);
  EXPECT_EQ(dialogs->shown[1].text, "Choose a password (at least 12 characters):");
  EXPECT_TRUE(dialogs->shown[1].masked);
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{
                "information|Verify email|Check your email for a verification link. You must "
                "verify before signing in.\nIf the web dashboard is not yet available, you can "
                "copy the token from the email URL.",
                "question|Verify email|Have you received the email and want to paste its "
                "verification token now?"}));
  EXPECT_TRUE(service->verification_token(email)) << "the service sent the token";
  EXPECT_EQ(state(), kSignedOutState);
  EXPECT_FALSE(app->account().cloud_client);

  // The address is not confirmed: the service refuses the sign-in, and its answer is shown.
  dialogs->shown.clear();
  // The password is right, so the refusal is a 403 and not the 401 that a wrong password gets.
  connect(email);
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "error|Connection failed|Lumitra account HTTP 403: E-mail "
                                  "address not confirmed yet"});
  EXPECT_EQ(state(), kSignedOutState);

  // The token can be entered later, from the account controls; then the sign-in works.
  dialogs->shown.clear();
  dialogs->prompt_answers = {QString::fromStdString(" " + service->verification_token(email).value_or("") + " ")};
  click(app->sidebar(), "Enter verification token\u2026");
  // One prompt and one box: the address is not asked for again, the token alone is enough.
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0].title, "Email verification");
  EXPECT_EQ(dialogs->shown[0].text, "Paste only the token= value from the link:");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "information|Verified|Your email is verified. Use Connect "
                                  "Account to sign in."});
  dialogs->shown.clear();
  connect(email);
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"information|Connected|Signed in.\nRegistered Twins: 0"});
  // isVisibleTo asks whether the button would show whenever the window does, so the result does
  // not depend on the window being on screen.
  EXPECT_FALSE(find_button(app->sidebar(), "Enter verification token\u2026")->isVisibleTo(app.get()))
      << "hidden while signed in, as Create Account is";
}

TEST_F(GuiServiceTest, SignInRefreshRevokedSessionAndSignOut) {
  create_account();

  // The address is sent as typed (the service compares it without regard to case) and shown
  // masked as typed.
  connect("Jane.Doe@Example.COM");
  ASSERT_EQ(dialogs->shown.size(), 3u);
  EXPECT_EQ(dialogs->shown[0].title, "Lumitra Sign In");
  EXPECT_EQ(dialogs->shown[0].text, "Email address:");
  EXPECT_EQ(dialogs->shown[1].text, "Password:");
  EXPECT_TRUE(dialogs->shown[1].masked);
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"information|Connected|Signed in.\nRegistered Twins: 0"});
  EXPECT_EQ(app->account().cloud_email, "Jane.Doe@Example.COM");
  EXPECT_EQ(state()[0], "\u25CF Signed in\nJ***@Example.COM");
  // Only the window's copy of the address changes, not the session, so that the state can be
  // compared with the lower-case kSignedIn.
  app->account().cloud_email = email;
  app->account().update_controls();
  EXPECT_EQ(state(), kSignedIn);
  // Create Account is hidden while signed in, so Recover Registrations directly follows Sign Out
  // at position 6. After signing out, position 6 is Create Account again.
  EXPECT_EQ(sidebar_items(app->sidebar()).at(5), "Sign Out");
  EXPECT_EQ(sidebar_items(app->sidebar()).at(6), "Recover Registrations");

  // "Refresh Account": no prompt.
  dialogs->shown.clear();
  click(app->sidebar(), "Refresh Account");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "information|Lumitra Account|Already signed in.\nRegistered "
                                  "Twins: 0"});
  EXPECT_EQ(dialogs->shown.size(), 1u);

  // Revoked elsewhere: the next refresh (here, showing the Protect page) signs the window out
  // without a box.
  revoke_session();
  dialogs->shown.clear();
  click(app->sidebar(), "Protect Image / Video");
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_FALSE(app->account().cloud_client);
  EXPECT_FALSE(app->account().cloud_email);
  EXPECT_FALSE(app->account().account_snapshot);
  EXPECT_EQ(state(), (std::vector<std::string>{"\u25CF Not signed in", "#AEB6C2",
                                               "Session expired. Please connect again.",
                                               "Connect Account", "sign-out disabled",
                                               "create shown"}));

  // Revoked, and found out by the connect button: the warning follows.
  connect(email);
  // Fatal, because revoke_session() dereferences the client.
  ASSERT_TRUE(app->account().cloud_client);
  revoke_session();
  dialogs->shown.clear();
  click(app->sidebar(), "Refresh Account");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"warning|Lumitra Session Expired|Your account session "
                                     "expired or was revoked. Click Connect Account to sign in "
                                     "again."});
  EXPECT_EQ(state()[2], "Session expired. Please connect again.");

  // Sign out: the service forgets the token, the window shows the signed-out state with
  // "Create Account" back directly below "Sign Out".
  connect(email);
  // Copied before the click, since signing out discards the client that holds it.
  const std::string token = app->account().cloud_client->token();
  dialogs->shown.clear();
  click(app->sidebar(), "Sign Out");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "information|Signed out|Your Lumitra desktop session has been "
                                  "revoked."});
  EXPECT_EQ(state(), kSignedOutState);
  EXPECT_EQ(sidebar_items(app->sidebar()).at(6), "Create Account");
  // Qt lays out widgets that reappear through posted events, so positions are read only after
  // these have been handled.
  settle();
  EXPECT_GT(app->account().create_account_button->mapTo(app.get(), QPoint(0, 0)).y(),
            app->account().sign_out_button->mapTo(app.get(), QPoint(0, 0)).y());
  CloudClient old(policy(), std::nullopt, token);
  try {
    old.account();
    // Without this line a call that succeeds would pass unnoticed, as the status is checked only
    // in the handler.
    ADD_FAILURE() << "the token still works after signing out";
  } catch (const CloudHTTPError& error) {
    EXPECT_EQ(error.status_code(), 401);
  }
}

TEST_F(GuiServiceTest, WrongPasswordAndCancelledPrompts) {
  create_account();
  // nullopt is a cancelled prompt and QString() an empty entry, each tried at the address and then
  // at the password. All four must end quietly, with no box and no change of state.
  for (const auto& script : std::vector<std::deque<std::optional<QString>>>{
           {std::nullopt}, {QString()}, {QString::fromStdString(email), std::nullopt},
           {QString::fromStdString(email), QString()}}) {
    dialogs->shown.clear();
    dialogs->prompt_answers = script;
    click(app->sidebar(), "Connect Account");
    EXPECT_TRUE(dialogs->boxes().empty());
    EXPECT_EQ(state(), kSignedOutState);
  }
  dialogs->shown.clear();
  dialogs->prompt_answers = {QString::fromStdString(email), QString("not the password")};
  click(app->sidebar(), "Connect Account");
  // The text is the same for an unknown address as for a bad password, as it names both.
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "error|Connection failed|Lumitra account HTTP 401: Invalid "
                                  "e-mail address or password"});
  EXPECT_FALSE(app->account().cloud_client);
  EXPECT_EQ(state(), kSignedOutState);
}

TEST_F(GuiServiceTest, UnreachableServiceKeepsTheSessionUntilSignOut) {
  create_account();
  connect(email);
  ASSERT_EQ(state(), kSignedIn);
  // Stopped after the sign-in, so the window holds a token it can no longer check. Unlike a 401, a
  // failed connection must not drop the session.
  service->stop();

  dialogs->shown.clear();
  click(app->sidebar(), "Protect Image / Video");
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(state(), (std::vector<std::string>{
                         "\u25CF Session retained\nConnection not verified", "#FBBF24",
                         "Account could not be refreshed; session retained", "Refresh Account",
                         "sign-out enabled", "create hidden"}));
  // Opening the page refreshed silently; the same failure behind the button is reported in a box.
  click(app->sidebar(), "Refresh Account");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"warning|Lumitra Account|Account status could not be "
                                     "refreshed. Your existing session is kept; check your "
                                     "connection and try Refresh Account again."});
  EXPECT_TRUE(app->account().cloud_client);

  dialogs->shown.clear();
  // Signing out discards the local session even though the service cannot be told.
  click(app->sidebar(), "Sign Out");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                std::string("warning|Disconnected locally|This app has discarded its session, but "
                            "server-side revocation could not be confirmed. Use the web dashboard "
                            "to sign out other sessions if needed.\n\n") +
                kUnreachable});
  EXPECT_FALSE(app->account().cloud_client);
  EXPECT_EQ(state(), kSignedOutState);
}

TEST_F(GuiServiceTest, ProtectThenVerifyThroughTheWindow) {
  // The window's own operations end to end: a photo becomes a registered Twin, the Twin file
  // verifies as intact, and nothing is written while signed out.
  const fs::path source = tmp / "harbour.jpg";
  write_jpeg(test::photo_like(900, 700, 31), source, 92);

  dialogs->file_answers = {path_text(source)};
  click(app->content(), "Select Image / Video");
  app->protect().password_entry->setText("signing key words");
  click(app->content(), "SELECT & PROTECT");
  ASSERT_FALSE(dialogs->boxes().empty());
  EXPECT_EQ(dialogs->boxes().back().rfind("error|", 0), 0u) << dialogs->boxes().back();
  // A missing folder and an empty one both pass. The existence test must come first, because
  // fs::is_empty throws for a missing path.
  EXPECT_FALSE(fs::exists(tmp / "data" / "twins") && !fs::is_empty(tmp / "data" / "twins"));

  create_account();
  connect(email);
  // Removes the "Connected" box, so that the count of one below covers the protection alone.
  dialogs->shown.clear();
  click(app->sidebar(), "Protect Image / Video");
  dialogs->file_answers = {path_text(source)};
  click(app->content(), "Select Image / Video");
  app->protect().password_entry->setText("signing key words");
  click(app->content(), "SELECT & PROTECT");
  ASSERT_EQ(dialogs->boxes().size(), 1u);
  const std::string box = dialogs->boxes()[0];
  ASSERT_EQ(box.rfind("information|Protection Complete|Lumitra Twin registered:\n\nLM-", 0), 0u)
      << box;
  // The id is the text after the last line break, so this relies on the box ending with it. The
  // fatal check above guarantees that the box is the success message.
  const std::string twin_id = box.substr(box.rfind('\n') + 1);
  EXPECT_EQ(app->selected_twin_id, twin_id);
  EXPECT_TRUE(fs::is_regular_file(tmp / "data" / "twins" / (twin_id + ".jpg")));
  EXPECT_EQ(state()[2], "1 registered");

  // My Twins lists it; its "Verify" selects the Twin file, and VERIFY judges it intact.
  click(app->sidebar(), "My Twins");
  TwinListView* list = app->twins().twin_list_view();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->model()->rowCount(), 1);
  EXPECT_EQ(list->twin_model()->row(0).twin_id.toStdString(), twin_id);
  app->verify().verify_asset_file(tmp / "data" / "twins" / (twin_id + ".jpg"), twin_id);
  dialogs->shown.clear();
  click(app->content(), "VERIFY");
  // The verification outlasts the click, so the output is read only after this wait.
  wait_for_verification(*app);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(dialogs->boxes().empty()) << dialogs->boxes().front();
  const std::string verdict = app->verify().output->toPlainText().toStdString();
  // Only the start of the report is compared, which fixes the status and the id and leaves later
  // fields free.
  EXPECT_EQ(verdict.rfind("{\n  \"status\": \"REGISTERED_TWIN_INTACT\",\n  \"twin_id\": \"" +
                              twin_id + "\"",
                          0),
            0u)
      << verdict;

  // Nothing is pending, and recovery finds the row already there.
  dialogs->shown.clear();
  click(app->sidebar(), "Sync Pending Twins");
  click(app->sidebar(), "Recover Registrations");
  // Information and warning boxes are accepted here; only errors fail the test.
  for (const std::string& shown : dialogs->boxes()) {
    EXPECT_EQ(shown.rfind("error|", 0), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace lumitra::gui

// Qt needs a QApplication before any widget is created, so the tests start through their own main.
int main(int argc, char** argv) { return lumitra::gui::run_window_tests(argc, argv); }

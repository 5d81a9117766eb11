// The main window on the offscreen platform: layout, navigation, the account display and the
// Protect, My Twins and Verify pages, with scripted dialogs, a scripted account transport and
// scripted Twin operations. The real program's startup failure box is checked as a child
// process. The account actions against the development service are in test_gui_service.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QImage>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cloud.hpp"
#include "client/http.hpp"
#include "config.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "gui/dialogs.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/protect_batch.hpp"
#include "gui/theme.hpp"
#include "gui/twin_list.hpp"
#include "gui/widgets.hpp"
#include "gui_support.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// ---- A scripted account service and Twin operations ---------------------------------------

constexpr const char* kNotSignedIn = "Connect your Lumitra account using the sidebar button first.";

// Answers the account route as scripted, and a sign-in with a session; any other request is a
// test failure.
class AccountTransport : public HttpSession {
 public:
  // The status and body of the next account answer. Tests change them between requests to play a
  // failing or odd service; the sign-in answer ignores both.
  int status = 200;
  std::string body = R"({"account_id": 7, "registrations": 3})";
  // Counts account requests, not sign-ins, so a test can save the value, act once and check how
  // many refreshes that action caused.
  int calls = 0;
  std::vector<std::string> logins;  // request bodies

  // The sign-in address is matched first and returns early, so it never touches `calls`. Anything
  // else falls through to the account branch, where a wrong method or URL marks the test as failed
  // but still gets the scripted answer, which lets the window carry on instead of hanging or
  // throwing.
  HttpResponse send(const HttpRequest& request) override {
    HttpResponse response;
    if (request.url == "http://127.0.0.1:9/v1/auth/login") {
      EXPECT_EQ(request.method, "POST");
      logins.push_back(request.body.value_or(""));
      response.status = 200;
      // The token is forty 'a' characters spliced between two raw strings: the first ends with the
      // opening quote of the value and the second starts with its closing quote. The body must
      // stay valid JSON, or the sign-in test fails in the parser instead of at its own checks.
      response.body = R"({"access_token": ")" + std::string(40, 'a') + R"(", "account_id": 7})";
      return response;
    }
    ++calls;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/account");
    response.status = status;
    response.body = body;
    return response;
  }
};

// The Twin operations the window calls, recording what they were given.
struct TwinOperations {
  // Left empty, `protect` and `verify` make the scripted backend throw OperationError, so a test
  // that reaches one of them unprepared gets an error rather than a call through an empty
  // function.
  std::function<ProtectedTwin(Registry&, const fs::path&, const std::string&)> protect;
  std::function<Json(const fs::path&)> verify;
  // Filled on the worker before the script is looked up. An empty list therefore proves that a
  // request was refused before it ever reached the protect operation, which several tests rely on.
  std::vector<std::string> protect_passwords;
  // Plain results for the tests that care about wording alone: the number of Twins registered by a
  // sync, and the numbers restored and skipped by a recovery.
  int sync_result = 2;
  int restore_result = 5;
  int restore_skipped = 0;
  std::function<PendingSyncReport()> sync;  // instead of sync_result when set (on the worker)
};

// An endpoint that never answers, under the build's pinned key; the account answers of these
// tests come from a scripted transport.
EndpointPolicy unreachable_endpoint() {
  // The address has to match the URLs that AccountTransport compares against, since the client
  // builds its requests from it. Changing one without the other makes the account requests fail
  // their URL check.
  return {false, "http://127.0.0.1:9", std::string(SERVER_PUBLIC_KEY)};
}

// Starts from the real backend and swaps out the operations that would reach the service or do
// real work. The lambdas hold `ops` by reference, so it must outlive the window, and a script
// assigned after the window is open still takes effect. Call this on the main thread: the thread
// id taken here is what the protect check compares with.
Backend scripted_backend(TwinOperations& ops, const Config& cfg) {
  Backend b = Backend::real(cfg);
  const std::thread::id main_thread = std::this_thread::get_id();
  // By default no client can be built. Tests that need a session either place a client in the
  // account directly, as sign_in() does, or replace this function once the window is open.
  b.new_client = []() -> std::shared_ptr<CloudClient> {
    throw CloudError("Pinned server public key is missing");
  };
  b.protect = [&ops, main_thread](Registry& registry, const fs::path& source, const std::string& password,
                     CloudClient* client) -> ProtectedTwin {
    // A null client here would mean that the window started a protection without a session, which
    // it has to refuse beforehand.
    EXPECT_NE(client, nullptr);
    EXPECT_NE(std::this_thread::get_id(), main_thread) << "protection runs on a worker";
    // Recorded before the script is checked, so the password is kept even when the script is empty
    // or throws.
    ops.protect_passwords.push_back(password);
    if (!ops.protect) throw OperationError("protect not scripted");
    return ops.protect(registry, source, password);
  };
  b.sync_pending = [&ops](Registry&, CloudClient&) {
    // A script takes precedence over `sync_result` and may block or return refused and failed
    // Twins. Without one, the report holds a count and two empty lists.
    if (ops.sync) return ops.sync();
    PendingSyncReport report;
    report.registered = ops.sync_result;
    return report;
  };
  b.restore_from_cloud = [&ops](Registry&, CloudClient&) {
    return RestoreReport{ops.restore_result, ops.restore_skipped};
  };
  b.verify_asset = [&ops](const fs::path& path, Registry&, CloudClient* client) -> Json {
    // As with protection, verification must not start until a client exists; the signed-out case
    // ends in a message box before this point.
    EXPECT_NE(client, nullptr);
    if (!ops.verify) throw OperationError("verify not scripted");
    return ops.verify(path);
  };
  return b;
}

// ---- Registry rows written by the test -----------------------------------------------------

void add_row(Registry& registry, const std::string& twin_id, const std::string& source_name,
             const fs::path& twin_path, const std::string& created_utc) {
  // The values are given by position with no column names, so this must follow the column order of
  // the current table: id, source name, commitment, fingerprint, manifest path, Twin path,
  // creation time, media type and a ninth value that the older table lacks. The table name is
  // taken from the registry rather than repeated here.
  SqliteStatement insert = registry.db().prepare(
      "INSERT INTO " + std::string(registry.current_table()) +
      " VALUES (?, ?, 'c', '{}', 'm.json', ?, ?, 'image', '{}')");
  // Indexes count the question marks, not the columns: parameter 3 is the Twin path although it is
  // the sixth value, because the three values before it are literals.
  insert.bind(1, twin_id).bind(2, source_name).bind(3, twin_path.string()).bind(4, created_utc);
  insert.run();
}

// An older "assets" table without the receipt column, written before the registry opens.
void add_legacy_table(const fs::path& db_path,
                      const std::vector<std::pair<std::string, std::string>>& rows) {
  // SQLite creates a missing database file but not its folder, and at this point no window has run
  // that could have made the data directory.
  fs::create_directories(db_path.parent_path());
  // A connection of its own, local to this function, so it is gone by the time the test opens the
  // window on the same file.
  SqliteConnection db(db_path);
  db.exec(
      "CREATE TABLE assets (twin_id TEXT, source_name TEXT, commitment TEXT, fingerprint_json "
      "TEXT, manifest_path TEXT, twin_path TEXT, created_utc TEXT, media_type TEXT)");
  for (const auto& [id, name] : rows) {
    // Prepared afresh for each row, so no reset is needed between inserts. The Twin path is a file
    // that is not expected to exist, and the 2020 date makes these rows older than the others in
    // the tests.
    SqliteStatement insert =
        db.prepare("INSERT INTO assets VALUES (?, ?, 'c', '{}', 'm', '/nowhere/x.jpg', "
                   "'2020-01-01T00:00:00Z', 'image')");
    insert.bind(1, id).bind(2, name);
    insert.run();
  }
}

// ---- Fixture -------------------------------------------------------------------------------

class GuiTest : public ::testing::Test {
 protected:
  // Each test gets its own data directory below its own temporary folder, so no registry, key file
  // or Twin carries over from one test to the next.
  void SetUp() override { cfg = config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", ""); }
  // The window goes first, while the scripts, the dialogs and the temporary folder that it refers
  // to still exist.
  void TearDown() override { app.reset(); }

  // A failed assertion here returns from open() alone; the calling test goes on. A test may call
  // this again: the new window is built on the same data directory before the old one is destroyed
  // by the assignment.
  void open() {
    app = std::make_unique<LumitraApp>(cfg, dialogs, scripted_backend(ops, cfg));
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }

  // A signed-in session whose account answers come from `account`.
  void sign_in() {
    // Skips the sign-in dialog and request by placing a ready client with a forty-character token
    // and the scripted transport. The window must already be open.
    app->account().cloud_client = std::make_shared<CloudClient>(unreachable_endpoint(), std::nullopt,
                                                      std::string(40, 't'), std::nullopt, account);
    app->account().cloud_email = "jane.doe@example.com";
    // This asks the account route once, so after sign_in() `calls` has already moved. Tests that
    // count refreshes save the value afterwards and compare differences.
    app->account().refresh_status();
    ASSERT_TRUE(app->account().account_snapshot);
  }

  // Six strings in a fixed order: label text, its colour, the summary line, the text of the
  // connect button, whether sign-out is enabled and whether the create button is hidden. Tests
  // that need a single one index into it, such as [1] for the colour.
  std::vector<std::string> status() const { return account_state(*app); }

  // The same bytes go into every file whatever its name, so two sources made here always have
  // equal digests. The test about content that is already protected depends on that. The bytes are
  // no valid image, which is enough as long as the operations are scripted.
  fs::path write_source(const std::string& name) {
    fs::path path = tmp.path() / name;
    test::write_file(path, "not really an image");
    return path;
  }

  // Members are destroyed in reverse order of declaration, so the temporary folder declared first
  // is removed last, after everything that may have files open in it.
  TempDir tmp;
  Config cfg;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<AccountTransport> account = std::make_shared<AccountTransport>();
  // Referred to by the backend's lambdas, so it must stay declared before `app`.
  TwinOperations ops;
  std::unique_ptr<LumitraApp> app;
};

// A shorter name for the expected state that is shared with the other window tests.
const std::vector<std::string>& kSignedOut = kSignedOutState;

// ---- Start-up and layout -------------------------------------------------------------------

TEST_F(GuiTest, StartUpState) {
  open();
  EXPECT_EQ(app->windowTitle().toStdString(),
            "Lumitra 4.4.0 \u2014 " + std::string(BUILD_CHANNEL));
  // The size is compared exactly, so the window must open at its own default and not be stretched
  // by its contents. The minimum below it is what the test of the smallest window resizes to.
  EXPECT_EQ(app->size(), QSize(1200, 760));
  EXPECT_EQ(app->minimumSize(), QSize(1050, 680));
  EXPECT_EQ(app->sidebar()->width(), 210);
  EXPECT_EQ(page_name(app->current_page), "protect");
  EXPECT_EQ(status(), kSignedOut);
  EXPECT_EQ(account->calls, 0) << "signed out: no call to the service";
  EXPECT_TRUE(dialogs->shown.empty());
  // The sidebar is compared as one list from top to bottom, stretch included, so adding, renaming
  // or moving an entry fails here until the list is updated.
  EXPECT_EQ(sidebar_items(app->sidebar()),
            (std::vector<std::string>{
                "LUMITRA", "4.4.0\n" + std::string(BUILD_CHANNEL), "Protect Image / Video",
                "\u25CF Not signed in", "Connect Account", "Sign Out", "Create Account",
                "Enter verification token\u2026", "Recover Registrations", "Sync Pending Twins", "My Twins", "Verify Twin",
                "Web Search", "Storage & Recovery", "<stretch>", ""}));
  EXPECT_EQ(app->account().status_label->font().pixelSize(), 12);
  EXPECT_EQ(app->account().create_account_button->height(), 42);
  EXPECT_EQ(app->account().sign_out_button->height(), 36);

  // The Protect page, top to bottom.
  EXPECT_EQ(app->protect().protect_file_label->text(), "No media selected");
  EXPECT_EQ(app->protect().password_entry->echoMode(), QLineEdit::Password);
  EXPECT_EQ(app->protect().password_entry->size(), QSize(420, 40));
  EXPECT_EQ(app->protect().protect_status->text(), "");
  QPushButton* protect = find_button(app->content(), "SELECT & PROTECT");
  ASSERT_NE(protect, nullptr);
  EXPECT_EQ(protect->size(), QSize(240, 48));
  // The widgets expected from top to bottom. They sit at different depths of the page, so the loop
  // below maps their corners to window coordinates before comparing.
  const std::vector<QWidget*> order = {
      find_label(app->content(), "Protect Image or Video"), app->protect().protect_file_label,
      find_button(app->content(), "Select Image / Video"), app->protect().password_entry, app->protect().protect_status,
      protect};
  // Starts at 1 because each widget is compared with the one before it. Two widgets on the same
  // line fail as well, since the comparison is strict.
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(order[i - 1]->mapTo(app.get(), QPoint(0, 0)).y(),
              order[i]->mapTo(app.get(), QPoint(0, 0)).y())
        << i;
  }
}

TEST_F(GuiTest, FusionStyleDarkPaletteBlueAccent) {
  open();
  // The style sheet's style draws through the application's own, which is Fusion.
  bool fusion = false;
  for (QStyle* style : QApplication::style()->findChildren<QStyle*>()) {
    fusion = fusion || std::string(style->metaObject()->className()) == "QFusionStyle";
  }
  EXPECT_TRUE(fusion);
  // Lightness runs from 0 to 255, so the window must be near black and its text near white. Bounds
  // rather than exact colours let the theme shift a little without breaking this test.
  EXPECT_LT(app->palette().color(QPalette::Window).lightness(), 60);
  EXPECT_GT(app->palette().color(QPalette::WindowText).lightness(), 180);
  const QColor accent = app->palette().color(QPalette::Highlight);
  EXPECT_GT(accent.blue(), accent.red() + 60);
}

TEST_F(GuiTest, PasswordCharacterIsAnAsterisk) {
  open();
  // The hint is asked for with the entry itself as the widget, so a style sheet rule for that
  // entry is taken into account. The answer is the Unicode value of the character, hence the
  // comparison with a char.
  EXPECT_EQ(app->protect().password_entry->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                    nullptr, app->protect().password_entry),
            '*');
}

// Every page fits in the smallest window: no two widgets of the sidebar or of the page overlap,
// and none reaches past the bottom.
TEST_F(GuiTest, EveryPageFitsTheSmallestWindow) {
  open();
  app->resize(1050, 680);
  EXPECT_EQ(app->size(), QSize(1050, 680));
  // Qt holds a resize below the minimum size at that minimum, so 900 by 500 has to leave the
  // window at 1050 by 680.
  app->resize(900, 500);
  EXPECT_EQ(app->size(), QSize(1050, 680)) << "cannot be made smaller";

  // Walks the top-level items of a layout and measures the direct children of each in the
  // coordinates of `area`. `bottom` is carried from one widget to the next, so the children are
  // expected one below the other in the order they were created; two placed side by side in one
  // holder would be reported as an overlap.
  const auto check_column = [](QWidget* area, const std::string& what) {
    QLayout* column = area->layout();
    // Starting at -1 lets the first widget sit at the very top, where its y is 0.
    int bottom = -1;
    for (int i = 0; i < column->count(); ++i) {
      QWidget* holder = column->itemAt(i)->widget();
      // Spacers and stretches have no widget, and a hidden holder takes no room, so neither can
      // overlap anything.
      if (holder == nullptr || holder->isHidden()) continue;
      for (QWidget* w : holder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QRect r(w->mapTo(area, QPoint(0, 0)), w->size());
        // QRect::bottom() is the last row inside the rectangle. A widget 40 high at y 0 has its
        // bottom at 39, and a neighbour placed directly below starts at 40 and passes.
        EXPECT_GE(r.top(), bottom) << what << ": overlaps the widget above, item " << i;
        EXPECT_LE(r.bottom(), area->height()) << what << ": past the bottom, item " << i;
        EXPECT_LE(r.right(), area->width()) << what << ": past the right edge, item " << i;
        // A layout short of room squeezes widgets before it lets them overlap. Comparing with the
        // minimum size hint catches text that is cut off although the positions look right.
        EXPECT_GE(w->height(), w->minimumSizeHint().height()) << what << ": squeezed, item " << i;
        bottom = r.bottom();
      }
    }
  };
  // Pointers to member functions, so the loop opens the pages directly instead of through the
  // sidebar buttons, which have their own test.
  const std::vector<std::pair<std::string, void (LumitraApp::*)()>> pages = {
      {"protect", &LumitraApp::show_protect_page}, {"twins", &LumitraApp::show_twins_page},
      {"verify", &LumitraApp::show_verify_page}, {"web_search", &LumitraApp::show_monitor_page},
      {"storage", &LumitraApp::show_storage_page}};
  // Signed out comes first because sign_in() is not undone in the loop. Both states are needed, as
  // the account controls in the sidebar differ between them.
  for (bool signed_in : {false, true}) {
    if (signed_in) sign_in();
    for (const auto& [word, show] : pages) {
      (app.get()->*show)();
      // Layouts are recalculated when events are handled, so the geometry is read after the events
      // have settled.
      settle();
      check_column(app->sidebar(), "sidebar");
      auto* page = app->content()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).at(0);
      EXPECT_EQ(page->geometry(), app->content()->rect()) << word;
      if (auto* scroll = qobject_cast<QScrollArea*>(page)) {
        // A scrolling page may be longer than the window: its column is checked inside.
        page = scroll->widget();
      }
      check_column(page, word);
    }
  }
}

TEST_F(GuiTest, NavigationRebuildsPages) {
  open();
  // The window starts on the Protect page, so Protect comes last: each click then really changes
  // the page and none passes just because the page was already there.
  const std::vector<std::pair<QString, std::string>> buttons = {
      {"My Twins", "twins"},        {"Verify Twin", "verify"},
      {"Web Search", "web_search"}, {"Storage & Recovery", "storage"},
      {"Protect Image / Video", "protect"}};
  for (const auto& [text, word] : buttons) {
    click(app->sidebar(), text);
    EXPECT_EQ(page_name(app->current_page), word) << text.toStdString();
    // The old page has to be gone by now, not merely hidden, or pages would pile up in the content
    // area with each click.
    EXPECT_EQ(app->content()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 1);
  }
  click(app->sidebar(), "Web Search");
  EXPECT_TRUE(has_label(app->content(), "Search Public Web"));
  click(app->sidebar(), "Storage & Recovery");
  EXPECT_TRUE(has_label(app->content(), "Storage & Recovery"));

  // Showing a page again rebuilds it: what was typed is gone, old widget fields are null.
  click(app->sidebar(), "Protect Image / Video");
  // A QPointer turns null when its object is deleted, so it can tell a rebuilt page from one that
  // was merely cleared.
  QPointer<QLineEdit> first = app->protect().password_entry;
  first->setText("typed");
  click(app->sidebar(), "Protect Image / Video");
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(app->protect().password_entry->text(), "");
  click(app->sidebar(), "Verify Twin");
  // The page fields of the window go null together with their widgets. Code that runs after a page
  // change, such as the outcome of a worker, has to test them before use.
  EXPECT_TRUE(app->protect().password_entry.isNull());
  EXPECT_TRUE(app->protect().protect_status.isNull());
  EXPECT_TRUE(app->twins().twin_list_frame.isNull());
}

TEST_F(GuiTest, ClosingClosesTheRegistryEvenWhenAlreadyClosed) {
  open();
  // Holds the registry beyond the window's own use of it, so the test can ask it something after
  // the close and see that it refuses.
  auto registry = app->registry;
  EXPECT_TRUE(app->close());
  EXPECT_THROW(registry->count(), DatabaseError);
  open();
  // Closing the registry ahead of the window must not make the window's own close fail or throw.
  app->registry->close();
  EXPECT_TRUE(app->close());
}

// ---- Account controls ----------------------------------------------------------------------

TEST_F(GuiTest, ClientThatCannotBeBuiltFailsBeforeAnyPrompt) {
  open();
  // Called directly while the other action goes through its button. `shown` also records dialogs
  // that boxes() leaves out, so its size of 2 says that nothing was asked for before the client
  // turned out to be missing.
  app->account().connect_cloud_account();
  click(app->sidebar(), "Create Account");
  EXPECT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{"error|Connection failed|Pinned server public key is missing",
                                      "error|Sign up unavailable|Pinned server public key is missing"}));
}

TEST_F(GuiTest, SignInSendsTheAddressAsTypedAndKeepsItWithoutBlanks) {
  open();
  // The account code reads this function when it needs a client, so replacing it after the window
  // is open is enough. The client starts without a token, since this test obtains one by signing
  // in.
  app->backend().new_client = [this] {
    return std::make_shared<CloudClient>(unreachable_endpoint(), std::nullopt, "", std::nullopt,
                                         account);
  };
  // Answers are used in the order of the questions: first the address, then the password. Both
  // carry blanks to show which of them are removed and where.
  dialogs->prompt_answers = {QString(" \tjane.doe@example.com  "), QString(" pass word ")};
  click(app->sidebar(), "Connect Account");
  ASSERT_EQ(account->logins.size(), 1u);
  const Json body = parse_json(account->logins[0]);
  // The service receives the address and the password exactly as typed. Only the address kept for
  // display loses its outer blanks, and the masked label is made from that one.
  EXPECT_EQ(body.at("email").as_string(), " \tjane.doe@example.com  ");
  EXPECT_EQ(body.at("password").as_string(), " pass word ");
  EXPECT_EQ(app->account().cloud_email, "jane.doe@example.com");
  EXPECT_EQ(status()[0], "\u25CF Signed in\nj***@example.com");
  // The count of 3 is not part of the sign-in answer. It comes from the account route, so the box
  // also proves that a refresh followed the sign-in.
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"information|Connected|Signed in.\nRegistered Twins: 3"});
}

// The refresh outcomes the development service does not produce: another status, an answer
// without "account_id" or without "registrations". (Sign-in, 401, an unreachable service and
// sign-out run against the real service in test_gui_service.)
TEST_F(GuiTest, RefreshOutcomesOfOddAnswers) {
  // One scripted answer and what it must lead to. `state` uses the order of account_state():
  // label, colour, summary, button text, sign-out and create.
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> state;
    std::string box;  // after pressing "Refresh Account"
  };
  const std::string retained = "\u25CF Session retained\nConnection not verified";
  const std::string account_warning =
      "warning|Lumitra Account|Account status could not be refreshed. Your existing session is "
      "kept; check your connection and try Refresh Account again.";
  // The first three answers leave the account unverified: a refusing status, a body that is no
  // JSON, and one without "account_id". The label turns amber, yet the session stays. The fourth
  // lacks just "registrations", so the user still counts as signed in and the box says "unknown"
  // in place of a number. Its id is a string, which is accepted as well.
  const std::vector<Case> cases = {
      {503, R"({"detail": "maintenance"})",
       {retained, "#FBBF24", "Account server rejected status request", "Refresh Account",
        "sign-out enabled", "create hidden"},
       account_warning},
      {200, "<html>not json</html>",
       {retained, "#FBBF24", "Account could not be refreshed; session retained",
        "Refresh Account", "sign-out enabled", "create hidden"},
       account_warning},
      {200, R"({"registrations": 3})",
       {retained, "#FBBF24", "Account status unavailable; session retained", "Refresh Account",
        "sign-out enabled", "create hidden"},
       account_warning},
      {200, R"({"account_id": "a-1"})",
       {"\u25CF Signed in\nj***@example.com", "#4ADE80", "Account connected", "Refresh Account",
        "sign-out enabled", "create hidden"},
       "information|Lumitra Account|Already signed in.\nRegistered Twins: unknown"},
  };
  open();
  sign_in();
  EXPECT_EQ(status(), (std::vector<std::string>{"\u25CF Signed in\nj***@example.com", "#4ADE80",
                                                "3 registered", "Refresh Account",
                                                "sign-out enabled", "create hidden"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Boxes gather from case to case, so the list is emptied before the page is shown and checked
    // for silence.
    dialogs->shown.clear();
    account->status = c.status;
    account->body = c.body;
    // A refresh started by showing the Protect page shows no box.
    click(app->sidebar(), "Protect Image / Video");
    EXPECT_TRUE(dialogs->shown.empty());
    EXPECT_EQ(status(), c.state);
    // The connect button carries this text while a session is held, and pressing it is the
    // explicit refresh that does show a box.
    click(app->sidebar(), "Refresh Account");
    EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{c.box});
    EXPECT_TRUE(app->account().cloud_client) << "the session is kept";
    // The next good answer restores the signed-in state.
    account->status = 200;
    account->body = R"({"account_id": 7, "registrations": 3})";
    app->account().refresh_status();
    EXPECT_EQ(status()[1], "#4ADE80");
  }
}

// The first character is kept, then three stars and everything from the first '@' on: "jane@a@b"
// becomes "j***@a@b", not "j***@b". A one-letter name gets the same three stars, so the length
// does not show. The first character is a whole code point, two bytes for the accented letter and
// four for the emoji. With nothing before or after the '@', or none at all, a neutral text is
// shown.
TEST(MaskedEmail, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jane@example.com", "j***@example.com"},
      {"j@x", "j***@x"},
      {"jane@a@b", "j***@a@b"},
      {"\xC3\xA9lise@example.com", "\xC3\xA9***@example.com"},
      {"\xF0\x9F\x98\x80x@example.com", "\xF0\x9F\x98\x80***@example.com"},
      {"jane", "Authenticated user"},
      {"@example.com", "Authenticated user"},
      {"jane@", "Authenticated user"},
      {"", "Authenticated user"},
  };
  for (const auto& [email, shown] : cases) {
    EXPECT_EQ(masked_email(email).toStdString(), shown) << email;
  }
}

// The same two actions are run signed out, signed in, and signed in with skipped records. The
// wording of the recovery box depends on whether anything was skipped.
TEST_F(GuiTest, MaintenanceActions) {
  open();
  click(app->sidebar(), "Sync Pending Twins");
  click(app->sidebar(), "Recover Registrations");
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{std::string("error|Sync failed|") + kNotSignedIn,
                                      std::string("error|Cloud recovery failed|") + kNotSignedIn}));
  sign_in();
  dialogs->shown.clear();
  // Saved after sign_in(), whose own refresh has already been counted. The two clicks that follow
  // must add one refresh each.
  const int calls = account->calls;
  click(app->sidebar(), "Sync Pending Twins");
  click(app->sidebar(), "Recover Registrations");
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{
                "information|Pending Registrations|2 pending Twin registrations completed.\nAny "
                "remaining local Twins may require a working connection.",
                "information|Recovery|Restored 5 signed registration records. Missing media and "
                "private keys cannot be recreated from manifests."}));
  EXPECT_EQ(account->calls, calls + 2) << "each action refreshes the account";

  // Records that could not be checked are counted.
  dialogs->shown.clear();
  // Restored and skipped numbers differ, so a text that swapped them would not match.
  ops.restore_result = 1;
  ops.restore_skipped = 4;
  click(app->sidebar(), "Recover Registrations");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                "information|Recovery|Restored 1; skipped 4 records that could not be checked. "
                "Missing media and private keys cannot be recreated from manifests."});
}

// A refused Twin and a failed one need different advice: a refusal is final and calls for
// protecting the source again, while a failure can be tried once more. The box has to keep them in
// separate groups.
TEST_F(GuiTest, SyncSaysWhichPendingTwinsStayUnregisteredAndWhatToDo) {
  open();
  sign_in();
  dialogs->shown.clear();
  // One Twin of each kind. The second line of the text adds refused and failed together, 1 + 1 =
  // 2. The failed one has no source name, so its bullet shows no parentheses, and its reason is
  // printed, while the refused one is explained by the paragraph above it.
  ops.sync = [] {
    PendingSyncReport report;
    report.registered = 1;
    report.refused.push_back({"LM-00000000000000000001", "beach.jpg",
                              "Lumitra server HTTP 409: Twin ID LM-00000000000000000001 is "
                              "already registered under another key"});
    report.failed.push_back({"LM-00000000000000000002", "", "Lumitra server is unreachable"});
    return report;
  };
  click(app->sidebar(), "Sync Pending Twins");
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, "warning");
  EXPECT_EQ(dialogs->shown[0].title, "Pending Registrations");
  EXPECT_EQ(dialogs->shown[0].text,
            "1 pending Twin registrations completed.\n"
            "2 pending Twins remain unregistered.\n\n"
            "Refused for good: the Twin ID is already registered, by another account or under "
            "another key, so it will not be sent again. Protect the source again to get a new "
            "Twin ID, and do not publish this Twin:\n"
            "\u2022 LM-00000000000000000001 (beach.jpg)\n\n"
            "Not registered this time; use Sync Pending Twins again once the service can be "
            "reached:\n"
            "\u2022 LM-00000000000000000002: Lumitra server is unreachable\n\n"
            "A Twin should not be published before it is registered.");
  // indexOf gives -1 when the text is absent, so this checks that the tool tip of the button
  // carries the same warning as the box.
  EXPECT_NE(app->account().sync_button->toolTip().indexOf("should not be published before it is registered"),
            -1);
}

// Holds a sync open on the worker and tries everything that writes to the registry or maintains
// the storage meanwhile. Each attempt must end in its own message, with nothing started.
TEST_F(GuiTest, SlowSyncRunsOffTheMainThreadAndHoldsBackWhatWouldRaceIt) {
  open();
  sign_in();
  dialogs->shown.clear();
  // Written on the worker and read on the main thread, hence atomic.
  std::atomic<bool> in_sync{false};
  // The script is stored in a std::function, which needs a copyable callable. A plain future
  // cannot be copied, so the lambda takes a shared one by value.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ops.sync = [&in_sync, released] {
    in_sync = true;
    // Bounded, so that a window that blocked on the sync still ends this test.
    released.wait_for(std::chrono::seconds(10));
    in_sync = false;
    PendingSyncReport report;
    report.registered = 3;
    return report;
  };
  // Clicked on the button itself, so that the test gets control back while the worker is still
  // held.
  find_button(app->sidebar(), "Sync Pending Twins")->click();
  // If the click had blocked until the sync ended, `in_sync` would be false again by now and this
  // wait would run out after five seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return in_sync.load(); }, 5000))
      << "the click returned only after the sync";

  // The window handles events and paints while the sync runs.
  bool handled_during_sync = false;
  // A timer fires from the event loop, and it notes whether the sync was still running at that
  // moment. The flag can become true only if events are handled during the sync.
  QTimer::singleShot(0, app.get(), [&] { handled_during_sync = in_sync.load(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return handled_during_sync; }, 5000));
  const QImage painted = app->grab().toImage();
  EXPECT_FALSE(painted.isNull());
  // With these two buttons disabled a click would do nothing, so the attempts below call the
  // account methods directly to reach the checks inside them.
  EXPECT_FALSE(app->account().sync_button->isEnabled());
  EXPECT_FALSE(app->account().recover_button->isEnabled());

  // What would race its inserts waits: another cloud action, a protection, storage maintenance.
  app->account().retry_pending_registrations();
  app->account().restore_cloud_records();
  app->protect().protect_source = write_source("late.jpg");
  click(app->sidebar(), "Protect Image / Video");
  app->protect().password_entry->setText("pw");
  click(app->content(), "SELECT & PROTECT");
  app->storage().run_database_optimization();
  const std::string waiting =
      "Pending Twins are being synced or registrations recovered. Wait for it to finish.";
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{"warning|Sync in Progress|" + waiting,
                                      "warning|Recovery in Progress|" + waiting,
                                      "warning|Protection Deferred|" + waiting,
                                      "warning|Storage operation deferred|" + waiting}));
  // The protection had a file and a password and was refused purely because of the sync; nothing
  // reached the worker.
  EXPECT_TRUE(ops.protect_passwords.empty());

  dialogs->shown.clear();
  release.set_value();
  // The running flag falls once the worker's outcome has been taken over on the main thread, so
  // the box and the enabled button can be checked directly afterwards.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->account().cloud_action_running(); }, 10000));
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                "information|Pending Registrations|3 pending Twin registrations completed.\nAny "
                "remaining local Twins may require a working connection."});
  EXPECT_TRUE(app->account().sync_button->isEnabled());
}

TEST_F(GuiTest, ClosingTheWindowWaitsForARunningSync) {
  open();
  sign_in();
  std::atomic<bool> in_sync{false};
  ops.sync = [&in_sync] {
    in_sync = true;
    // Long enough for close() to be called while the sync is still running; a sync that had
    // already ended would test nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PendingSyncReport report;
    report.registered = 1;
    return report;
  };
  find_button(app->sidebar(), "Sync Pending Twins")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return in_sync.load(); }, 5000));
  // Emptied before the close, so whatever is found below was shown during or after it.
  dialogs->shown.clear();
  app->close();  // joins the worker before the registry closes
  // Checked right after close() with no wait in between: the worker must already be joined when
  // close() returns, because it uses the registry that is closed next.
  EXPECT_FALSE(app->account().cloud_action_running());
  QApplication::processEvents();  // its outcome finds a closed window: no box
  EXPECT_TRUE(dialogs->boxes().empty());
  // Destroyed here rather than in TearDown, while the local flag that the script refers to still
  // exists.
  app.reset();
}

// ---- Protect -------------------------------------------------------------------------------

TEST_F(GuiTest, ProtectRefusals) {
  // The refusals are met in the order in which they are checked: file, password, session. Each
  // step supplies what the previous one lacked, so one box at a time is reached.
  open();
  const fs::path source = write_source("holiday.jpg");
  // No file: never asks for the client.
  click(app->content(), "SELECT & PROTECT");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"warning|Select Image|Please select an image first."});

  dialogs->shown.clear();
  // An empty answer stands for a dialog that was cancelled; the earlier choice, here none, must
  // stay as it was.
  dialogs->file_answers = {std::nullopt};
  click(app->content(), "Select Image / Video");
  EXPECT_FALSE(app->protect().protect_source);
  EXPECT_EQ(app->protect().protect_file_label->text(), "No media selected");
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].title, "Select an image or video");
  // The filters are compared one by one because the patterns decide which files the user is
  // offered.
  ASSERT_EQ(dialogs->shown[0].filters.size(), 3u);
  EXPECT_EQ(dialogs->shown[0].filters[0].name, "Images");
  EXPECT_EQ(dialogs->shown[0].filters[0].patterns, "*.jpg *.jpeg *.png *.webp *.bmp");
  EXPECT_EQ(dialogs->shown[0].filters[1].name, "Videos");
  EXPECT_EQ(dialogs->shown[0].filters[1].patterns, "*.mp4 *.mov *.mkv *.webm *.avi");
  EXPECT_EQ(dialogs->shown[0].filters[2].name, "All files");
  EXPECT_EQ(dialogs->shown[0].filters[2].patterns, "*.*");

  dialogs->file_answers = {path_text(source)};
  click(app->content(), "Select Image / Video");
  EXPECT_EQ(app->protect().protect_source, source);
  EXPECT_EQ(app->protect().protect_file_label->text(), path_text(source));

  // A password of blanks only.
  dialogs->shown.clear();
  app->protect().password_entry->setText(" \t  ");
  click(app->content(), "SELECT & PROTECT");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "warning|Password Required|Please enter your signing-key "
                                  "password."});

  // Signed out: the not-signed-in message, nothing made.
  dialogs->shown.clear();
  // File and password are now in order, so the missing session is all that is left to refuse.
  app->protect().password_entry->setText("secret");
  click(app->content(), "SELECT & PROTECT");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{std::string("error|Protection Failed|") + kNotSignedIn});
  // Two proofs that nothing was made: the operation was not called, and the Twins folder is still
  // empty. The folder itself must exist, since is_empty throws on a missing path.
  EXPECT_TRUE(ops.protect_passwords.empty());
  EXPECT_TRUE(fs::is_empty(cfg.twins_dir));
  EXPECT_EQ(app->protect().password_entry->text(), "secret") << "the entry is left as it was";
  EXPECT_EQ(app->protect().protect_file_label->text(), path_text(source));
  // The page built again shows the file that "SELECT & PROTECT" would use.
  click(app->sidebar(), "Protect Image / Video");
  EXPECT_EQ(app->protect().protect_file_label->text(), path_text(source));
}

// The whole path of one protection: file dialog, password, worker, result box, page text,
// selection and finally the list, with an older Twin in place to check the order.
TEST_F(GuiTest, SuccessfulProtection) {
  open();
  sign_in();
  const fs::path source = write_source("holiday.jpg");
  // Dated 2024 against 2030 for the new Twin, so the order in the list follows from the dates as
  // well as from the insertion.
  add_row(*app->registry, "LM-OLDER0000000000000000", "older.png", "/x/older.jpg",
          "2024-01-01T00:00:00Z");
  // Runs on the worker and writes its row through the registry it is handed, as a real protection
  // would. The Twin and manifest files are never created; the page just shows their paths.
  ops.protect = [&](Registry& registry, const fs::path& src, const std::string&) {
    EXPECT_EQ(src, source);
    const fs::path twin = cfg.twins_dir / "LM-0123456789ABCDEF0123.jpg";
    add_row(registry, "LM-0123456789ABCDEF0123", src.filename().string(), twin,
            "2030-01-01T00:00:00Z");
    return ProtectedTwin{"LM-0123456789ABCDEF0123", twin,
                         cfg.twins_dir / "LM-0123456789ABCDEF0123.manifest.json"};
  };
  dialogs->file_answers = {path_text(source)};
  click(app->content(), "Select Image / Video");
  // Leading and trailing blanks never reach the key.
  app->protect().password_entry->setText("  correct horse \t");
  // Taken right before the click, so the refresh after a success is the one call that may be
  // added.
  const int calls = account->calls;
  click(app->content(), "SELECT & PROTECT");
  EXPECT_EQ(ops.protect_passwords, std::vector<std::string>{"correct horse"});
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor is gone afterwards";
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "information|Protection Complete|Lumitra Twin registered:\n\n"
                                  "LM-0123456789ABCDEF0123"});
  EXPECT_EQ(app->protect().protect_status->text().toStdString(),
            "Twin created successfully.\n\nTwin ID: LM-0123456789ABCDEF0123\nTwin: " +
                (cfg.twins_dir / "LM-0123456789ABCDEF0123.jpg").string() + "\nManifest: " +
                (cfg.twins_dir / "LM-0123456789ABCDEF0123.manifest.json").string());
  // The new Twin becomes the selected one, which other pages such as Web Search go by.
  EXPECT_EQ(app->selected_twin_id, "LM-0123456789ABCDEF0123");
  EXPECT_EQ(account->calls, calls + 1);

  // My Twins shows the new Twin first.
  click(app->sidebar(), "My Twins");
  TwinListView* list = app->twins().twin_list_view();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->model()->rowCount(), 2);
  // Two rows exist, and the one dated 2030 must come first although it was inserted last.
  EXPECT_EQ(list->twin_model()->row(0).twin_id, "LM-0123456789ABCDEF0123");
  EXPECT_EQ(list->twin_model()->row(0).source_text, "holiday.jpg");
}

// The exception is thrown on the worker and has to arrive on the main thread as a box with its
// message. The user can then correct the password without choosing the file again.
TEST_F(GuiTest, FailedProtectionShowsTheMessageAndKeepsTheInputs) {
  open();
  sign_in();
  const fs::path source = write_source("holiday.jpg");
  ops.protect = [](Registry&, const fs::path&, const std::string&) -> ProtectedTwin {
    throw AuthenticationFailure();
  };
  dialogs->file_answers = {path_text(source)};
  click(app->content(), "Select Image / Video");
  app->protect().password_entry->setText("wrong");
  const int calls = account->calls;
  click(app->content(), "SELECT & PROTECT");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"error|Protection Failed|The signing-key password is "
                                     "incorrect, or the signing-key file is damaged."});
  EXPECT_EQ(account->calls, calls) << "no refresh after a failure";
  EXPECT_EQ(app->protect().password_entry->text(), "wrong");
  // The status line must not keep a progress note or claim a result after a failure.
  EXPECT_EQ(app->protect().protect_status->text(), "");
  EXPECT_FALSE(app->selected_twin_id);
}

// ---- Protecting off the main thread, and the page around it --------------------------------

// A protection that waits for the test to let it go, and says when it has begun.
struct SlowProtection {
  // The test's side and the worker's side meet in these three flags. Being atomic they also make
  // the struct uncopyable, so the scripts capture it by reference and wrap the call in a lambda.
  std::atomic<bool> begun{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  ProtectedTwin operator()(const fs::path& twins_dir) {
    begun = true;
    // The loop looks at `release` every 5 ms and gives up after 30 seconds, so a test that fails
    // before releasing it still ends.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Set right before the result is returned. While it is false, whatever the test has just
    // observed happened during the protection.
    returned = true;
    return ProtectedTwin{"LM-SLOW0000000000000000", twins_dir / "LM-SLOW0000000000000000.jpg",
                         twins_dir / "LM-SLOW0000000000000000.manifest.json"};
  }
};

// One protection is held open while the window is resized, painted, asked for conflicting work and
// moved to another page and back. It is then released, and the page must return to its normal
// state.
TEST_F(GuiTest, WindowPaintsAndKeepsItsRulesWhileAFileIsProtected) {
  open();
  sign_in();
  SlowProtection slow;
  ops.protect = [&](Registry&, const fs::path&, const std::string&) { return slow(cfg.twins_dir); };
  const fs::path source = write_source("holiday.jpg");
  dialogs->file_answers = {path_text(source)};
  click(app->content(), "Select Image / Video");
  app->protect().password_entry->setText("secret");
  find_button(app->content(), "SELECT & PROTECT")->click();  // not waited for
  // Waits until the worker is really inside the operation; the checks that follow would otherwise
  // depend on how soon the thread starts.
  QTRY_VERIFY_WITH_TIMEOUT(slow.begun.load(), 10000);

  // The page says what is going on, and the window resizes and paints meanwhile.
  ASSERT_TRUE(app->protect().protect_busy);
  EXPECT_TRUE(app->protect().protect_busy->isVisible());
  EXPECT_NE(app->protect().protect_busy->findChild<QProgressBar*>(), nullptr);
  EXPECT_TRUE(has_label(app->content(),
                        "Protecting holiday.jpg\u2026 The window stays usable meanwhile."));
  EXPECT_FALSE(app->protect().protect_button->isEnabled());
  // One size above the default and the smallest allowed. The content gets what the sidebar of 210
  // leaves: 1400 - 210 = 1190 and 1050 - 210 = 840.
  for (const QSize size : {QSize(1400, 900), QSize(1050, 680)}) {
    app->resize(size);
    QTest::qWait(20);
    const QImage shot = app->grab().toImage();
    // A grabbed image is measured in device pixels, so the logical size is scaled by the ratio
    // before the comparison.
    EXPECT_EQ(shot.size(), size * app->devicePixelRatio());
    EXPECT_EQ(app->content()->width(), size.width() - 210);
  }
  // Shows that the resizing and painting above took place while the worker was busy, not after it.
  EXPECT_FALSE(slow.returned);

  // What waited for the protection before is refused now, with its own message.
  dialogs->shown.clear();
  // Enter in the password entry starts a protection just as the button does. The button is
  // disabled, so this is the way left to ask for a second one, and it must be refused by the code
  // behind it.
  emit app->protect().password_entry->returnPressed();
  find_button(app->sidebar(), "Sync Pending Twins")->click();
  app->storage().run_database_optimization();
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{
                "warning|Protection in Progress|A file is being protected. Wait for it to finish.",
                "warning|Protection in Progress|A file is being protected. Wait for it to finish.",
                "warning|Storage operation deferred|Wait for the file being protected to finish "
                "before managing local storage."}));
  // Another page and back: the page built again still shows the work.
  find_button(app->sidebar(), "My Twins")->click();
  EXPECT_EQ(page_name(app->current_page), "twins");
  find_button(app->sidebar(), "Protect Image / Video")->click();
  // The page was rebuilt, so the pointer is read anew and tested for null before the widget is
  // asked whether it is visible.
  QTRY_VERIFY(app->protect().protect_busy && app->protect().protect_busy->isVisible());
  EXPECT_FALSE(app->protect().protect_button->isEnabled());

  dialogs->shown.clear();
  // From here the worker can finish. The settle call that follows waits for it and for its
  // outcome, so the page can be checked without a further wait.
  slow.release = true;
  settle(*app);
  EXPECT_FALSE(app->protect().protect_busy->isVisible());
  EXPECT_TRUE(app->protect().protect_button->isEnabled());
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "information|Protection Complete|Lumitra Twin registered:\n\n"
                                  "LM-SLOW0000000000000000"});
  EXPECT_TRUE(app->protect().protect_status->text().startsWith("Twin created successfully."));
  // The next steps stand next to the result.
  EXPECT_TRUE(find_button(app->content(), "Show in My Twins")->isVisible());
  EXPECT_TRUE(find_button(app->content(), "Verify a copy")->isVisible());
  click(app->content(), "Show in My Twins");
  EXPECT_EQ(page_name(app->current_page), "twins");
}

// close() must block until the worker has returned, then close the registry, and the late outcome
// must not open a box on a window that is gone.
TEST_F(GuiTest, ClosingWaitsForTheFileBeingProtected) {
  open();
  sign_in();
  SlowProtection slow;
  ops.protect = [&](Registry&, const fs::path&, const std::string&) { return slow(cfg.twins_dir); };
  app->protect().protect_source = write_source("holiday.jpg");
  app->protect().password_entry->setText("secret");
  find_button(app->content(), "SELECT & PROTECT")->click();
  QTRY_VERIFY_WITH_TIMEOUT(slow.begun.load(), 10000);
  // close() keeps the main thread waiting for the worker, so the release has to come from another
  // thread. After 200 ms the close is expected to be under way.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    slow.release = true;
  });
  auto registry = app->registry;
  EXPECT_TRUE(app->close());
  // Joined before the checks, because the thread refers to `slow`, which lives on this function's
  // stack.
  releaser.join();
  EXPECT_TRUE(slow.returned) << "the window closed under the protection";
  EXPECT_THROW(registry->count(), DatabaseError) << "closed after it";
  dialogs->shown.clear();
  // Gives an outcome that was queued for the main thread the chance to be delivered, so that the
  // check for no box means something.
  QTest::qWait(50);
  EXPECT_TRUE(dialogs->boxes().empty()) << "no box after the window closed";
}

// Choosing a new file must leave no trace of earlier work, neither a result text nor a batch,
// since either could be taken for the state of the new file.
TEST_F(GuiTest, ChoosingAFileShowsItAndClearsThePreviousResult) {
  open();
  const fs::path photo = tmp.path() / "beach.jpg";
  test::write_file(photo, "");
  {
    // A real JPEG this time: the page reads its dimensions and draws a preview, which the
    // placeholder text from write_source() could not provide.
    const Bytes jpeg = encode_jpeg(test::photo_like(640, 480, 3), 90);
    test::write_file(photo, std::string(jpeg.begin(), jpeg.end()));
  }
  // What a finished batch and an earlier protection left on the page.
  app->protect().protect_batch = std::make_unique<ProtectBatch>(
      std::vector<fs::path>{tmp.path() / "a.jpg", tmp.path() / "b.jpg"});
  // Shown again because the batch panel is built together with the page; setting the batch alone
  // changes nothing that is visible.
  click(app->sidebar(), "Protect Image / Video");
  ASSERT_TRUE(app->protect().batch_panel);
  app->protect().protect_status->setText("Twin created successfully.");
  app->protect().protect_next_steps->show();

  dialogs->file_answers = {path_text(photo)};
  click(app->content(), "Select Image / Video");
  EXPECT_EQ(app->protect().protect_status->text(), "");
  EXPECT_FALSE(app->protect().protect_next_steps->isVisible());
  EXPECT_FALSE(app->protect().protect_batch);
  EXPECT_FALSE(app->protect().batch_panel);
  ASSERT_TRUE(app->protect().protect_details);
  // The size is computed from the file with the program's own formatter, so the test does not
  // depend on how many bytes the encoder produces.
  EXPECT_EQ(app->protect().protect_details->text().toStdString(),
            pretty_size(static_cast<std::int64_t>(fs::file_size(photo))) +
                " \u00B7 640 \u00D7 480 pixels");
  ASSERT_FALSE(app->protect().protect_preview->pixmap().isNull());
  // Bounds the longer side at 96 pixels. For 640 by 480 that would be about 96 by 72 with the
  // proportions kept.
  EXPECT_LE(std::max(app->protect().protect_preview->pixmap().width(), app->protect().protect_preview->pixmap().height()), 96);

  // Before the first protection the page says what the password becomes; not once a key exists.
  EXPECT_NE(app->content()->findChild<QLabel*>("first_key_note"), nullptr);
  // Even an empty JSON object at this path counts as an existing key, so the note about the first
  // password must be gone from the page built next.
  test::write_file(cfg.keys_path, "{}");
  click(app->sidebar(), "Protect Image / Video");
  EXPECT_EQ(app->content()->findChild<QLabel*>("first_key_note"), nullptr);
  EXPECT_EQ(app->protect().protect_details->text().toStdString(),
            pretty_size(static_cast<std::int64_t>(fs::file_size(photo))) +
                " \u00B7 640 \u00D7 480 pixels")
      << "the chosen file is previewed again";
}

// The question is asked when an earlier Twin has both the same source name and the same file
// digest. The three clicks cover No, Yes and a name that has not been used before.
TEST_F(GuiTest, ContentAlreadyProtectedIsAskedAboutFirst) {
  open();
  sign_in();
  const fs::path source = write_source("holiday.jpg");
  // Equal bytes under a different name, because write_source() writes the same content everywhere.
  const fs::path renamed_copy = write_source("other-name.jpg");
  // An earlier Twin of the same bytes, and one of another file with the same name.
  fs::create_directories(cfg.twins_dir);
  // Writes a manifest holding just the digest and a row that points to it. The row has no digest
  // of its own, so the window can find a match only by reading the manifest. add_row() is no use
  // here, as it fixes the manifest path.
  const auto earlier = [&](const std::string& id, const std::string& digest,
                           const std::string& created) {
    const fs::path manifest = cfg.twins_dir / (id + ".manifest.json");
    test::write_file(manifest, R"({"original_file_sha256": ")" + digest + "\"}");
    SqliteStatement insert = app->registry->db().prepare(
        "INSERT INTO " + std::string(app->registry->current_table()) +
        " VALUES (?, 'holiday.jpg', 'c', '{}', ?, '/x/t.jpg', ?, 'image', '{}')");
    insert.bind(1, id).bind(2, manifest.string()).bind(3, created);
    insert.run();
  };
  // The first Twin carries the real digest of the source. The second shares its name but not its
  // digest and has a later date, so a check by name alone would name the wrong Twin in the
  // question.
  earlier("LM-SAME0000000000000000", sha256_file(source), "2026-03-04T05:06:07Z");
  earlier("LM-OTHER000000000000000", std::string(64, '0'), "2026-05-01T00:00:00Z");
  ops.protect = [&](Registry&, const fs::path&, const std::string&) {
    return ProtectedTwin{"LM-NEW00000000000000000", "/x/n.jpg", "/x/n.manifest.json"};
  };
  // Only the date part of the creation time appears: "2026-03-04T05:06:07Z" is shown as
  // 2026-03-04.
  const std::string question =
      "question|Already Protected|This file is already protected as LM-SAME0000000000000000 on "
      "2026-03-04 \u2014 protect again?";

  app->protect().protect_source = source;
  app->protect().password_entry->setText("secret");
  // Answers No, so the single box is the question and the operation must not have been called.
  dialogs->yes_no_answers = {false};
  click(app->content(), "SELECT & PROTECT");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{question});
  EXPECT_TRUE(ops.protect_passwords.empty()) << "nothing protected after No";

  dialogs->shown.clear();
  dialogs->yes_no_answers = {true};
  click(app->content(), "SELECT & PROTECT");
  // The question comes first and the result second. The recorded list holds one password after two
  // clicks, which shows that the refused attempt never got through.
  ASSERT_EQ(dialogs->boxes().size(), 2u);
  EXPECT_EQ(dialogs->boxes()[0], question);
  EXPECT_EQ(dialogs->boxes()[1].rfind("information|Protection Complete|", 0), 0u);
  EXPECT_EQ(ops.protect_passwords, std::vector<std::string>{"secret"});

  // The same bytes under another name are not looked at (no file is hashed for a new name).
  dialogs->shown.clear();
  app->protect().protect_source = renamed_copy;
  // The password is not typed again: the entry still holds it after the success, or this click
  // would end in the password warning.
  click(app->content(), "SELECT & PROTECT");
  ASSERT_EQ(dialogs->boxes().size(), 1u);
  EXPECT_EQ(dialogs->boxes()[0].rfind("information|Protection Complete|", 0), 0u);
}

TEST_F(GuiTest, SidebarMarksThePageOnViewAndSetsPagesApartFromActions) {
  open();
  // Returns every marked button rather than the first one, so a mark left behind on the previous
  // page shows up as a second entry.
  const auto marked = [&] {
    std::vector<std::string> out;
    for (QPushButton* b : app->sidebar()->findChildren<QPushButton*>()) {
      if (b->property("current").toBool()) out.push_back(shown_text(b).toStdString());
    }
    return out;
  };
  EXPECT_EQ(marked(), std::vector<std::string>{"Protect Image / Video"});
  for (const auto& [button, page] : std::vector<std::pair<QString, std::string>>{
           {"My Twins", "twins"}, {"Verify Twin", "verify"}, {"Web Search", "web_search"},
           {"Storage & Recovery", "storage"}, {"Protect Image / Video", "protect"}}) {
    click(app->sidebar(), button);
    EXPECT_EQ(page_name(app->current_page), page);
    EXPECT_EQ(marked(), std::vector<std::string>{button.toStdString()});
  }
  for (const char* page : {"Protect Image / Video", "My Twins", "Verify Twin", "Web Search",
                           "Storage & Recovery"}) {
    // The property tells page buttons from action buttons and is what the style sheet can select
    // on. A button without it reads as an empty string and so counts as no page.
    EXPECT_EQ(find_button(app->sidebar(), page)->property("kind").toString(), "page") << page;
  }
  for (const char* action : {"Connect Account", "Sign Out", "Create Account",
                             "Recover Registrations", "Sync Pending Twins"}) {
    EXPECT_NE(find_button(app->sidebar(), action)->property("kind").toString(), "page") << action;
  }
  // Drawn apart: a page button is not filled like an action.
  const QImage shot = app->grab().toImage();
  QPushButton* page = find_button(app->sidebar(), "My Twins");
  QPushButton* action = find_button(app->sidebar(), "Sync Pending Twins");
  // A spot near the top right corner, 8 pixels in and 4 down, shows the fill of the button rather
  // than its text. Protect is the page on view at this point, so "My Twins" is compared in its
  // unmarked look.
  const QPoint page_spot = page->mapTo(app.get(), QPoint(page->width() - 8, 4));
  const QPoint action_spot = action->mapTo(app.get(), QPoint(action->width() - 8, 4));
  EXPECT_NE(shot.pixelColor(page_spot * app->devicePixelRatio()),
            shot.pixelColor(action_spot * app->devicePixelRatio()));
}

// Every text colour of the theme against every ground it is drawn on: at least 4.5:1.
TEST(Theme, TextContrastIsAtLeastFourAndAHalf) {
  using namespace colours;
  const QColor note = QApplication::palette().color(QPalette::PlaceholderText);
  EXPECT_EQ(note, QColor(kNoteText));
  // `ground` is a colour name that is turned into a QColor in the loop, and `what` names the pair
  // in a failure message.
  struct Pair {
    QColor text;
    const char* ground;
    const char* what;
  };
  // Written by hand, so a colour that the theme newly puts on some ground has to be added here to
  // be covered.
  const std::vector<Pair> pairs = {
      {QColor(kText), kWindow, "text"},           {QColor(kText), kSidebar, "sidebar text"},
      {QColor(kText), kSurface, "list text"},     {QColor(kText), kRow, "row text"},
      {QColor(kText), kCurrentPage, "marked page"},
      {QColor(kMutedText), kRow, "row note"},     {note, kWindow, "page note"},
      {note, kSidebar, "version, summary"},       {note, kSurface, "list note"},
      {note, kRow, "row note"},                   {note, "#343638", "placeholder in entry"},
      {QColor("#FFFFFF"), kAccent, "button"},     {QColor("#FFFFFF"), kAccentHover, "hover"},
      {QColor("#FFFFFF"), kAccentPressed, "pressed"},
      {QColor(colours::kSignedOut), kSidebar, "signed out"}, {QColor(kRetained), kSidebar, "retained"},
      {QColor(kSignedIn), kSidebar, "signed in"}, {QColor("#5AA9E6"), kSidebar, "link"},
      {QColor(0xF2, 0x8B, 0x82), kSurface, "failed file"},
  };
  for (const Pair& pair : pairs) {
    EXPECT_GE(contrast_ratio(pair.text, QColor(pair.ground)), 4.5) << pair.what;
  }
  // The formula itself: black on white is 21, a colour on itself 1.
  EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 1e-9);
  // The two ends of the scale. With a wrong formula, the checks above could pass for colours that
  // are hard to read.
  EXPECT_NEAR(contrast_ratio(QColor(kAccent), QColor(kAccent)), 1.0, 1e-9);
  // The grey the notes had before: 4.15:1 on the page, 3.5:1 under the version.
  EXPECT_LT(contrast_ratio(QColor(kDisabledText), QColor(kSidebar)), 4.5);
}

TEST(FileDialogs, StartInTheLastFolderThenPicturesThenHome) {
  TempDir tmp;
  // A remembered folder that still exists is used as it is.
  EXPECT_EQ(dialog_start_folder(path_text(tmp.path())), path_text(tmp.path()));
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // Worked out on the machine at hand, because a build machine may have no pictures folder; the
  // home folder is then expected.
  const QString fallback = QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
  EXPECT_EQ(dialog_start_folder(QString()), fallback);
  // A remembered folder that has since been removed is treated like none at all.
  EXPECT_EQ(dialog_start_folder(path_text(tmp.path() / "gone")), fallback);
}

// ---- My Twins ------------------------------------------------------------------------------

TEST_F(GuiTest, EmptyRegistryShowsOnlyTheNotice) {
  open();
  click(app->sidebar(), "My Twins");
  // No list view is made for an empty registry, so callers of twin_list_view() have to expect
  // null.
  EXPECT_EQ(app->twins().twin_list_view(), nullptr);
  EXPECT_EQ(label_texts(app->twins().twin_list_frame), std::vector<std::string>{"No Twins created yet."});
  EXPECT_EQ(app->twins().twin_list_frame->findChild<QLabel*>()->font().pixelSize(), 16);
}

TEST_F(GuiTest, ListThatCannotBeReadSaysWhy) {
  open();
  click(app->sidebar(), "My Twins");
  // Closing the registry under the window is a simple way to make the next read fail. The list is
  // then filled again in place, without rebuilding the page.
  app->registry->close();
  app->_populate_twin_list();
  const auto texts = label_texts(app->twins().twin_list_frame);
  ASSERT_EQ(texts.size(), 1u);
  // rfind with position 0 looks at the start of the text alone. The reason after it comes from the
  // database layer, so the test asks only that there is one.
  EXPECT_EQ(texts[0].rfind("Unable to load Twins:\n", 0), 0u) << texts[0];
  EXPECT_GT(texts[0].size(), std::string("Unable to load Twins:\n").size());
}

// Three kinds of row, each with two buttons: a Twin whose file exists, one whose file is gone and
// a legacy record. Legacy rows and missing files end in a box and stay on the page; the others
// lead to another page.
TEST_F(GuiTest, RowsAndTheirButtons) {
  // Must come before open(), because the registry finds the older table when it opens the file.
  add_legacy_table(cfg.db_path, {{"LM-LEGACY0000000000000000", "old scan.png"}});
  open();
  const fs::path present = write_source("present.jpg");
  add_row(*app->registry, "LM-PRESENT00000000000000", "beach.png", present, "2025-02-01T00:00:00Z");
  add_row(*app->registry, "LM-MISSING00000000000000", "gone.png", tmp.path() / "gone.jpg",
          "2025-01-01T00:00:00Z");
  click(app->sidebar(), "My Twins");
  TwinListView* list = app->twins().twin_list_view();
  ASSERT_NE(list, nullptr);
  // Rows of both tables are in one list: the current ones with the newest first, then the legacy
  // one, which is marked in its source text.
  ASSERT_EQ(list->model()->rowCount(), 3);
  EXPECT_EQ(list->twin_model()->row(0).twin_id, "LM-PRESENT00000000000000");
  EXPECT_EQ(list->twin_model()->row(1).twin_id, "LM-MISSING00000000000000");
  EXPECT_EQ(list->twin_model()->row(2).source_text,
            "old scan.png \u2014 Legacy record (migration required)");
  EXPECT_EQ(list->model()->data(list->model()->index(0, 0), TwinListModel::PathRole).toString(),
            path_text(present));

  // The buttons are painted inside the rows and are no widgets, so they cannot be found by their
  // text. The model view gives their rectangles, and the click is sent to the viewport at the
  // centre. `list` is captured by reference, so the helper follows it when it is assigned again.
  const auto press = [&](int row, bool verify) {
    settle();
    const QRect r = verify ? list->verify_button_rect(row) : list->monitor_button_rect(row);
    // A click outside the visible part would miss the row and look like a button that does
    // nothing, so this is ruled out first.
    ASSERT_TRUE(list->viewport()->rect().contains(r)) << row;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    QApplication::processEvents();
  };

  // The legacy row's Verify: a box, and the page stays.
  press(2, true);
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                "information|Legacy Twin|This older record is preserved. It is not a current "
                "cloud registration. Recover Registrations can restore an existing V4 cloud "
                "record; V3 Twins require an explicit migration."});
  EXPECT_EQ(page_name(app->current_page), "twins");
  // Its Monitor: Web Search's box.
  dialogs->shown.clear();
  press(2, false);
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                "information|Legacy Twin|Web Search requires a current cloud-registered image. "
                "Your legacy record is preserved; it cannot be searched using the V4 cloud service "
                "without verified migration."});
  EXPECT_EQ(page_name(app->current_page), "twins");

  // A row whose Twin file is gone.
  dialogs->shown.clear();
  press(1, true);
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{"error|File Missing|Twin file not found:\n" +
                                                       (tmp.path() / "gone.jpg").string()});
  EXPECT_EQ(page_name(app->current_page), "twins");

  // A present Twin opens the Verify page with its file; verification waits for the button.
  dialogs->shown.clear();
  press(0, true);
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(page_name(app->current_page), "verify");
  EXPECT_EQ(app->verify().file, present);
  EXPECT_EQ(app->verify().file_label->text(), path_text(present));
  EXPECT_EQ(app->verify().output->toPlainText(), "");

  // Monitor on a current Twin opens Web Search with it selected.
  click(app->sidebar(), "My Twins");
  // Going back to My Twins built a new page and deleted the old view, so the pointer has to be
  // fetched again before the next press.
  list = app->twins().twin_list_view();
  // The Twin with the missing file: Monitor goes by the selected id and, unlike Verify, does not
  // ask for the file.
  press(1, false);
  EXPECT_EQ(page_name(app->current_page), "web_search");
  EXPECT_EQ(app->selected_twin_id, "LM-MISSING00000000000000");
}

// ---- Verify --------------------------------------------------------------------------------

TEST_F(GuiTest, VerifyRefusals) {
  // Follows the same order as the Protect page: first the missing file, then the missing session.
  open();
  click(app->sidebar(), "Verify Twin");
  EXPECT_EQ(app->verify().file_label->text(), "No file selected");
  click(app->content(), "VERIFY");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"warning|Select File|Please select a Twin first."});

  const fs::path file = write_source("candidate.png");
  dialogs->shown.clear();
  dialogs->file_answers = {path_text(file)};
  click(app->content(), "Select Twin");
  // The file dialog is the first entry in `shown`, while boxes() skips it and lists just the
  // message that follows.
  EXPECT_EQ(dialogs->shown[0].title, "Select Twin");
  EXPECT_EQ(dialogs->shown[0].filters.size(), 3u);
  EXPECT_EQ(app->verify().file_label->text(), path_text(file));
  click(app->content(), "VERIFY");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{std::string("error|Verification Error|") + kNotSignedIn});
  // The file stays chosen when the page is built again.
  click(app->sidebar(), "Verify Twin");
  EXPECT_EQ(app->verify().file_label->text(), path_text(file));
}

// The verdict must be shown with its members in the order in which they were produced and with
// text beyond ASCII unescaped.
TEST_F(GuiTest, VerdictShownAsIndentedJsonInItsOwnOrder) {
  open();
  sign_in();
  const fs::path file = write_source("candidate.png");
  ops.verify = [](const fs::path&) {
    // Chosen to cover each kind of value: text, null, a nested object, an array and a number.
    // 0.9375 is 15/16, which a double holds exactly, so its printed form leaves no room for
    // rounding. The members are not in alphabetical order, so sorting would show.
    return Json(JsonObject{{"status", "VISUAL_SIMILARITY"},
                           {"twin_id", "LM-0123456789ABCDEF0123"},
                           {"score", 0.9375},
                           {"regional_match", nullptr},
                           {"integrity", JsonObject{{"status", "INTACT"}, {"blocks", JsonArray{1, 2}}}},
                           {"warning", "Caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5"}});
  };
  click(app->sidebar(), "Verify Twin");
  dialogs->file_answers = {path_text(file)};
  click(app->content(), "Select Twin");
  // Both runs below are measured from here: one more call after the success, two after the
  // failure.
  const int calls = account->calls;
  click(app->content(), "VERIFY");
  // Verification also ends later than the click, so the output is read after waiting for it.
  wait_for_verification(*app);
  EXPECT_TRUE(dialogs->shown.size() == 1u) << "only the file dialog";
  EXPECT_EQ(account->calls, calls + 1);
  const std::string text = app->verify().output->toPlainText().toStdString();
  EXPECT_EQ(text,
            "{\n  \"status\": \"VISUAL_SIMILARITY\",\n  \"twin_id\": \"LM-0123456789ABCDEF0123\",\n"
            "  \"score\": 0.9375,\n  \"regional_match\": null,\n  \"integrity\": {\n"
            "    \"status\": \"INTACT\",\n    \"blocks\": [\n      1,\n      2\n    ]\n  },\n"
            "  \"warning\": \"Caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\"\n}");
  // The same bytes as Python's json.dumps(indent=2, ensure_ascii=False), members unsorted.
  auto py = test::run_python_code(
      "import json,sys; t=sys.stdin.buffer.read().decode('utf-8'); "
      "sys.stdout.write('same' if json.dumps(json.loads(t), indent=2, ensure_ascii=False) == t "
      "else 'differs')",
      {}, test::ProcessOptions{text, {}, std::nullopt});
  EXPECT_EQ(py.out, "same");

  // An error keeps the previous verdict and still refreshes the account.
  ops.verify = [](const fs::path&) -> Json { throw InvalidInput("Unsupported video file"); };
  click(app->content(), "VERIFY");
  wait_for_verification(*app);
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "error|Verification Error|Unsupported video file"});
  // The text is compared with the copy taken earlier, so the failed run must neither clear nor
  // replace the verdict.
  EXPECT_EQ(app->verify().output->toPlainText().toStdString(), text);
  EXPECT_EQ(account->calls, calls + 2);
}

// ---- The real program ----------------------------------------------------------------------

std::vector<std::string> transcript_lines(const fs::path& path) {
  std::vector<std::string> lines;
  // The program writes this file when it shows a box, so a missing file means that there was none
  // and is no error.
  if (!fs::exists(path)) return lines;
  std::string text = test::read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs the real program with a data directory that cannot be created and reads the transcript of
// its boxes. The box has to appear exactly once and the program must still end with a failure
// code.
TEST(Program, StartupFailureBoxThenAbnormalEnd) {
  TempDir tmp;
  // A regular file stands where the parent of the data directory should be, so creating the
  // directory fails for any user, even one whom permissions would not stop.
  test::write_file(tmp / "blocker", "a file where a directory should be");
  const fs::path transcript = tmp / "boxes.txt";
  test::ProcessOptions options;
  options.env = {{"LUMITRA_DATA_DIR", (tmp / "blocker" / "data").string()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"LUMITRA_DIALOG_TRANSCRIPT", transcript.string()}};
  auto r = test::run_process({LUMITRA_PROGRAM}, options);
  EXPECT_NE(r.exit_code, 0);
  const auto lines = transcript_lines(transcript);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // A transcript line is kind, title and text separated by tabs. A line break inside the text is
  // written as a backslash and an n, hence the doubled backslash, so one box stays on one line.
  const std::string prefix =
      "error\tLumitra startup failed\tCannot start Lumitra. Check access to your data "
      "directory. Existing data is retained.\\n";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  // The reason given by the system follows the fixed text, so the user can see what is in the way.
  EXPECT_NE(lines[0].find("Not a directory"), std::string::npos) << lines[0];
}

// A damaged database is no matter of access to the data directory, so the box that advises
// checking access must not appear; the error goes to the error output.
TEST(Program, OtherStartupErrorsEndWithoutTheBox) {
  TempDir tmp;
  fs::create_directories(tmp / "data");
  // 4096 bytes of 'x' do not begin with the SQLite header. The file opens, but the first real
  // access reports that it is no database.
  test::write_file(tmp / "data" / "lumitra.db", std::string(4096, 'x'));
  const fs::path transcript = tmp / "boxes.txt";
  test::ProcessOptions options;
  options.env = {{"LUMITRA_DATA_DIR", (tmp / "data").string()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"LUMITRA_DIALOG_TRANSCRIPT", transcript.string()}};
  auto r = test::run_process({LUMITRA_PROGRAM}, options);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(transcript_lines(transcript).empty());
  EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
}

// Takes away the variables through which Qt would find a display or the offscreen platform, so the
// program has to notice this by itself and end with code 1 and a readable message.
TEST(Program, WithoutADisplayItSaysSo) {
  TempDir tmp;
  test::ProcessOptions options;
  options.env = {{"LUMITRA_DATA_DIR", (tmp / "data").string()},
                 {"QT_QPA_PLATFORM", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  auto r = test::run_process({LUMITRA_PROGRAM}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("needs a graphical display"), std::string::npos) << r.err;
  // The check for a display comes before the data directory is made, so a failed start leaves
  // nothing behind on disk.
  EXPECT_FALSE(fs::exists(tmp / "data")) << "nothing is created without a window";
}

}  // namespace
}  // namespace lumitra::gui

// Defined here instead of linking the stock GoogleTest main, as the tests need a QApplication; its
// result is the exit code.
int main(int argc, char** argv) { return lumitra::gui::run_window_tests(argc, argv); }

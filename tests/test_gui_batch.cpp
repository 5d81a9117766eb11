// Files dropped on the window and batches of the Protect page, against the development service
// running in this process: a broken file among good ones, Cancel in the middle, the window
// closed mid-batch, a wrong password.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/protect_batch.hpp"
#include "gui/theme.hpp"
#include "gui_support.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra::gui {
namespace {

namespace fs = std::filesystem;
using lumitra::test::TempDir;

// Drives a real application window with synthetic drag, drop and click events and checks what it
// shows, what it holds in memory and what it leaves on disk. The service and one signed-up account
// are shared by the suite, while each test gets its own data directory, window and scripted
// dialogs. A typical test signs in, makes photos, drops them to set the page's sources, starts the
// batch and pumps the Qt event loop until it ends. Results are then read from the panel's widgets
// and compared with the registry and the files in the twins directory.
constexpr const char* kPassword = "batch signing pass";

// Sends a drag over the window and drops `paths` on it; true when the window took the drag.
bool drop(LumitraApp& app, const std::vector<fs::path>& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const fs::path& path : paths) urls << QUrl::fromLocalFile(path_text(path));
  mime.setUrls(urls);
  // Events are sent to the top-level window, so the centre of the content area has to be expressed
  // in the window's coordinates.
  const QPoint at = app.content()->mapTo(&app, app.content()->rect().center());
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&app, &enter);
  // A refused drag ends here, as no drop would follow it on a real desktop. True therefore means
  // only that the page takes files: an empty folder is accepted too and then answered with a
  // warning box.
  if (!enter.isAccepted()) return false;
  QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&app, &dropped);
  return dropped.isAccepted();
}

class GuiBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The sign-up happens once; tests build their own clients from the saved token.
    service_dir_ = new TempDir;
    cloud_ = new lumitra::test::DevCloud(service_dir_->path() / "service");
    token_ = new std::string(cloud_->sign_up("window@example.com").client->token());
  }
  static void TearDownTestSuite() {
    // The service goes before the directory that holds its data.
    delete cloud_;
    delete service_dir_;
    delete token_;
  }
  void SetUp() override {
    cfg_ = config_for_data_dir(tmp_.path() / "data", cloud_->url(), cloud_->key());
    open_window();
  }
  void open_window() {
    Backend backend = Backend::real(cfg_);
    // A null client makes every window start signed out; a test that needs the account calls
    // sign_in().
    backend.new_client = [] { return std::shared_ptr<CloudClient>(); };
    app = std::make_unique<LumitraApp>(cfg_, dialogs, backend);
    app->show();
    // A failed ASSERT in a helper returns from the helper only, so the calling test would carry
    // on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }
  void sign_in() {
    // Puts a ready client straight into the account, bypassing the sign-in dialogs. The controls
    // don't follow these assignments by themselves, hence the update_controls() call at the end.
    app->account().cloud_client = std::make_shared<CloudClient>(cloud_->policy(), cloud_->url(), *token_,
                                                      cloud_->key());
    app->account().cloud_email = "window@example.com";
    app->account().update_controls();
  }

  // Writes photo0.jpg, photo1.jpg and so on, and returns their paths in that order. The file at
  // index `broken` gets plain text under the same .jpg name, so photos(5, 3) spoils photo3.jpg;
  // the default -1 matches no index. The seed 7 + i varies with the index to give each photo its
  // own content.
  std::vector<fs::path> photos(int count, int broken = -1) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) {
      const fs::path path = tmp_.path() / "in" / ("photo" + std::to_string(i) + ".jpg");
      fs::create_directories(path.parent_path());
      if (i == broken) {
        lumitra::test::write_file(path, "not an image");
      } else {
        lumitra::test::write_bytes(path, encode_jpeg(lumitra::test::photo_like(1024, 768, 7 + i), 90));
      }
      paths.push_back(path);
    }
    return paths;
  }

  // Protects whatever sources the page already holds, so a drop has to come first. The password is
  // typed anew on each call.
  void start_batch(const std::string& password = kPassword) {
    app->protect().password_entry->setText(QString::fromStdString(password));
    click(app->content(), "SELECT & PROTECT");
  }
  void wait_for_batch() {
    ASSERT_TRUE(QTest::qWaitFor([this] { return !app->batch_in_progress(); }, 120000));
    // Handles events still queued when the batch stops being in progress, so the panel is up to
    // date before a test reads it.
    QApplication::processEvents();
  }

  // Gives each row as "file name | result", in list order, or nothing while the panel doesn't
  // exist. Tests use the empty answer to wait for the panel to appear.
  std::vector<std::string> result_rows() const {
    std::vector<std::string> rows;
    auto* list = app->content()->findChild<QTreeWidget*>(QStringLiteral("batch_results"));
    if (!list) return rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      rows.push_back(list->topLevelItem(i)->text(0).toStdString() + " | " +
                     list->topLevelItem(i)->text(1).toStdString());
    }
    return rows;
  }
  std::string panel_line() const {
    auto* label = app->content()->findChild<ElidingLabel*>(QStringLiteral("batch_current"));
    return label ? label->text().toStdString() : "<no panel>";
  }
  // A multiset, so count() gives the number of files of each kind. Any name without the manifest
  // suffix counts as a Twin, so a stray leftover would upset the comparison of the two counts. The
  // directory must exist, or the iterator throws.
  std::multiset<std::string> twin_file_kinds() const {
    std::multiset<std::string> kinds;
    for (const auto& entry : fs::directory_iterator(cfg_.twins_dir)) {
      const std::string name = entry.path().filename().string();
      kinds.insert(name.ends_with(".manifest.json") ? "manifest" : "twin");
    }
    return kinds;
  }

  static inline TempDir* service_dir_ = nullptr;
  static inline lumitra::test::DevCloud* cloud_ = nullptr;
  static inline std::string* token_ = nullptr;
  // Members are destroyed in reverse order, so the window goes before the dialogs and
  // configuration it was given, and the data directory is removed last.
  TempDir tmp_;
  Config cfg_;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<LumitraApp> app;
};

TEST_F(GuiBatchTest, DropsOnTheProtectPage) {
  const std::vector<fs::path> files = photos(3);
  const fs::path folder = files.front().parent_path();

  // One file: the page's source, as if chosen in the dialog.
  ASSERT_TRUE(drop(*app, {files[0]}));
  EXPECT_EQ(app->protect().protect_source, files[0]);
  EXPECT_TRUE(app->protect().protect_batch_sources.empty());
  EXPECT_EQ(app->protect().protect_file_label->text(), path_text(files[0]));

  // Several files, or a folder: a batch.
  ASSERT_TRUE(drop(*app, {files[2], files[1]}));
  // A single source and a batch exclude each other: setting one clears the other.
  EXPECT_FALSE(app->protect().protect_source);
  // Dropped files keep the order of the drop, here 2 then 1, while the folder below yields its
  // files in name order.
  EXPECT_EQ(app->protect().protect_batch_sources, (std::vector<fs::path>{files[2], files[1]}));
  EXPECT_EQ(app->protect().protect_file_label->text(), QStringLiteral("2 files selected in ") + path_text(folder));
  ASSERT_TRUE(drop(*app, {folder}));
  EXPECT_EQ(app->protect().protect_batch_sources, files);

  // An empty folder changes nothing and says why.
  fs::create_directories(tmp_.path() / "empty");
  ASSERT_TRUE(drop(*app, {tmp_.path() / "empty"}));
  // The exact comparison also shows that the earlier drops raised no box.
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "warning|No Media Found|The folder holds no images or videos."});
  EXPECT_EQ(app->protect().protect_batch_sources, files);

  // Pages that take no files refuse the drag.
  click(app->sidebar(), "My Twins");
  EXPECT_FALSE(drop(*app, {files[0]}));
}

TEST_F(GuiBatchTest, DropOnTheVerifyPageVerifies) {
  const std::vector<fs::path> files = photos(2);
  click(app->sidebar(), "Verify Twin");
  // Signed out: the verification runs and fails as the button's does.
  ASSERT_TRUE(drop(*app, {files[0]}));
  EXPECT_EQ(app->verify().file, files[0]);
  EXPECT_EQ(app->verify().file_label->text(), path_text(files[0]));
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"error|Verification Error|Connect your Lumitra account "
                                     "using the sidebar button first."});
  sign_in();
  ASSERT_TRUE(drop(*app, {files[1]}));
  EXPECT_EQ(app->verify().file, files[1]);
  wait_for_verification(*app);
  const std::string record = app->verify().output->toPlainText().toStdString();
  // Only the presence of a status is checked, not the verdict, since this photo was never
  // protected.
  EXPECT_NE(record.find("\"status\""), std::string::npos) << record;
  // Several files at once are refused, the chosen one kept.
  dialogs->shown.clear();
  ASSERT_TRUE(drop(*app, {files[0], files[1]}));
  EXPECT_EQ(app->verify().file, files[1]);
  EXPECT_EQ(dialogs->boxes().size(), 1u);
}

TEST_F(GuiBatchTest, BatchOfFiveWithABrokenFileThenACancel) {
  sign_in();
  const std::vector<fs::path> files = photos(5, 3);
  ASSERT_TRUE(drop(*app, files));
  start_batch();
  // The page shows the batch's panel while it runs.
  ASSERT_TRUE(QTest::qWaitFor([this] { return !result_rows().empty(); }, 10000));
  wait_for_batch();

  const std::vector<std::string> rows = result_rows();
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const std::string prefix = "photo" + std::to_string(i) + ".jpg | ";
    // Rows follow the order of the sources. This is an ASSERT because the prefix length is used
    // next to cut out the result.
    ASSERT_EQ(rows[i].rfind(prefix, 0), 0u) << rows[i];
    const std::string result = rows[i].substr(prefix.size());
    if (i == 3) {
      EXPECT_EQ(result.rfind("Failed: ", 0), 0u) << result;
    } else {
      EXPECT_TRUE(is_twin_id_text(result)) << result;
    }
  }
  EXPECT_EQ(panel_line(), "Done: 4 protected, 1 failed");
  auto* bar = app->content()->findChild<QProgressBar*>(QStringLiteral("batch_progress"));
  ASSERT_NE(bar, nullptr);
  // A failed file counts as finished, so the bar reaches the end although only four were
  // protected.
  EXPECT_EQ(bar->text(), "5 of 5");
  EXPECT_TRUE(dialogs->boxes().empty());
  EXPECT_EQ(app->registry->count(), 4u);
  // The last file protected becomes the selected Twin. Its ID is the final 23 characters of the
  // row, after the 13 of "photo4.jpg | ".
  EXPECT_EQ(app->selected_twin_id, rows[4].substr(rows[4].size() - 23));

  // Again, cancelled once the first file is done: what began is finished, nothing else starts.
  start_batch();
  // The page still holds the five sources, so start_batch() has made a new batch object, and the
  // connection has to be made on that one. The cancel_requested() check keeps further change
  // signals from clicking Cancel again while the count is still 1.
  QObject::connect(app->protect().protect_batch.get(), &ProtectBatch::changed, app.get(), [this] {
    if (app->protect().protect_batch->finished() == 1 && !app->protect().protect_batch->cancel_requested()) {
      click(app->content(), "Cancel");
    }
  });
  wait_for_batch();
  const ProtectBatch& second = *app->protect().protect_batch;
  EXPECT_TRUE(second.cancel_requested());
  // The exact number isn't fixed, because files already begun when Cancel arrives are still
  // finished.
  EXPECT_LT(second.finished(), 5u);
  EXPECT_EQ(second.results().back().state, BatchFileResult::State::NotStarted);
  EXPECT_EQ(result_rows().back(), "photo4.jpg | Not protected (cancelled)");
  EXPECT_EQ(panel_line().rfind("Cancelled: ", 0), 0u) << panel_line();
  // Protecting the same photos again adds new rows: with two more protected, the registry would
  // hold 6.
  EXPECT_EQ(app->registry->count(), 4u + second.protected_count());
  // Nothing half-made: a manifest beside every Twin file, a row for every manifest.
  const auto kinds = twin_file_kinds();
  EXPECT_EQ(kinds.count("twin"), kinds.count("manifest"));
  EXPECT_EQ(kinds.count("manifest"), app->registry->count());
}

TEST_F(GuiBatchTest, ClosingTheWindowMidBatchFinishesTheFileInProgress) {
  sign_in();
  ASSERT_TRUE(drop(*app, photos(5)));
  start_batch();
  // Waits until a file is actually in progress, so that the close below interrupts real work.
  ASSERT_TRUE(QTest::qWaitFor([this] { return app->protect().protect_batch && app->protect().protect_batch->current(); },
                              30000));
  // While it runs, neither a pending sync nor storage maintenance starts.
  dialogs->shown.clear();
  click(app->sidebar(), "Sync Pending Twins");
  app->storage().run_database_optimization();
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{
                "warning|Protection in Progress|A batch is being protected. Wait for it to finish "
                "or cancel it.",
                "warning|Storage operation deferred|Wait for the batch being protected to finish "
                "before managing local storage."}));
  app->close();  // returns once the files begun are finished
  QApplication::processEvents();  // the batch's last posts find a closed window
  // The window is destroyed before the registry is opened again, so the counts below come from
  // what was stored on disk.
  app.reset();

  // Every Twin file has its manifest and its row; nothing is pending or orphaned.
  Registry reopened(cfg_);
  const auto kinds = twin_file_kinds();
  // At least the file in progress at the close was completed, and fewer than five shows that the
  // rest were not begun.
  EXPECT_GE(kinds.count("manifest"), 1u);
  EXPECT_LT(kinds.count("manifest"), 5u);
  EXPECT_EQ(kinds.count("twin"), kinds.count("manifest"));
  EXPECT_EQ(reopened.count(), kinds.count("manifest"));
}

TEST_F(GuiBatchTest, BatchWideRefusals) {
  ASSERT_TRUE(drop(*app, photos(2)));
  // Signed out: refused before anything starts.
  start_batch();
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{"error|Protection Failed|Connect your "
                                                       "Lumitra account using the sidebar "
                                                       "button first."});
  EXPECT_FALSE(app->protect().protect_batch);

  // A wrong password: one box for the whole batch, no file written.
  sign_in();
  // Uses the right password first in this fresh data directory, so the wrong one has an existing
  // signing key to fail against.
  app->registry->_keys(kPassword);
  dialogs->shown.clear();
  start_batch("  not the password ");
  wait_for_batch();
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"error|Protection Failed|The signing-key password is "
                                     "incorrect, or the signing-key file is damaged."});
  // The refusal comes before any output: neither a Twin nor a manifest exists.
  EXPECT_TRUE(twin_file_kinds().empty());
  EXPECT_EQ(panel_line().rfind("Batch not run: ", 0), 0u) << panel_line();
}

}  // namespace
}  // namespace lumitra::gui

// The tests need their own entry point because Qt widgets can't be created without a running
// QApplication.
int main(int argc, char** argv) { return lumitra::gui::run_window_tests(argc, argv); }

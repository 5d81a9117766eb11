// The Web Search and Storage & Recovery pages and the disk watch, on the offscreen platform
// with scripted dialogs. Searches run for real: the development service in this process on a
// loopback port supplies the leads, and the candidate images come from a loopback image server
// through the public fetch's test seam. Volume figures come from the storage manager's seam;
// files, database and backups are real.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "client/http.hpp"
#include "client/http_curl.hpp"
#include "config.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "devservice.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/websearch_page.hpp"
#include "gui/theme.hpp"
#include "gui_support.hpp"
#include "support/fetch_seam.hpp"
#include "support/images.hpp"
#include "support/support.hpp"
#include "support/twins.hpp"

namespace lumitra::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Dialogs are compared as one string, "kind|title|text", the form in which boxes() returns them.
// This refusal is expected whole by the storage page test and by the test that runs a real search,
// so a change of its wording shows in both.
const std::string kDeferred =
    "warning|Storage operation deferred|Wait for active Web Search or monitoring requests to "
    "finish before managing local storage.";

// Empty lines are kept by the split, so an index into the result is the line's position in the
// label. A trailing newline would add an empty last element, which the exact count of 11 in the
// report test would catch.
std::vector<std::string> lines_of(const QString& text) {
  std::vector<std::string> out;
  for (const QString& line : text.split(QLatin1Char('\n'))) out.push_back(line.toStdString());
  return out;
}

// The Search Log's entries (each written as the text and an empty line).
std::vector<std::string> log_entries(QPlainTextEdit* log) {
  std::vector<std::string> out;
  // Skipping empty parts drops the piece left after the last entry's blank line. A match written
  // as indented JSON has single newlines inside and stays one entry; an entry holding a blank line
  // of its own would come out as two.
  for (const QString& entry : log->toPlainText().split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
    out.push_back(entry.toStdString());
  }
  return out;
}

// The table name is joined into the statement because SQL parameters cannot stand for identifiers,
// so pass fixed names and no outside text.
std::int64_t count_rows(SqliteConnection& db, const std::string& table) {
  SqliteStatement count = db.prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(count.step());
  return count.column_int64(0);
}

// Reads the labels of the page now on view, caption and number together, as in "Candidates\n3".
// The third counter is a member called rejected_counter, but its caption reads "Unavailable".
std::vector<std::string> counters(const LumitraApp& app) {
  return {app.web_search().candidates_counter->text().toStdString(), app.web_search().matches_counter->text().toStdString(),
          app.web_search().rejected_counter->text().toStdString()};
}

// ---- Volume figures as scripted --------------------------------------------------------------

// The volume every drive reports: a percentage used of 10^12 bytes, or a failed query.
struct Volume {
  // Held while the figures are read and in set(). The two hooks below are assigned directly by the
  // tests, between operations rather than during one.
  std::mutex mutex;
  std::optional<double> percent = 50.0;  // nothing: the query fails
  // Returns true for a path whose query must fail; left empty, no path is singled out. It lets one
  // drive disappear while the others go on reporting.
  std::function<bool(const fs::path&)> fails_for;
  std::function<void()> on_query;  // runs at each query, outside the lock

  void set(std::optional<double> p) {
    std::lock_guard lock(mutex);
    percent = p;
  }
  VolumeUsage usage(const fs::path& path) {
    // Called before the lock is taken, so a hook may call set() or usage-related code that locks
    // the same mutex without blocking itself. It also runs for a query that is about to fail.
    if (on_query) on_query();
    std::lock_guard lock(mutex);
    // An empty percentage fails the query for every path and is tested first; the predicate is
    // asked only when there is a figure to give.
    if (!percent || (fails_for && fails_for(path))) {
      throw SystemError("Volume figures unavailable for " + path.string());
    }
    VolumeUsage u;
    u.total = 1'000'000'000'000;  // so that 90 % and 95 % are met exactly
    // Rounding to the nearest byte keeps floating-point residue out of the thresholds. For 89.96
    // the used figure is 899,600,000,000 and 100,400,000,000 stay free; for 90 it is exactly
    // 900,000,000,000. Used and free add up to the total by construction.
    u.used = static_cast<std::uint64_t>(std::llround(static_cast<double>(u.total) * *percent / 100.0));
    u.free = u.total - u.used;
    return u;
  }
};

// Shared ground for the page tests. The window is not opened in SetUp: a test calls open() itself,
// so that it can first put files or an older database into the data folder, or, as the derived
// fixture does, replace the configuration.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", "");
  }
  void TearDown() override {
    // The window goes first, while the scripted dialogs and volume it refers to still exist.
    // Events it left in the queue are then delivered here and do not leak into the next test.
    app.reset();
    QApplication::processEvents();
  }

  void open() {
    app = std::make_unique<LumitraApp>(cfg, dialogs);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    StorageSeams seams;
    // The window's storage manager is exchanged for one over the same folder and database whose
    // volume figures come from this fixture. The function captures this, so the manager must not
    // outlive the fixture. Tests have to reach the manager through app after open(), since a
    // pointer taken earlier would refer to the replaced one.
    seams.volume_usage = [this](const fs::path& p) { return volume.usage(p); };
    app->storage_manager = std::make_unique<StorageManager>(cfg.base_dir, cfg.db_path, seams);
  }

  void write_aged(const fs::path& path, std::size_t bytes, int age_days) {
    fs::create_directories(path.parent_path());
    test::write_file(path, std::string(bytes, 'x'));
    // Setting the time has to come after the writing, because writing a file stamps it with the
    // present time. An age of 10 days becomes 240 hours before now.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * age_days));
  }

  // Declared first and so destroyed last: the temporary folder is still there while the members
  // below, the window among them, are taken down.
  TempDir tmp;
  Config cfg;
  Volume volume;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<LumitraApp> app;
};

// ---- Storage & Recovery page -----------------------------------------------------------------

TEST_F(PagesTest, StoragePageShowsTheReportAndTheNoticeOfItsSeverity) {
  open();
  // 3072 bytes are exactly 3 times 1024, which is the "3.0 KB" expected on the log line of the
  // report.
  write_aged(cfg.base_dir / "logs" / "old.log", 3072, 1);
  struct Case {
    double percent;
    std::string shown;
    std::string notice;
  };
  // The first two cases show the same "90.0" but different notices: 89.96 is rounded for display,
  // while the severity is judged on the unrounded figure. Exactly 90 and exactly 95 already belong
  // to the higher level. The closing 12.0 shows that the notice goes back down after a critical
  // one.
  const Case cases[] = {
      {89.96, "90.0", "Device storage is below the 90% warning threshold."},
      {90.0, "90.0",
       "WARNING: Device storage is at least 90% used. Preview Safe Cleanup or move unneeded "
       "personal files yourself."},
      {95.0, "95.0",
       "CRITICAL: Device storage is at least 95% used. Free space before processing large "
       "videos; SQLite optimization may be unavailable."},
      {12.0, "12.0", "Device storage is below the 90% warning threshold."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    volume.set(c.percent);
    // Choosing the page again, even when it is already on view, makes it read the new figure; no
    // refresh button is pressed in this loop.
    click(app->sidebar(), "Storage & Recovery");
    EXPECT_EQ(page_name(app->current_page), "storage");
    const auto lines = lines_of(app->storage().summary->text());
    ASSERT_EQ(lines.size(), 11u);
    // The scripted volume gives the same figures for each path here, so asking for the root yields
    // what the page saw for its own drive.
    const VolumeUsage u = volume.usage("/");
    const std::string drive = app->storage_manager->selected_monitor_drive();
    EXPECT_EQ(lines[0], "Monitoring drive: " + drive);
    EXPECT_EQ(lines[1], "Lumitra protected data location: " + cfg.base_dir.string());
    // Sizes are counted in powers of 1024: 10^12 bytes divided by 2^30 is about 931.3, hence the
    // total that stays the same in each case.
    EXPECT_EQ(lines[2], "Device usage: " + c.shown + "% (" +
                            pretty_size(static_cast<std::int64_t>(u.used)) + " of 931.3 GB)");
    EXPECT_EQ(lines[3], "Available disk space: " + pretty_size(static_cast<std::int64_t>(u.free)));
    // Only the caption is compared, because the folder's size includes the database, whose size
    // depends on SQLite. The same holds for the database line and the line for other data.
    EXPECT_EQ(lines[4].rfind("Lumitra folder: ", 0), 0u);
    EXPECT_EQ(lines[5], "Twin files and manifests: 0 B");
    EXPECT_EQ(lines[6].rfind("SQLite database and journals: ", 0), 0u);
    EXPECT_EQ(lines[7], "Candidate/temp cache: 0 B");
    EXPECT_EQ(lines[8], "Application logs: 3.0 KB");
    EXPECT_EQ(lines[9], "Local database backups: 0 B");
    EXPECT_EQ(lines[10].rfind("Other protected data: ", 0), 0u);
    EXPECT_EQ(app->storage().alert->text().toStdString(), c.notice);
  }
  // Severity is told by the notice on the page. Even the 95 % case opens no dialog; announcing in
  // a box is left to the disk watch.
  EXPECT_TRUE(dialogs->shown.empty());
  // The selected drive heads the menu.
  EXPECT_EQ(app->storage().drive_menu->itemText(0).toStdString(),
            app->storage_manager->selected_monitor_drive());
  EXPECT_EQ(app->storage().drive_menu->currentIndex(), 0);
}

TEST_F(PagesTest, FailingReportKeepsCheckingStorageUntilAnotherDriveIsChosen) {
  open();
  // The choice is stored while the drive still answers. The failure is switched on afterwards, so
  // the page meets a remembered drive that has gone.
  app->storage_manager->set_monitor_drive("/");
  volume.fails_for = [](const fs::path& p) { return p == "/"; };
  click(app->sidebar(), "Storage & Recovery");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                "error|Storage status failed|The previously selected monitoring drive is "
                "unavailable"});
  // The page keeps its placeholder and an empty notice instead of half a report, so no figures of
  // another drive can be taken for those of the chosen one.
  EXPECT_EQ(app->storage().summary->text().toStdString(), "Checking storage...");
  EXPECT_EQ(app->storage().alert->text().toStdString(), "");
  ASSERT_GE(app->storage().drive_menu->count(), 1);

  // Refreshing does not help while the drive is gone; choosing a drive that works does.
  dialogs->shown.clear();
  click(app->content(), "Refresh Storage Usage");
  EXPECT_EQ(dialogs->boxes().size(), 1u);
  EXPECT_EQ(app->storage().summary->text().toStdString(), "Checking storage...");

  dialogs->shown.clear();
  volume.fails_for = nullptr;
  // Qt sends this signal for a choice made by the user and not when the index is set by code, so
  // the test emits it to stand for the user's pick.
  emit app->storage().drive_menu->textActivated(QStringLiteral("/"));
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(lines_of(app->storage().summary->text()).at(0), "Monitoring drive: /");
  // The preference is compared as the exact file text, so its key, spacing and the absence of a
  // trailing newline are all fixed here.
  EXPECT_EQ(test::read_file(app->storage_manager->preference_path()), R"({"drive": "/"})");

  // A drive that is not offered is refused with its message; the page keeps its texts.
  const QString before = app->storage().summary->text();
  // Called directly, since the menu cannot produce a drive it does not list. The refusal must come
  // before anything on the page is changed.
  app->storage().select_drive(QStringLiteral("/no/such/drive"));
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{"error|Unable to select drive|Choose an "
                                                       "available drive from the list"});
  EXPECT_EQ(app->storage().summary->text(), before);
}

TEST_F(PagesTest, MaintenanceWaitsForARunningSearchButRefreshAndDriveChoiceDoNot) {
  open();
  click(app->sidebar(), "Storage & Recovery");
  // The flag alone marks a search as running, so no worker or service is needed to test the
  // maintenance actions against it. They consult this same flag when a real search is under way.
  app->web_search().search_in_progress = true;
  const std::vector<QString> actions = {
      QStringLiteral("Preview & Run Safe Cleanup"), QStringLiteral("Back Up & Optimize SQLite"),
      QStringLiteral("Archive Old Local Match History (90+ days)")};
  for (const QString& action : actions) {
    dialogs->shown.clear();
    click(app->content(), action);
    // One box and no question before it: the action is turned away before the user is asked to
    // confirm anything.
    EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{kDeferred}) << action.toStdString();
  }
  EXPECT_FALSE(fs::exists(cfg.base_dir / "backups"));

  dialogs->shown.clear();
  // The fixture starts at 50 %, so finding 91.0 % on the page proves that the refresh made a new
  // query and was not merely let through.
  volume.set(91.0);
  click(app->content(), "Refresh Storage Usage");
  EXPECT_NE(app->storage().summary->text().indexOf(QStringLiteral("Device usage: 91.0%")), -1);
  emit app->storage().drive_menu->textActivated(app->storage().drive_menu->itemText(0));
  EXPECT_TRUE(dialogs->shown.empty());

  // Once the search has ended the actions run again.
  app->web_search().search_in_progress = false;
  click(app->content(), "Preview & Run Safe Cleanup");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                "information|Safe Cleanup|No eligible old cache/log files were found. Protected "
                "Twin and registration records were not touched."});
}

TEST_F(PagesTest, CleanupRemovesOnlyWhatThePreviewListed) {
  open();
  const fs::path candidates = cfg.base_dir / "candidates";
  const fs::path logs = cfg.base_dir / "logs";
  // Two of the five files qualify: old.jpg by its 10 days and app.log by its 40. The young ones
  // fail on age, notes.txt on its kind although it is just as old as old.jpg. 2048 and 1024 bytes
  // make 3072, the "3.0 KB" of the question.
  write_aged(candidates / "old.jpg", 2048, 10);
  write_aged(candidates / "young.jpg", 2048, 1);
  write_aged(candidates / "notes.txt", 2048, 10);
  write_aged(logs / "app.log", 1024, 40);
  write_aged(logs / "recent.log", 1024, 2);
  click(app->sidebar(), "Storage & Recovery");
  const std::string confirm =
      "question|Confirm Safe Cleanup|Remove 2 old disposable files (3.0 KB)?\n\nThis will not "
      "remove Twin media, manifests, local registrations or signing keys.";

  // Declined: nothing removed, nothing refreshed.
  dialogs->yes_no_answers = {false};
  click(app->content(), "Preview & Run Safe Cleanup");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{confirm});
  EXPECT_TRUE(fs::exists(candidates / "old.jpg"));
  EXPECT_TRUE(fs::exists(logs / "app.log"));

  // Approved, while an old file appears that the confirmation did not count, and a counted
  // one is touched: neither goes.
  dialogs->shown.clear();
  dialogs->yes_no_answers = {true};
  // The hook acts while the question is open, that is, between the preview and the removal. It
  // looks at the kind because the completion box calls it too, and by then the files must be left
  // alone.
  dialogs->on_box = [&](const Shown& box) {
    if (box.kind != "question") return;
    write_aged(candidates / "late.jpg", 4096, 10);
    fs::last_write_time(logs / "app.log", fs::file_time_type::clock::now());
  };
  // A figure different from the one on the page, so that the check at the end can tell a refreshed
  // report from the old one.
  volume.set(40.0);
  click(app->content(), "Preview & Run Safe Cleanup");
  dialogs->on_box = nullptr;
  // Of the two files confirmed, app.log now has a fresh time, which leaves old.jpg and its 2048
  // bytes as "2.0 KB". The five skipped are late.jpg, young.jpg, notes.txt, app.log and
  // recent.log. The removal therefore keeps to the previewed list and checks each file again
  // before deleting it.
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{confirm,
                                      "information|Safe Cleanup completed|Removed 1 cache/log "
                                      "files; reclaimed approximately 2.0 KB. Skipped 5 "
                                      "ineligible or changed files."}));
  EXPECT_FALSE(fs::exists(candidates / "old.jpg"));
  for (const fs::path& kept : {candidates / "late.jpg", candidates / "young.jpg",
                               candidates / "notes.txt", logs / "app.log", logs / "recent.log"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // The page was refreshed after the removal.
  EXPECT_NE(app->storage().summary->text().indexOf(QStringLiteral("Device usage: 40.0%")), -1);
}

TEST_F(PagesTest, BackupOptimisationAndHistoryArchive) {
  open();
  click(app->sidebar(), "Storage & Recovery");
  // History: none old enough, then three of four rows older than 90 days.
  click(app->content(), "Archive Old Local Match History (90+ days)");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{"information|Match history|No local "
                                                       "match-history records older than 90 "
                                                       "days were found."});
  // With nothing to archive no backup is made; the folder does not even come into being. The same
  // holds further down when the question is declined.
  EXPECT_FALSE(fs::exists(cfg.base_dir / "backups"));
  // The date in 2999 keeps one row on the young side of the 90-day limit however late the test is
  // run, and the other three stay old.
  for (const char* when : {"2001-01-01T00:00:00Z", "2002-01-01T00:00:00Z", "2003-01-01T00:00:00Z",
                           "2999-01-01T00:00:00Z"}) {
    app->registry->db().exec(std::string("INSERT INTO matches (twin_id, detected_utc) VALUES "
                                         "('LM-0', '") + when + "')");
  }
  dialogs->shown.clear();
  dialogs->yes_no_answers = {false};
  click(app->content(), "Archive Old Local Match History (90+ days)");
  const std::string question =
      "question|Archive old local match history|3 local discovery-history records are over 90 "
      "days old.\n\nLumitra will make an integrity-checked SQLite backup, then remove only "
      "these old matches from the live database. Cloud records, Twin registrations and all "
      "media files will remain untouched. Continue?";
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{question});
  EXPECT_FALSE(fs::exists(cfg.base_dir / "backups"));

  dialogs->shown.clear();
  dialogs->yes_no_answers = {true};
  click(app->content(), "Archive Old Local Match History (90+ days)");
  auto boxes = dialogs->boxes();
  ASSERT_EQ(boxes.size(), 2u);
  const std::string prefix =
      "information|Match history archived|Archived 3 local history records.\n\nComplete "
      "database backup:\n";
  ASSERT_EQ(boxes[1].rfind(prefix, 0), 0u) << boxes[1];
  // The message ends with the path, so all that follows the prefix is taken as the file name. Text
  // added after it would become part of the path and break the steps below.
  const fs::path archive_backup = boxes[1].substr(prefix.size());
  EXPECT_EQ(archive_backup.parent_path(), cfg.base_dir / "backups");
  {
    // The copy is opened in a block of its own so that its connection is closed before the
    // optimisation starts. It holds all four rows because the backup is taken before the old
    // matches are deleted; the live table keeps the one from 2999.
    SqliteConnection copy(archive_backup);
    EXPECT_EQ(count_rows(copy, "matches"), 4);
  }
  EXPECT_EQ(count_rows(app->registry->db(), "matches"), 1);

  // Optimisation: declined does nothing; approved leaves a second backup. While it works (its
  // free-space check is one moment of it) the page says what it is doing, with a busy cursor.
  dialogs->shown.clear();
  // The answers are used up in order, one for each of the two clicks below.
  dialogs->yes_no_answers = {false, true};
  std::vector<std::string> while_working;
  // The volume query serves as a window into the running operation: the click does not return
  // until the work is over, so the progress text could not be read in between by the test itself.
  volume.on_query = [&] {
    const bool busy = QApplication::overrideCursor() != nullptr &&
                      QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    while_working.push_back(app->storage().progress->text().toStdString() + (busy ? " (busy)" : ""));
  };
  click(app->content(), "Back Up & Optimize SQLite");
  click(app->content(), "Back Up & Optimize SQLite");
  // The hook refers to local variables of this test and must be gone before they are.
  volume.on_query = nullptr;
  // Searched for rather than compared with the whole list, because other volume queries, such as
  // those of a page refresh, may add entries with a different progress text.
  EXPECT_NE(std::find(while_working.begin(), while_working.end(),
                      "Checking, backing up and compacting the database\u2026 (busy)"),
            while_working.end());
  EXPECT_EQ(app->storage().progress->text().toStdString(), "");
  boxes = dialogs->boxes();
  ASSERT_EQ(boxes.size(), 3u);
  const std::string ask =
      "question|Back Up & Optimize SQLite|Lumitra will check database integrity, create a "
      "separate local SQLite backup, then compact unused database pages. No Twin registration "
      "records will be deleted. This may take time. Continue?";
  EXPECT_EQ(boxes[0], ask);
  EXPECT_EQ(boxes[1], ask);
  const std::string done = "information|Database optimization completed|Backup saved at:\n";
  ASSERT_EQ(boxes[2].rfind(done, 0), 0u) << boxes[2];
  const std::string rest = boxes[2].substr(done.size());
  // Here the path ends at the first newline, unlike in the archive message, since the size change
  // and the closing sentence follow it.
  const fs::path backup = rest.substr(0, rest.find('\n'));
  EXPECT_TRUE(fs::is_regular_file(backup));
  EXPECT_NE(backup, archive_backup);
  // The sizes themselves are not compared: how much compacting saves depends on SQLite.
  EXPECT_NE(rest.find("\n\nDatabase changed from "), std::string::npos);
  EXPECT_TRUE(rest.ends_with(".\nAll registration rows have been retained.")) << rest;

  // A backup folder that is a link stops the optimisation with the operation's message.
  fs::remove_all(cfg.base_dir / "backups");
  fs::create_directory_symlink(tmp.path(), cfg.base_dir / "backups");
  dialogs->shown.clear();
  dialogs->yes_no_answers = {true};
  click(app->content(), "Back Up & Optimize SQLite");
  // The question is still asked first and comes before this box, hence the last one is taken. The
  // link is found out only once the operation has begun.
  EXPECT_EQ(dialogs->boxes().back(),
            "error|Database optimization stopped|The local backup folder cannot be a symbolic "
            "link\n\nNo Twin records were intentionally deleted. Preserve any backup produced "
            "and contact support if needed.");
}

// ---- The disk watch --------------------------------------------------------------------------

TEST_F(PagesTest, DiskWatchAnnouncesOnlyRisingSeverityAndKeepsItsRhythm) {
  open();
  ASSERT_TRUE(app->storage().watch_timer);
  EXPECT_TRUE(app->storage().watch_timer->isActive());
  EXPECT_TRUE(app->storage().watch_timer->isSingleShot());
  // The window arms its watch by itself when it opens. These checks come before the test shortens
  // the rhythm.
  EXPECT_EQ(app->storage().watch_timer->interval(), 30000) << "the first check";

  // One entry per run: a percentage, or nothing for a failed query.
  const std::vector<std::optional<double>> runs = {91.0, 96.5, 92.0, 97.25, std::nullopt, 90.5,
                                                   50.0, 93.0, 93.0};
  // Counts the finished runs and is also the index of the next figure: the handler below puts
  // runs[k] in place at the end of run k - 1, and the first one is set before the start.
  std::size_t done = 0;
  volume.set(runs[0]);
  std::vector<int> armed_while_box_open;
  dialogs->on_box = [&](const Shown&) {
    // A single-shot timer is inactive once it has fired. Recording it here shows that it is not
    // armed again until the box has been closed, so boxes cannot pile up while one waits for the
    // user.
    armed_while_box_open.push_back(app->storage().watch_timer->isActive() ? 1 : 0);
  };
  // Runs after the watch's own handler, which has re-armed the timer by then.
  QObject::connect(app->storage().watch_timer.data(), &QTimer::timeout, app.get(), [&] {
    EXPECT_TRUE(app->storage().watch_timer->isActive()) << "re-armed after run " << done;
    // The test starts the timer with 0, which also sets its interval. Reading 5 here therefore
    // proves that the watch armed it again with watch_interval_ms.
    EXPECT_EQ(app->storage().watch_timer->interval(), 5);
    ++done;
    if (done < runs.size()) {
      volume.set(runs[done]);
    } else {
      // Without this stop the watch would go on firing every 5 ms into a handler whose list of
      // figures has run out.
      app->storage().watch_timer->stop();
    }
  });
  // The interval is changed before the start, so the very first re-arming uses it. Starting with 0
  // replaces the 30 seconds still pending.
  app->storage().watch_interval_ms = 5;
  app->storage().watch_timer->start(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return done == runs.size(); }, 10000));

  const auto box = [](const std::string& percent) {
    return "warning|Lumitra low disk space|Your device storage is " + percent +
           "% used. Open Storage & Recovery to preview safe cleanup. Twin records and media are "
           "never automatically deleted.";
  };
  // warning, critical, (warning), critical, (failure), (warning), (normal), warning, (warning)
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{box("91.0"), box("96.5"), box("97.2"), box("93.0")}));
  EXPECT_EQ(armed_while_box_open, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(app->storage().last_alert, "warning");

  // A new drive choice is judged afresh: its warning is announced again.
  dialogs->shown.clear();
  dialogs->on_box = nullptr;
  // The figure is still 93.0 and the remembered level "warning", so a plain run says nothing. That
  // silence is the baseline for the check after the drive choice.
  app->storage().watch();
  EXPECT_TRUE(dialogs->shown.empty());
  // Choosing the drive that is already selected clears the remembered level too; the drive need
  // not differ.
  app->storage().select_drive(QString::fromStdString(app->storage_manager->selected_monitor_drive()));
  EXPECT_FALSE(app->storage().last_alert);
  app->storage().watch();
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{box("93.0")});
}

// ---- Web Search page: checks before a search -----------------------------------------------

TEST_F(PagesTest, WebSearchPageWithoutSearchableTwins) {
  open();
  click(app->sidebar(), "Web Search");
  EXPECT_EQ(page_name(app->current_page), "web_search");
  ASSERT_EQ(app->web_search().twin_menu->count(), 1);
  EXPECT_EQ(app->web_search().twin_menu->currentText().toStdString(), "No registered Twins");
  EXPECT_EQ(app->web_search().query_entry->placeholderText().toStdString(),
            "Name, title or other public clues");
  EXPECT_EQ(counters(*app), (std::vector<std::string>{"Candidates\n0", "Visual matches\n0",
                                                      "Unavailable\n0"}));
  // The placeholder is an ordinary menu item and can be picked. Its text must not end up as the
  // selected Twin's id.
  emit app->web_search().twin_menu->textActivated(QStringLiteral("No registered Twins"));
  EXPECT_FALSE(app->selected_twin_id);
  QApplication::processEvents();
  EXPECT_EQ(log_entries(app->web_search().log),
            std::vector<std::string>{"Connect your Lumitra account before searching."});
  click(app->content(), "SEARCH PUBLIC WEB");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{"warning|Select Twin|Select a registered "
                                                       "image or video Twin first."});
  EXPECT_FALSE(app->web_search().search_in_progress);
}

TEST_F(PagesTest, WebSearchRefusesLegacyAndUnregisteredRecords) {
  // An older table beside the current one: kept, announced in the log, never searchable.
  fs::create_directories(cfg.base_dir);
  {
    // Written before open(), so that the window finds the older table when it opens the registry.
    // The block closes this connection before then.
    SqliteConnection db(cfg.db_path);
    db.exec("CREATE TABLE assets (twin_id TEXT, source_name TEXT, media_type TEXT, created_utc "
            "TEXT); INSERT INTO assets VALUES ('LM-AAAAAAAAAAAA4AAA8AAA', 'old.jpg', 'image', "
            "'2020-01-01T00:00:00Z');");
  }
  open();
  ASSERT_TRUE(app->registry->has_legacy_table());
  const std::string pending = "LM-BBBBBBBBBBBB4BBB8BBB";
  // The values are given by position without column names, so this statement has to follow any
  // change in the table's columns. The media path leads nowhere, which does not matter because the
  // record is refused before its file is needed.
  SqliteStatement insert = app->registry->db().prepare(
      "INSERT INTO " + std::string(app->registry->current_table()) +
      " VALUES (?, 'holiday.v2.jpg', 'c', '{}', 'm.json', '/nowhere/t.jpg', "
      "'2025-01-01T00:00:00Z', 'image', '')");
  insert.bind(1, pending);
  insert.run();

  // The refusal happens before any change of page: the user stays where they were, as the page
  // name checked below shows.
  app->web_search().select_twin("LM-AAAAAAAAAAAA4AAA8AAA");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{
                "information|Legacy Twin|Web Search requires a current cloud-registered image. "
                "Your legacy record is preserved; it cannot be searched using the V4 cloud "
                "service without verified migration."});
  EXPECT_NE(page_name(app->current_page), "web_search");

  // Without a receipt the row is not offered; chosen some other way, it is refused.
  click(app->sidebar(), "Web Search");
  QApplication::processEvents();
  EXPECT_EQ(app->web_search().twin_menu->currentText().toStdString(), "No registered Twins");
  EXPECT_EQ(log_entries(app->web_search().log),
            (std::vector<std::string>{"Connect your Lumitra account before searching.",
                                      "Older registry records are preserved in My Twins. They "
                                      "require verified migration before V4 Web Search."}));
  // Set past the menu, which does not list this record, so that the check made at the start of a
  // search is tested by itself.
  app->selected_twin_id = pending;
  dialogs->shown.clear();
  click(app->content(), "SEARCH PUBLIC WEB");
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"information|Registered Twin required|Select a current "
                                     "cloud-registered image or video Twin. Legacy records "
                                     "require verified migration."});
  // Its query is the source name without the last extension only.
  emit app->web_search().twin_menu->textActivated(QString::fromStdString(pending));
  EXPECT_EQ(app->web_search().query_entry->text().toStdString(), "holiday.v2");
  EXPECT_FALSE(app->web_search().search_in_progress);
}

// ---- Web Search against the development service ----------------------------------------------

// The client's transport: libcurl, with the discovery request bodies kept.
class RecordingSession : public HttpSession {
 public:
  HttpResponse send(const HttpRequest& request) override {
    if (request.url.ends_with("/v1/discovery/search")) {
      // A search sends from its own thread while the test reads the bodies from the window's
      // thread. The lock covers only the noting; it is released before the transfer, which may
      // take long. A body is noted before it is sent, so a request that fails is counted too.
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body.value_or(""));
    }
    return inner_.send(request);
  }
  std::vector<std::string> bodies() {
    // Gives out a copy, so the caller can go through the list without the lock.
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  CurlSession inner_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// A made-up host for the candidate images. The fetch seam set up in the fixture supplies its
// address and leads the requests to the local image server.
const std::string kHost = "http://images.example.com";

// Adds a running service, a signed-in account, one registered image Twin and an image server to
// the page fixture. The set-up order counts: the service must exist before the configuration can
// name it, the window before the registry can take the Twin, and the login before the Twin can be
// registered.
class WebSearchTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The three leads account for the counters in the tests below: copy.jpg is served and matches,
    // missing.jpg answers 404 and poster.jpg has no handler on the image server. That gives 3
    // candidates, 1 match and 2 unavailable.
    const Json leads = JsonArray{
        JsonObject{{"image_url", kHost + "/copy.jpg"}, {"page_url", "https://pages.example.com/a"},
                   {"media_type", "image"}},
        JsonObject{{"image_url", kHost + "/missing.jpg"},
                   {"page_url", "https://pages.example.com/b"}, {"media_type", "image"}},
        // A video page: its poster is missing, one more unavailable image candidate.
        JsonObject{{"image_url", kHost + "/poster.jpg"},
                   {"page_url", "https://videos.example.com/watch?v=1"}, {"media_type", "video"}}};
    test::write_file(tmp.path() / "leads.json", write_json(leads, JsonFormat::pretty()));
    devservice::Options options;
    options.data_dir = tmp.path() / "service";
    // Port 0 lets the system choose a free one, so the address has to be asked of the service once
    // it has been built.
    options.port = 0;
    options.leads_file = tmp.path() / "leads.json";
    // The service delivers its mail from its own side, possibly while the test thread looks for
    // the token, hence the lock around the list.
    options.mailbox = [this](const std::string& line) {
      std::lock_guard lock(mail_mutex);
      mail.push_back(line);
    };
    service = std::make_unique<devservice::Service>(options);
    // run() occupies its thread until stop() is called, which TearDown does before joining.
    service_thread = std::thread([this] { service->run(); });
    // Replaces the configuration made by the base SetUp, which names no running service. It must
    // come before open(), which hands it to the window.
    cfg = config_for_data_dir(tmp.path() / "data", service->url(), service->public_key());
    open();

    session = std::make_shared<RecordingSession>();
    auto client = std::make_shared<CloudClient>(EndpointPolicy{false, service->url(), service->public_key()},
                                                service->url(), "", service->public_key(), session);
    // The steps depend on each other: signing up produces the mail in which token() finds the
    // code, and the login follows the confirmation.
    client->signup(email, "correct horse battery");
    client->confirm_email(token());
    client->login(email, "correct horse battery");
    // The client is placed in the window directly, which skips the sign-in dialogs. Because it
    // carries the recording session, the searches started from the page are recorded.
    app->account().cloud_client = client;
    app->account().cloud_email = email;
    twin = test::make_image_twin(*client, *app->registry, test::photo_like(1024, 768, 41),
                                 generate_ed25519_keypair());

    // The copy is the marked picture encoded anew as a JPEG, so its bytes differ from the
    // original. A match must come from the hidden mark and the likeness, not from equal files.
    images.serve("/copy.jpg", bytes_text(encode_jpeg(twin.twin, 90)), "image/jpeg");
    images.on("/missing.jpg", [this](const test::ServedRequest&, test::LoopbackConnection& c) {
      // Held until the test lets it go, so that a search can be caught running.
      while (hold.load() && c.sleep_ms(10)) {
      }
      c.write(test::http_answer(404, "gone", "text/plain"));
    });
    test::LoopbackFetchOptions fetch;
    fetch.names = {{"images.example.com", {"93.184.216.34"}}};
    fetch.port = images.port();
    // The redirection lasts as long as this object. It is released in TearDown after the window
    // has gone, so that no search is left fetching without it.
    fetch_scope = std::make_unique<test::LoopbackFetchScope>(fetch);
  }

  void TearDown() override {
    // Each step frees the next: the held answer is let go, the window then ends its search, and
    // only after that are the fetch seam and the service taken away. A std::thread that is still
    // joinable when destroyed ends the program, so it is joined here; the conditions cover a SetUp
    // that stopped early.
    hold = false;
    app.reset();
    EXPECT_EQ(web_searches_running(), 0) << "the window joins its search";
    fetch_scope.reset();
    if (service) service->stop();
    if (service_thread.joinable()) service_thread.join();
  }

  std::string token() {
    const std::string prefix = "Verification token for " + email + ": ";
    std::lock_guard lock(mail_mutex);
    for (const std::string& line : mail) {
      // What follows the prefix up to the end of the line is the token. If no such mail has come
      // the result is empty, and the sign-up steps in SetUp fail on it.
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "";
  }

  static std::string bytes_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  // Starts a search from the page, answering the preview question.
  void start_search(bool consent) {
    // Replaces the whole list of answers, so leftovers of an earlier search cannot decide this
    // one.
    dialogs->yes_no_answers = {consent};
    click(app->content(), "SEARCH PUBLIC WEB");
  }

  bool wait_for_end() {
    // The wait keeps the event loop turning, which the worker's posted results need to reach the
    // page. It returns false after 60 seconds, hence the ASSERT around its calls.
    return QTest::qWaitFor([this] { return !app->web_search().search_in_progress; }, 60000);
  }

  std::string email = "owner@example.com";
  std::mutex mail_mutex;
  std::vector<std::string> mail;
  std::unique_ptr<devservice::Service> service;
  std::thread service_thread;
  std::shared_ptr<RecordingSession> session;
  test::MadeTwin twin;
  test::ImageServer images;
  // Atomic because the test's thread changes it while the image server's handler is polling it.
  std::atomic<bool> hold{false};
  std::unique_ptr<test::LoopbackFetchScope> fetch_scope;
};

const std::string kConsent =
    "question|Smart Search \u2014 image preview|Allow Lumitra to send a reduced-size, "
    "metadata-stripped preview of this Twin to its secure backend for third-party visual image "
    "discovery?\n\nThe original remains on your device. Choose No for text-only discovery. "
    "Public search cannot guarantee finding every copy.";

TEST_F(WebSearchTest, FindsTheCorroboratedCopyAndLogsIt) {
  click(app->sidebar(), "Web Search");
  // Opening the page is enough to select the only Twin and to fill in its query; nothing is picked
  // in the menu.
  EXPECT_EQ(app->web_search().twin_menu->currentText().toStdString(), twin.twin_id);
  EXPECT_EQ(app->selected_twin_id, twin.twin_id);
  EXPECT_EQ(app->web_search().query_entry->text().toStdString(), "source") << "stem of source.png";

  app->web_search().query_entry->setText(QStringLiteral("  harbour photo  "));
  start_search(true);
  // The click returns while the search is still going on, so the running state can be read here
  // before the event loop has delivered anything.
  EXPECT_TRUE(app->web_search().search_in_progress);
  EXPECT_FALSE(app->web_search().search_button->isEnabled());
  EXPECT_EQ(shown_text(app->web_search().search_button).toStdString(), "SEARCHING\u2026");
  ASSERT_TRUE(wait_for_end());
  QApplication::processEvents();

  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{kConsent});
  EXPECT_TRUE(app->web_search().search_button->isEnabled());
  EXPECT_EQ(shown_text(app->web_search().search_button).toStdString(), "SEARCH PUBLIC WEB");
  EXPECT_EQ(counters(*app), (std::vector<std::string>{"Candidates\n3", "Visual matches\n1",
                                                      "Unavailable\n2"}));
  // Signed in: the page does not ask to connect the account.
  const auto entries = log_entries(app->web_search().log);
  // The five entries are the start, the job, the number of candidates, one match and the closing
  // note. The two unavailable images show in a counter and leave no entry.
  ASSERT_EQ(entries.size(), 5u) << app->web_search().log->toPlainText().toStdString();
  EXPECT_EQ(entries[0], "Searching public web candidates for " + twin.twin_id + " \u2026");
  EXPECT_EQ(entries[1].rfind("Search job: job-", 0), 0u) << entries[1];
  EXPECT_EQ(entries[2], "Provider candidates: 3");
  const Json match = parse_json(entries[3]);
  // Written back from the parsed value, the text must come out the same. That fixes indentation
  // and key order, which a comparison of parsed values would not notice.
  EXPECT_EQ(write_json(match, JsonFormat::pretty()), entries[3]) << "indented by 2, in order";
  EXPECT_EQ(match.at("image_url"), Json(kHost + "/copy.jpg"));
  EXPECT_EQ(match.at("classification"), Json("WATERMARK IDENTITY CORROBORATED")) << entries[3];
  // The id read from the copy's hidden mark equals that of the registered Twin, which is what
  // raises the likeness to a corroborated identity.
  EXPECT_EQ(match.at("candidate_id_hint"), Json(twin.twin_id));
  EXPECT_EQ(entries[4],
            "Accessible candidate images only; no full-web coverage or AI/deepfake determination");

  // Beside the log, the copy as a card: both pictures, the verdict in words, the similarity,
  // and the page's address, which goes to the browser (here: the scripted desktop) on click.
  const auto cards = app->web_search().match_cards->findChildren<QFrame*>(QStringLiteral("web_match_card"));
  ASSERT_EQ(cards.size(), 1);
  QFrame* card = cards[0];
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("match_words"))->text().toStdString(),
            "Your photo: its hidden mark names this Twin, and it looks like it");
  const std::string alike =
      card->findChild<QLabel*>(QStringLiteral("match_similarity"))->text().toStdString();
  EXPECT_EQ(alike.rfind("Whole picture ", 0), 0u) << alike;
  EXPECT_NE(alike.find("% alike \u00B7 best region "), std::string::npos) << alike;
  EXPECT_TRUE(has_label(card, "WATERMARK IDENTITY CORROBORATED"));
  EXPECT_TRUE(has_label(card, "Your Twin"));
  EXPECT_TRUE(has_label(card, "Found copy"));
  int pictures = 0;
  for (QWidget* w : card->findChildren<QWidget*>()) {
    // The pictures have no object name to look for, so they are counted by their fixed size.
    // Widgets with children are left out, so that a frame of the same size is not counted as a
    // picture.
    if (w->width() == 150 && w->height() == 112 && w->findChildren<QWidget*>().isEmpty()) ++pictures;
  }
  EXPECT_EQ(pictures, 2);
  auto* address = card->findChild<QPushButton*>(QStringLiteral("match_address"));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->property("address").toString().toStdString(), "https://pages.example.com/a");
  address->click();
  EXPECT_EQ(dialogs->opened, std::vector<std::string>{"https://pages.example.com/a"});
  // An address that is not a web page is never handed to the desktop.
  app->web_search().open_web_address(QStringLiteral("file:///etc/passwd"));
  app->web_search().open_web_address(QStringLiteral("javascript:alert(1)"));
  // Still the one page opened by the click: both refused addresses opened nothing. The box read
  // next is that of the second one.
  EXPECT_EQ(dialogs->opened.size(), 1u);
  EXPECT_EQ(dialogs->boxes().back(),
            "warning|Open Page|Only web pages (http or https) can be opened:\njavascript:alert(1)");

  // The trimmed query went with a preview, since the user agreed.
  const auto bodies = session->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json body = parse_json(bodies[0]);
  EXPECT_EQ(body.at("query"), Json("harbour photo"));
  EXPECT_EQ(body.at("media_share_consent"), Json(true));
  EXPECT_FALSE(body.at("preview_jpeg_base64").as_string().empty());
}

TEST_F(WebSearchTest, ConsentAnsweredNoSendsNoPreview) {
  click(app->sidebar(), "Web Search");
  start_search(false);
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{kConsent});
  const auto bodies = session->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Compared as a whole: after a No the consent and preview fields are absent altogether, not
  // merely false or empty.
  EXPECT_EQ(parse_json(bodies[0]),
            Json(JsonObject{{"twin_id", twin.twin_id}, {"query", "source"}}));
  QApplication::processEvents();
  // The same result as with a preview, because the service's leads come from a fixed file and the
  // comparison with the Twin does not depend on what was sent.
  EXPECT_EQ(counters(*app), (std::vector<std::string>{"Candidates\n3", "Visual matches\n1",
                                                      "Unavailable\n2"}));
}

TEST_F(WebSearchTest, VideoTwinIsSearchedWithoutQuestionAndReportsLeadsOnly) {
  // The content is plain text and no video at all. The search still succeeds because it looks up
  // pages by words and does not open the Twin's file as a video.
  const test::MadeTwin video = test::make_video_twin(*app->account().cloud_client, *app->registry,
                                                     "not really a video", generate_ed25519_keypair());
  // Called from outside the page, this both goes to Web Search and selects the Twin. It writes no
  // "Selected Twin" line; the two such lines expected below come from the menu choices.
  app->web_search().select_twin(video.twin_id);
  ASSERT_EQ(page_name(app->current_page), "web_search");
  EXPECT_EQ(app->web_search().twin_menu->currentText().toStdString(), video.twin_id);
  EXPECT_EQ(app->web_search().query_entry->text().toStdString(), "clip");
  // Choosing the image Twin in the menu, then the video again, refills the query and logs.
  emit app->web_search().twin_menu->textActivated(QString::fromStdString(twin.twin_id));
  EXPECT_EQ(app->web_search().query_entry->text().toStdString(), "source");
  emit app->web_search().twin_menu->textActivated(QString::fromStdString(video.twin_id));
  click(app->content(), "SEARCH PUBLIC WEB");
  ASSERT_TRUE(wait_for_end());
  QApplication::processEvents();
  EXPECT_TRUE(dialogs->boxes().empty()) << "no preview question for a video";
  const auto entries = log_entries(app->web_search().log);
  ASSERT_EQ(entries.size(), 8u) << app->web_search().log->toPlainText().toStdString();
  EXPECT_EQ(entries[0], "Selected Twin: " + twin.twin_id);
  EXPECT_EQ(entries[1], "Selected Twin: " + video.twin_id);
  // All three leads are counted, but for a video Twin just the one marked as video becomes an
  // entry and a card. The image leads are not fetched, so they are not reported as unavailable
  // either.
  EXPECT_EQ(entries[4], "Provider candidates: 3");
  EXPECT_EQ(entries[5], "UNVERIFIED VIDEO LEADS - not visual matches or proof of piracy");
  EXPECT_EQ(parse_json(entries[6]),
            Json(JsonObject{{"media_type", "video"},
                            {"page_url", "https://videos.example.com/watch?v=1"},
                            {"classification", "UNVERIFIED VIDEO-ORIENTED WEB LEAD"}}));
  // The lead as a card, in words, without pictures.
  const auto cards = app->web_search().match_cards->findChildren<QFrame*>(QStringLiteral("web_match_card"));
  ASSERT_EQ(cards.size(), 1);
  EXPECT_TRUE(has_label(cards[0], "A page that may show your video (not checked)"));
  EXPECT_FALSE(has_label(cards[0], "Your Twin"));
  EXPECT_EQ(entries[7],
            "Unverified video-oriented public web leads only. No video content was downloaded or "
            "fingerprint-matched. A web lead is not evidence of piracy.");
  EXPECT_EQ(counters(*app), (std::vector<std::string>{"Candidates\n3", "Visual matches\n0",
                                                      "Unavailable\n0"}));
  EXPECT_TRUE(images.server().requests().empty()) << "nothing fetched for a video";
}

TEST_F(WebSearchTest, OneSearchAtATimeAcrossPageVisits) {
  hold = true;
  click(app->sidebar(), "Web Search");
  start_search(true);
  ASSERT_TRUE(app->web_search().search_in_progress);
  // Once a request has arrived at the image server and is held there, the search is certain to be
  // in the middle of its work during the steps below.
  ASSERT_TRUE(QTest::qWaitFor([this] { return !images.server().requests().empty(); }, 30000));

  // The button of this page and of a rebuilt one does nothing; storage maintenance waits.
  dialogs->shown.clear();
  click(app->content(), "SEARCHING\u2026");
  // The method is called directly as well, because a disabled button would hide a missing check
  // inside it.
  app->web_search().search_selected_twin();
  click(app->sidebar(), "Storage & Recovery");
  click(app->content(), "Back Up & Optimize SQLite");
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{kDeferred});
  click(app->sidebar(), "Web Search");
  EXPECT_FALSE(app->web_search().search_button->isEnabled());
  app->web_search().search_selected_twin();
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{kDeferred}) << "no second question";

  // The search ends on the rebuilt page: its log holds the later lines, the counters fill.
  hold = false;
  ASSERT_TRUE(wait_for_end());
  QApplication::processEvents();
  EXPECT_EQ(session->bodies().size(), 1u);
  const auto entries = log_entries(app->web_search().log);
  ASSERT_GE(entries.size(), 1u);
  // The opening "Searching" line went to the log of the page that was replaced, so the rebuilt log
  // begins with the job line.
  EXPECT_EQ(entries[0].rfind("Search job: ", 0), 0u);
  EXPECT_EQ(counters(*app), (std::vector<std::string>{"Candidates\n3", "Visual matches\n1",
                                                      "Unavailable\n2"}));
  EXPECT_EQ(shown_text(app->web_search().search_button).toStdString(), "SEARCH PUBLIC WEB");

  // Another page on view when it ends: only the flag is cleared.
  hold = true;
  // This time the page is left and not reopened until the end, so the results have no page to go
  // to. The flag must still be cleared, or no further search could start and storage maintenance
  // would stay deferred.
  start_search(true);
  click(app->sidebar(), "My Twins");
  hold = false;
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(page_name(app->current_page), "twins");
  click(app->sidebar(), "Web Search");
  EXPECT_TRUE(app->web_search().search_button->isEnabled());
}

TEST_F(WebSearchTest, ClosingTheWindowMidSearchJoinsTheWorker) {
  hold = true;
  click(app->sidebar(), "Web Search");
  start_search(true);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !images.server().requests().empty(); }, 30000));
  // Makes sure there is a worker to wait for; without one, the zero after closing would prove
  // nothing.
  ASSERT_EQ(web_searches_running(), 1);

  // The page is held far longer than the fetch's time-outs: closing stops the search's
  // transfer, so the window joins its worker at once; no thread outlives the window, and
  // nothing it posts reaches the window afterwards.
  const auto closing = std::chrono::steady_clock::now();
  // The answer is still being held here, so the search cannot end by itself. Closing in under 5
  // seconds is possible only if the transfer is broken off.
  app->close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_EQ(web_searches_running(), 0) << "the window did not wait";
  // Released after the measurement, and before the window is destroyed and the remaining events
  // are run.
  hold = false;
  app.reset();
  QApplication::processEvents();
}

TEST_F(WebSearchTest, FailedSearchIsLoggedAndKeepsTheCounters) {
  click(app->sidebar(), "Web Search");
  start_search(false);
  ASSERT_TRUE(wait_for_end());
  QApplication::processEvents();
  // A successful search first, so that the counters hold 3, 1 and 2. Had they been zero, keeping
  // them could not be told from clearing them.
  const auto filled = counters(*app);

  // Signed out elsewhere: the service refuses the session, the log says so.
  CloudClient(EndpointPolicy::of(cfg), std::nullopt, app->account().cloud_client->token()).logout();
  dialogs->shown.clear();
  start_search(false);
  ASSERT_TRUE(wait_for_end());
  QApplication::processEvents();
  const auto entries = log_entries(app->web_search().log);
  EXPECT_EQ(entries.back().rfind("Public web search failed: Lumitra server HTTP 401", 0), 0u)
      << entries.back();
  EXPECT_EQ(counters(*app), filled);
  EXPECT_TRUE(app->web_search().search_button->isEnabled());

  // Checks before the search: too few characters, then signed out.
  dialogs->shown.clear();
  // Trimmed, this leaves two characters, one short of the minimum; the spaces must not count.
  app->web_search().query_entry->setText(QStringLiteral("  ab "));
  click(app->content(), "SEARCH PUBLIC WEB");
  // The query is still too short at the next click, yet the box asks for the account: being signed
  // in is checked before the search terms.
  app->account().cloud_client.reset();
  click(app->content(), "SEARCH PUBLIC WEB");
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{
                "warning|Search terms|Enter at least three characters of relevant search terms.",
                "error|Connect Account|Connect your Lumitra account using the sidebar button "
                "first."}));
  // One body from the first search only. The search with the ended session failed before its
  // discovery request, and the two page checks sent nothing.
  EXPECT_EQ(session->bodies().size(), 1u);

  // Nobody is signed in now: the page, built again, asks to connect first.
  click(app->sidebar(), "Web Search");
  QApplication::processEvents();
  const auto reopened = log_entries(app->web_search().log);
  ASSERT_FALSE(reopened.empty());
  // The line appears for a page built while nobody is signed in. The log checked in the first
  // search test has no such entry, since the account was connected there.
  EXPECT_EQ(reopened.front(), "Connect your Lumitra account before searching.");
}

}  // namespace
}  // namespace lumitra::gui

// The program has its own main in place of the one the test library can supply, and leaves the
// start and the exit code to the window tests' shared runner.
int main(int argc, char** argv) { return lumitra::gui::run_window_tests(argc, argv); }

/*
 * Shows how full the monitored drive is, runs maintenance on request and warns when space runs
 * low. Each action follows the same course: refuse while storage is busy, get the user's consent,
 * let the storage manager work under a StorageProgress, refresh the figures, then tell the result.
 * The work runs on the window's own thread. The watch is a chain of single timer shots: each check
 * compares the severity with last_alert and then arms the next one. Failed actions end in a
 * dialog, while a failed check stays silent.
 */
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "core/foundation/errors.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "gui/storage_page.hpp"

#include "gui/lumitra_app.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

// Used both to count the old records and to archive them, so the two go by the same age. The
// button and the dialogs spell out 90 in their texts and must change along with it.
constexpr int kHistoryDays = 90;

// Orders severities so that watch can tell a rise from a fall. No severity, or one with another
// name, ranks lowest.
int severity_rank(const std::optional<std::string>& severity) {
  if (severity == "critical") return 2;
  if (severity == "warning") return 1;
  return 0;
}

// Any severity other than the two named gets the normal text. The percentages here are wording
// only; the severity itself comes from the storage manager.
QString severity_notice(const std::string& severity) {
  if (severity == "critical") {
    return QStringLiteral("CRITICAL: Device storage is at least 95% used. Free space before "
                          "processing large videos; SQLite optimization may be unavailable.");
  }
  if (severity == "warning") {
    return QStringLiteral("WARNING: Device storage is at least 90% used. Preview Safe Cleanup "
                          "or move unneeded personal files yourself.");
  }
  return QStringLiteral("Device storage is below the 90% warning threshold.");
}

// A string is shown without JSON quotes and any other value as one line of JSON, so a count of 12
// reads as 12.
QString text_of(const JsonObject& record, std::string_view key) {
  const Json& value = record.at(key);
  if (value.is_string()) return QString::fromStdString(value.as_string());
  return QString::fromStdString(write_json(value, JsonFormat::one_line()));
}

QString size_of(const JsonObject& record, std::string_view key) {
  return QString::fromStdString(pretty_size(record.at(key).as_int64()));
}

// A percentage with exactly one decimal.
QString percent_of(const JsonObject& record) {
  // A whole percentage may be stored as an integer, so both number types are accepted: 90 becomes
  // "90.0" and 91.26 becomes "91.3".
  const Json& value = record.at("disk_percent");
  const double percent =
      value.is_double() ? value.as_double() : static_cast<double>(value.as_int64());
  return QString::number(percent, 'f', 1);
}

// A missing or non-text path gives an empty string, so an action that has succeeded can still
// report its result.
QString path_of(const JsonObject& record) {
  const Json* path = record.find("backup_path");
  return path != nullptr && path->is_string() ? QString::fromStdString(path->as_string())
                                              : QString();
}

// Wall-clock seconds since the epoch, with fractions. A cleanup takes the time once and uses it
// for both the preview and the removal, so the two judge age from the same moment.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What the page shows while a maintenance action blocks the window: the busy cursor and a line
// saying what is being done, painted at once (the window cannot repaint until the action ends).
class StorageProgress {
 public:
  // repaint draws the line immediately; update would only queue the drawing for an event loop that
  // is blocked until the action ends.
  StorageProgress(QLabel* line, const QString& text) : line_(line) {
    if (line_) {
      line_->setText(text);
      line_->repaint();
    }
  }
  ~StorageProgress() {
    if (line_) line_->clear();
  }
  // A copy would clear the line at its own end, while the action is still at work.
  StorageProgress(const StorageProgress&) = delete;
  StorageProgress& operator=(const StorageProgress&) = delete;

 private:
  // Becomes null if the label is destroyed first, which the destructor tests for.
  QPointer<QLabel> line_;
  // As a member it is built before the constructor paints the line and destroyed after the
  // destructor has cleared it, so the cursor covers the whole action.
  BusyCursor busy_;
};

// Builds the page inside a scroll area, so that a low window can still reach the buttons and the
// footnote. The figures are filled in last, by refresh, which needs the summary and alert labels
// to exist.
void StoragePage::show() {
  app_.current_page = PageId::Storage;
  app_._clear_content();

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("storage_page"));
  // The object name limits the rule to this one widget. A plain QWidget rule would reach the
  // labels and buttons inside it as well.
  page->setStyleSheet(QStringLiteral("QWidget#storage_page { background: transparent; }"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(35, 28, 35, 28);
  column->setSpacing(0);
  scroll->setWidget(page);
  scroll->viewport()->setAutoFillBackground(false);
  app_.content()->layout()->addWidget(scroll);

  pack(column, make_label(QStringLiteral("Storage & Recovery"), 30, true), {});
  QLabel* intro = make_label(QStringLiteral(
      "Disk space is measured on your device, not as a percentage of a SQLite database limit. "
      "Selecting a drive changes monitoring only; cleanup still affects only Lumitra disposable "
      "files. Safe Cleanup never removes your Twins, original media, signed manifests, keys or "
      "registration records."));
  intro->setWordWrap(true);
  intro->setMaximumWidth(830);
  pack(column, intro, Pad::y(8, 18), Place::FillX);

  pack(column,
       make_label(QStringLiteral("Drive to monitor (usage display only; no files are moved):")),
       Pad::y(0, 4));
  drive_menu = new QComboBox;
  drive_menu->setFixedWidth(250);
  {
    std::vector<std::string> drives;
    std::string selected;
    // If either call throws, both the list and the selection end up empty, and the menu stands
    // without an entry.
    try {
      drives = app_.storage_manager->available_monitor_drives();
      selected = app_.storage_manager->selected_monitor_drive();
    } catch (...) {
      drives.clear();  // the report below says what is wrong
    }
    QStringList entries;
    // The selected drive goes first, even if it is no longer among the available ones, so index 0
    // is always the current choice. With D: selected, the drives C:, D: and E: are listed as D:,
    // C:, E:.
    if (!selected.empty()) entries << QString::fromStdString(selected);
    for (const std::string& drive : drives) {
      if (drive != selected) entries << QString::fromStdString(drive);
    }
    drive_menu->addItems(entries);
    drive_menu->setCurrentIndex(entries.isEmpty() ? -1 : 0);
  }
  // textActivated is sent only when the user picks an entry, so filling the menu above does not
  // set a drive.
  connect(drive_menu, &QComboBox::textActivated, this,
          &StoragePage::select_drive);
  pack(column, drive_menu, Pad::y(0, 12));

  summary = make_label(QStringLiteral("Checking storage..."));
  summary->setWordWrap(true);
  summary->setMaximumWidth(850);
  summary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pack(column, summary, Pad::y(0, 15), Place::FillX);

  alert = make_label(QString());
  alert->setWordWrap(true);
  alert->setMaximumWidth(830);
  alert->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  pack(column, alert, Pad::y(0, 15), Place::FillX);

  // The outer lambda may capture by reference because it is used only within show. The inner one
  // runs on later clicks and so keeps its own copies of this and command.
  const auto action = [&](const QString& text, void (StoragePage::*command)()) {
    QPushButton* button = make_button(text);
    button->setFixedHeight(40);
    button->setMinimumWidth(330);
    pack(column, button, Pad::all(5));
    connect(button, &QPushButton::clicked, this, [this, command] { (this->*command)(); });
  };
  action(QStringLiteral("Refresh Storage Usage"), &StoragePage::refresh);
  action(QStringLiteral("Preview & Run Safe Cleanup"), &StoragePage::run_safe_cleanup);
  action(QStringLiteral("Back Up & Optimize SQLite"), &StoragePage::run_database_optimization);
  action(QStringLiteral("Archive Old Local Match History (90+ days)"),
         &StoragePage::run_history_archive);

  // Empty unless a maintenance action is at work; keeps its line so the page does not move.
  progress = make_label(QString());
  progress->setFixedHeight(progress->fontMetrics().lineSpacing());
  progress->setForegroundRole(QPalette::PlaceholderText);
  pack(column, progress, Pad::xy(5, 0), Place::FillX);

  QLabel* footnote = make_label(QStringLiteral(
      "Safe Cleanup removes only old candidate/temp cache files (7+ days) and old application "
      ".log files (30+ days), after your approval. SQLite optimization creates an "
      "integrity-checked local backup before VACUUM, requires spare disk space, and does not "
      "delete registration rows. Archiving old local match history is an optional separate "
      "action and preserves a full SQLite backup. Cloud manifest recovery is separately "
      "available from the sidebar and does not restore missing Twin media."));
  footnote->setWordWrap(true);
  footnote->setMaximumWidth(850);
  footnote->setForegroundRole(QPalette::PlaceholderText);
  pack(column, footnote, Pad::y(18, 5), Place::FillX);
  column->addStretch(1);

  refresh();
}

// The storage manager must accept the drive before anything else changes. If it throws, last_alert
// and the figures on the page stay as they were.
void StoragePage::select_drive(const QString& drive) {
  try {
    app_.storage_manager->set_monitor_drive(drive.toStdString());
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Unable to select drive"),
                    app_.error_message(std::current_exception()));
    return;
  }
  last_alert.reset();  // the watch judges the new drive afresh
  refresh();
}

void StoragePage::refresh() {
  try {
    // Belongs to the try block, so it is already gone when the handler opens its dialog.
    BusyCursor busy;
    const JsonObject report = app_.storage_manager->report();
    // All the text is put together before a label is touched. If one value is missing or of the
    // wrong type, both labels keep what they showed before.
    const QStringList lines = {
        QStringLiteral("Monitoring drive: ") + text_of(report, "monitor_drive"),
        QStringLiteral("Lumitra protected data location: ") + text_of(report, "lumitra_data_dir"),
        QStringLiteral("Device usage: %1% (%2 of %3)")
            .arg(percent_of(report), size_of(report, "disk_used"), size_of(report, "disk_total")),
        QStringLiteral("Available disk space: ") + size_of(report, "disk_free"),
        QStringLiteral("Lumitra folder: ") + size_of(report, "app_total"),
        QStringLiteral("Twin files and manifests: ") + size_of(report, "twin_media"),
        QStringLiteral("SQLite database and journals: ") + size_of(report, "database"),
        QStringLiteral("Candidate/temp cache: ") + size_of(report, "candidates_and_tmp"),
        QStringLiteral("Application logs: ") + size_of(report, "logs"),
        QStringLiteral("Local database backups: ") + size_of(report, "backups"),
        QStringLiteral("Other protected data: ") + size_of(report, "protected_other"),
    };
    const QString notice = severity_notice(report.at("severity").as_string());
    if (summary) summary->setText(lines.join(QLatin1Char('\n')));
    if (alert) alert->setText(notice);
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Storage status failed"),
                    app_.error_message(std::current_exception()));
  }
}

// Goes from preview through consent to removal, and the preview the user agreed to is the very
// object passed to the removal. With nothing to remove, or without consent, it returns before any
// file is touched.
void StoragePage::run_safe_cleanup() {
  if (app_._storage_busy()) return;
  try {
    // The files removed are those of this preview, each checked again just before it goes:
    // the confirmation names their number and size, and nothing beyond them is removed.
    const double now = seconds_now();
    // Declared outside the block so that it outlives the busy cursor, which must end before the
    // question appears.
    CleanupPreview preview;
    {
      BusyCursor busy;
      preview = app_.storage_manager->preview_cleanup(now);
    }
    if (preview.files.empty()) {
      app_.dialogs().information(&app_, QStringLiteral("Safe Cleanup"),
                            QStringLiteral("No eligible old cache/log files were found. "
                                           "Protected Twin and registration records were not "
                                           "touched."));
      refresh();
      return;
    }
    const bool approved = app_.dialogs().ask_yes_no(
        &app_, QStringLiteral("Confirm Safe Cleanup"),
        QStringLiteral("Remove %1 old disposable files (%2)?\n\nThis will not remove Twin media, "
                       "manifests, local registrations or signing keys.")
            .arg(preview.files.size())
            .arg(QString::fromStdString(pretty_size(preview.bytes_total))));
    if (!approved) return;
    // Lives longer than the progress line, because the closing message needs its counts.
    JsonObject result;
    {
      StorageProgress shown(progress,
                               QStringLiteral("Removing old cache and log files\u2026"));
      result = app_.storage_manager->_remove_previewed(preview, now);
    }
    refresh();
    app_.dialogs().information(
        &app_, QStringLiteral("Safe Cleanup completed"),
        QStringLiteral("Removed %1 cache/log files; reclaimed approximately %2. Skipped %3 "
                       "ineligible or changed files.")
            .arg(text_of(result, "removed"), size_of(result, "bytes_freed"),
                 text_of(result, "skipped")));
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Safe Cleanup failed"),
                    app_.error_message(std::current_exception()));
  }
}

// There is no preview here, so consent is asked first and the manager is not called without it.
// The work uses the registry's own database while the window is blocked.
void StoragePage::run_database_optimization() {
  if (app_._storage_busy()) return;
  if (!app_.dialogs().ask_yes_no(
          &app_, QStringLiteral("Back Up & Optimize SQLite"),
          QStringLiteral("Lumitra will check database integrity, create a separate local SQLite "
                         "backup, then compact unused database pages. No Twin registration "
                         "records will be deleted. This may take time. Continue?"))) {
    return;
  }
  try {
    JsonObject result;
    {
      StorageProgress shown(
          progress,
          QStringLiteral("Checking, backing up and compacting the database\u2026"));
      result = app_.storage_manager->optimize_sqlite(app_.registry->db());
    }
    // refresh handles its own failure, so a report that cannot be read does not make a finished
    // optimization look like a stopped one.
    refresh();
    app_.dialogs().information(&app_, QStringLiteral("Database optimization completed"),
                          QStringLiteral("Backup saved at:\n%1\n\nDatabase changed from %2 to "
                                         "%3.\nAll registration rows have been retained.")
                              .arg(path_of(result), size_of(result, "before_bytes"),
                                   size_of(result, "after_bytes")));
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Database optimization stopped"),
                    app_.error_message(std::current_exception()) +
                        QStringLiteral("\n\nNo Twin records were intentionally deleted. Preserve "
                                       "any backup produced and contact support if needed."));
  }
}

// Counts first, so that the question can name a number and an empty history ends here without a
// backup being made.
void StoragePage::run_history_archive() {
  if (app_._storage_busy()) return;
  try {
    const std::int64_t count =
        app_.storage_manager->preview_old_match_history(app_.registry->db(), kHistoryDays);
    if (count == 0) {
      app_.dialogs().information(
          &app_, QStringLiteral("Match history"),
          QStringLiteral("No local match-history records older than 90 days were found."));
      return;
    }
    if (!app_.dialogs().ask_yes_no(
            &app_, QStringLiteral("Archive old local match history"),
            QStringLiteral("%1 local discovery-history records are over 90 days old.\n\nLumitra "
                           "will make an integrity-checked SQLite backup, then remove only these "
                           "old matches from the live database. Cloud records, Twin "
                           "registrations and all media files will remain untouched. Continue?")
                .arg(count))) {
      return;
    }
    JsonObject result;
    {
      StorageProgress shown(
          progress,
          QStringLiteral("Backing up the database and archiving old match history\u2026"));
      // The archive is given the age, not the records counted above. The closing message therefore
      // takes its number from the result and not from count.
      result = app_.storage_manager->archive_old_match_history(app_.registry->db(), kHistoryDays);
    }
    refresh();
    app_.dialogs().information(&app_, QStringLiteral("Match history archived"),
                          QStringLiteral("Archived %1 local history records.\n\nComplete "
                                         "database backup:\n%2")
                              .arg(text_of(result, "archived"), path_of(result)));
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Match history archive failed"),
                    app_.error_message(std::current_exception()));
  }
}

// Warns only when the severity rises. Going from none to warning is 1 over 0 and warns; a second
// warning is silent; critical is 2 over 1 and warns again. A fall is silent but remembered, so a
// later rise warns anew.
void StoragePage::watch() {
  try {
    const JsonObject status = app_.storage_manager->volume_status();
    const std::string severity = status.at("severity").as_string();
    if (severity_rank(severity) > severity_rank(last_alert)) {
      // Modal: the next check is armed only once the box is closed.
      app_.dialogs().warning(&app_, QStringLiteral("Lumitra low disk space"),
                        QStringLiteral("Your device storage is %1% used. Open Storage & Recovery "
                                       "to preview safe cleanup. Twin records and media are "
                                       "never automatically deleted.")
                            .arg(percent_of(status)));
    }
    // Stored after a fall as well as a rise, since otherwise a drive that was freed and filled up
    // again would give no second warning.
    last_alert = severity;
  } catch (...) {
    // The watch never shows an error; the last severity stays as it was.
  }
  // Stands outside the try, so a check that failed is still followed by the next one.
  arm_watch(watch_interval_ms);
}

// Creates the timer on first use, as a child of the page object that is destroyed with it. The
// connection is made in the same branch because connecting on each call would run watch several
// times per shot.
void StoragePage::arm_watch(int delay_ms) {
  try {
    if (!watch_timer) {
      watch_timer = new QTimer(this);
      watch_timer->setSingleShot(true);
      connect(watch_timer, &QTimer::timeout, this, &StoragePage::watch);
    }
    // Starting a timer that is already running restarts it, so there is at most one check waiting.
    watch_timer->start(delay_ms);
  } catch (...) {
    // Without a timer the watch stops; the window goes on.
  }
}

}  // namespace lumitra::gui

#pragma once
// The Storage & Recovery page and the disk watch. The page shows the storage report, lets the
// user choose the drive to monitor and runs the three maintenance actions, each after a
// confirmation; the watch checks the monitored volume on a timer and warns once each time its
// severity rises. Everything here runs on the main thread and blocks the window while it works.

#include <QPointer>
#include <QString>
#include <optional>
#include <string>

#include "gui/page.hpp"

class QComboBox;
class QLabel;
class QTimer;

namespace lumitra::gui {

class StoragePage : public Page {
  Q_OBJECT

 public:
  explicit StoragePage(LumitraApp& app) : Page(app) {}

  // ---- Widgets (null while the page is not on view) ----
  QPointer<QComboBox> drive_menu;
  QPointer<QLabel> summary;
  QPointer<QLabel> alert;
  QPointer<QLabel> progress;  // what a maintenance action is doing, while it works

  // Builds the page into the window's content area.
  void show();
  void select_drive(const QString& drive);
  void refresh();
  void run_safe_cleanup();
  void run_database_optimization();
  void run_history_archive();

  // ---- The disk watch, whichever page is on view ----
  std::optional<std::string> last_alert;  // "normal", "warning", "critical"
  // The watch's single-shot timer: first due 30 s after start, then watch_interval_ms after
  // each run has ended (its box closed).
  QPointer<QTimer> watch_timer;
  int watch_interval_ms = 600000;
  void arm_watch(int delay_ms);
  // One check of the monitored volume; arms the next.
  void watch();
};

}  // namespace lumitra::gui

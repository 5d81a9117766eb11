// Opening the My Twins page with 100, 1,000 and 10,000 registered Twins, on the offscreen
// platform: from the button's command until the page is laid out and painted once.
// Goal: <= 500 ms with 10,000 Twins.
//
// Beside it, measured in the same run: reading the rows from the registry (list_assets), the
// floor the page cannot beat; and scrolling the whole list a page at a time, each step painted
// (mean and worst milliseconds per step; smooth means well under a 16 ms frame).
//
// Usage: bench_gui_twins [repetitions]

#include <stdlib.h>

#include <QApplication>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_common.hpp"
#include "config.hpp"
#include "core/registry.hpp"
#include "core/sqlite.hpp"
#include "gui/dialogs.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/theme.hpp"
#include "gui/twin_list.hpp"

using namespace lumitra;
using namespace lumitra::gui;
using lumitra::bench::median_ms;
namespace fs = std::filesystem;

namespace {

// No box is expected; one that appears is printed, not shown.
class PrintedDialogs final : public Dialogs {
 public:
  void information(QWidget*, const QString& t, const QString& m) override { print(t, m); }
  void warning(QWidget*, const QString& t, const QString& m) override { print(t, m); }
  void error(QWidget*, const QString& t, const QString& m) override { print(t, m); }
  bool ask_yes_no(QWidget*, const QString& t, const QString& m) override {
    print(t, m);
    return false;
  }
  std::optional<QString> prompt(QWidget*, const QString&, const QString&, bool) override {
    return std::nullopt;
  }
  std::optional<QString> open_file(QWidget*, const QString&,
                                   const std::vector<FileFilter>&) override {
    return std::nullopt;
  }

 private:
  static void print(const QString& title, const QString& text) {
    std::fprintf(stderr, "box: %s: %s\n", qPrintable(title), qPrintable(text));
  }
};

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// `count` rows with distinct IDs and times, written in one transaction.
void fill(Registry& registry, int count) {
  SqliteConnection& db = registry.db();
  db.exec("BEGIN");
  SqliteStatement insert = db.prepare(
      "INSERT INTO " + std::string(registry.current_table()) +
      " VALUES (?, ?, 'c', '{\"phash\": \"00\"}', ?, ?, ?, 'image', '{\"receipt\": 1}')");
  char id[32];
  char created[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(id, sizeof id, "LM-%020X", i);
    std::snprintf(created, sizeof created, "2025-01-01T%02d:%02d:%02dZ", i / 3600 % 24,
                  i / 60 % 60, i % 60);
    const std::string name = "holiday photo " + std::to_string(i) + ".jpg";
    insert.bind(1, id)
        .bind(2, name)
        .bind(3, "/home/user/.lumitra/twins/" + std::string(id) + ".manifest.json")
        .bind(4, "/home/user/.lumitra/twins/" + std::string(id) + ".jpg")
        .bind(5, created);
    insert.run();
    insert.reset();
  }
  db.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  apply_theme(application);

  char pattern[] = "/tmp/lumitra-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);

  std::printf("My Twins page, %d repetitions (median ms); goal: open <= 500 ms at 10,000 Twins\n",
              repetitions);
  std::printf("%8s %14s %16s %18s %18s\n", "Twins", "open page", "floor: rows", "scroll ms/step",
              "worst step");
  bool met = true;
  for (int count : {100, 1000, 10000}) {
    const fs::path dir = root / std::to_string(count);
    Config cfg = config_for_data_dir(dir, "http://127.0.0.1:9", "");
    {
      Registry registry(cfg);
      fill(registry, count);
    }
    LumitraApp app(cfg, std::make_shared<PrintedDialogs>());
    app.show();
    settle();

    const double floor = median_ms(repetitions, [&] { (void)app.registry->list_assets(); });
    // Each time from the Protect page, the clock around the opening alone.
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
      app.show_protect_page();
      settle();
      const auto start = std::chrono::steady_clock::now();
      app.show_twins_page();
      settle();
      app.repaint();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                start)
                          .count());
    }
    std::sort(times.begin(), times.end());
    const double opening = times[times.size() / 2];

    TwinListView* view = app.twin_list_view();
    if (view == nullptr || view->model()->rowCount() != count) {
      std::printf("the page did not list %d Twins\n", count);
      return 1;
    }
    QScrollBar* bar = view->verticalScrollBar();
    const int step = std::max(1, bar->pageStep());
    double total = 0;
    double worst = 0;
    int steps = 0;
    for (int value = 0; value <= bar->maximum(); value += step) {
      const auto start = std::chrono::steady_clock::now();
      bar->setValue(value);
      view->viewport()->repaint();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      total += ms;
      worst = std::max(worst, ms);
      ++steps;
    }
    std::printf("%8d %11.1f ms %13.1f ms %15.2f ms %15.2f ms\n", count, opening, floor,
                steps ? total / steps : 0.0, worst);
    if (count == 10000 && opening > 500.0) met = false;
    app.close();
  }
  std::printf("goal %s\n", met ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

// Opening the My Twins page with 100, 1,000, 10,000 and 100,000 registered Twins, on the
// offscreen platform: from the button's command until the page is laid out and painted once.
// Goal: <= 500 ms at 10,000 and at 100,000 Twins.
//
// Beside it, measured in the same run:
//  - the floor the page cannot beat: reading from the registry what the page shows (the
//    order of every row, then the rows of the first screen);
//  - list_assets, reading every row whole, as the page used to;
//  - the first opening of a registry, which also makes the listing's index (once);
//  - scrolling: a page at a time from the top, then jumps to random places (as a dragged
//    scroll bar does), each step painted; mean and worst milliseconds per step (smooth means
//    well under a 16 ms frame);
//  - a search typed into the page (a name part that matches a few rows), until painted.
// Rows carry about 3 KB of evidence each, as registries built by protect do.
//
// Usage: bench_gui_twins [repetitions] [largest count]

#include <stdlib.h>

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_common.hpp"
#include "config.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/registry/registry.hpp"
#include "gui/dialogs.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/twins_page.hpp"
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

// `count` rows with distinct IDs and times (a batch's rows share their second), written in
// one transaction; each row carries about 3 KB of evidence.
void fill(Registry& registry, int count) {
  SqliteConnection& db = registry.db();
  db.exec("BEGIN");
  SqliteStatement insert = db.prepare(
      "INSERT INTO " + std::string(registry.current_table()) +
      " VALUES (?, ?, 'c', ?, ?, ?, ?, 'image', ?)");
  const std::string fingerprint = "{\"phash\": \"" + std::string(2500, 'a') + "\"}";
  const std::string receipt = "{\"receipt\": \"" + std::string(400, 'r') + "\"}";
  char id[32];
  char created[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(id, sizeof id, "LM-%020X", i);
    const int second = i / 4;
    std::snprintf(created, sizeof created, "2025-%02d-%02dT%02d:%02d:%02dZ", 1 + second / 2678400 % 12,
                  1 + second / 86400 % 28, second / 3600 % 24, second / 60 % 60, second % 60);
    const std::string name = "holiday photo " + std::to_string(i) + ".jpg";
    insert.bind(1, id)
        .bind(2, name)
        .bind(3, fingerprint)
        .bind(4, "/home/user/.lumitra/twins/" + std::string(id) + ".manifest.json")
        .bind(5, "/home/user/.lumitra/twins/" + std::string(id) + ".jpg")
        .bind(6, created)
        .bind(7, receipt);
    insert.run();
    insert.reset();
  }
  db.exec("COMMIT");
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int largest = argc > 2 ? std::max(100, std::atoi(argv[2])) : 100000;
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  apply_theme(application);

  char pattern[] = "/tmp/lumitra-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);

  std::printf("My Twins page, %d repetitions (median ms); goal: open <= 500 ms at 10,000 and "
              "100,000 Twins\n",
              repetitions);
  std::printf("%8s %10s %12s %12s %12s %13s %11s %11s %11s\n", "Twins", "open", "floor: shown",
              "list_assets", "first open", "scroll/step", "worst step", "jump/step",
              "search");
  bool met = true;
  for (int count : {100, 1000, 10000, 100000}) {
    if (count > largest) break;
    const fs::path dir = root / std::to_string(count);
    Config cfg = config_for_data_dir(dir, "http://127.0.0.1:9", "");
    {
      Registry registry(cfg);
      fill(registry, count);
    }
    LumitraApp app(cfg, std::make_shared<PrintedDialogs>());
    app.resize(1200, 760);
    app.show();
    settle();

    // The first opening also makes the listing's index.
    auto start = std::chrono::steady_clock::now();
    app.show_twins_page();
    settle();
    app.repaint();
    const double first_open = since_ms(start);


    // Each time from the Protect page, the clock around the opening alone.
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
      app.show_protect_page();
      settle();
      start = std::chrono::steady_clock::now();
      app.show_twins_page();
      settle();
      app.repaint();
      times.push_back(since_ms(start));
    }
    std::sort(times.begin(), times.end());
    const double opening = times[times.size() / 2];

    // What the page reads: the order of every row, then the first screen's rows; measured
    // between openings of the page, under the same conditions.
    std::vector<double> floors;
    for (int i = 0; i < repetitions; ++i) {
      app.show_protect_page();
      settle();
      floors.push_back(median_ms(1, [&] {
        const auto keys = app.registry->listing_keys(Registry::ListingOrder::NewestFirst);
        (void)app.registry->listing_rows(keys, 0, TwinListModel::kPageRows);
      }));
    }
    std::sort(floors.begin(), floors.end());
    const double floor = floors[floors.size() / 2];
    const double whole = median_ms(std::min(repetitions, 3), [&] { (void)app.registry->list_assets(); });
    app.show_twins_page();
    settle();

    TwinListView* view = app.twins().twin_list_view();
    if (view == nullptr || view->model()->rowCount() != count) {
      std::printf("the page did not list %d Twins\n", count);
      return 1;
    }
    QScrollBar* bar = view->verticalScrollBar();
    const int step = std::max(1, bar->pageStep());
    const auto timed_step = [&](int value, double& total, double& worst) {
      const auto t = std::chrono::steady_clock::now();
      bar->setValue(value);
      view->viewport()->repaint();
      const double ms = since_ms(t);
      total += ms;
      worst = std::max(worst, ms);
    };
    double total = 0;
    double worst = 0;
    int steps = 0;
    for (int value = 0; value <= bar->maximum() && steps < 400; value += step, ++steps) {
      timed_step(value, total, worst);
    }
    double jump_total = 0;
    int jumps = 0;
    std::uint32_t seed = 12345;
    for (; jumps < 100; ++jumps) {
      seed = seed * 1664525u + 1013904223u;
      const int value = bar->maximum() > 0 ? static_cast<int>(seed % static_cast<std::uint32_t>(bar->maximum())) : 0;
      timed_step(value, jump_total, worst);
    }

    // A search typed into the page: from Return until painted.
    std::vector<double> searches;
    for (int i = 0; i < repetitions; ++i) {
      app.twins().twin_search_entry->setText(i % 2 ? QStringLiteral("photo 99") : QStringLiteral("PHOTO 98"));
      start = std::chrono::steady_clock::now();
      emit app.twins().twin_search_entry->returnPressed();
      settle();
      app.repaint();
      searches.push_back(since_ms(start));
    }
    std::sort(searches.begin(), searches.end());

    std::printf("%8d %7.1f ms %9.1f ms %9.1f ms %9.1f ms %10.2f ms %8.2f ms %8.2f ms %8.1f ms\n",
                count, opening, floor, whole, first_open, steps ? total / steps : 0.0, worst,
                jumps ? jump_total / jumps : 0.0, searches[searches.size() / 2]);
    std::fflush(stdout);
    if (count >= 10000 && opening > 500.0) met = false;
    app.close();
  }
  std::printf("goal %s\n", met ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

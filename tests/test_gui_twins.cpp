// The My Twins page as a photo manager: thumbnails made once from real Twin files and kept in
// the data directory (placeholders for videos and missing files), date, media type and state
// per row, a search and an order over every row of the registry, rows read a page at a time,
// the preview of the selected row and "Open containing folder" through the scripted desktop.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/thumbnails.hpp"
#include "gui/twin_list.hpp"
#include "gui_support.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class TwinsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", "");
    dialogs = std::make_shared<ScriptedDialogs>();
  }
  void TearDown() override { app.reset(); }

  void open() {
    app = std::make_unique<LumitraApp>(cfg, dialogs);
    app->resize(1200, 760);
    app->show();
    settle();
  }

  // A row as protect writes it; `receipt` "" is a Twin whose registration is still pending.
  void add_row(Registry& registry, const std::string& twin_id, const std::string& source_name,
               const fs::path& twin_path, const std::string& created_utc,
               const std::string& media_type = "image", const std::string& receipt = "{}") {
    SqliteStatement insert = registry.db().prepare(
        "INSERT INTO " + std::string(registry.current_table()) +
        " VALUES (?, ?, 'c', '{}', 'm.json', ?, ?, ?, ?)");
    insert.bind(1, twin_id)
        .bind(2, source_name)
        .bind(3, twin_path.string())
        .bind(4, created_utc)
        .bind(5, media_type)
        .bind(6, receipt);
    insert.run();
  }

  // A real JPEG Twin file of the given size.
  fs::path twin_file(const std::string& name, int width, int height, std::uint64_t seed) {
    const fs::path path = cfg.twins_dir / name;
    fs::create_directories(cfg.twins_dir);
    write_jpeg(test::photo_like(width, height, seed), path, 90);
    return path;
  }

  TwinListView* list() { return app->twins().twin_list_view(); }
  const TwinRow& row(int i) { return list()->twin_model()->row(i); }

  // Lets the thumbnail worker finish and its pictures reach the window.
  void pictures_made() {
    app->twins().thumbnails().wait_idle();
    settle();
  }

  TempDir tmp;
  Config cfg;
  std::shared_ptr<ScriptedDialogs> dialogs;
  std::unique_ptr<LumitraApp> app;
};

const std::string kId1 = "LM-11111111111141118111";
const std::string kId2 = "LM-22222222222242228222";
const std::string kId3 = "LM-33333333333343338333";
const std::string kId4 = "LM-44444444444444448444";

TEST_F(TwinsPageTest, RowsShowDateTypeStateAndThumbnailsMadeOnceAndKept) {
  open();
  const fs::path wide = twin_file(kId1 + ".jpg", 640, 360, 1);
  const fs::path tall = twin_file(kId2 + ".jpg", 300, 500, 2);
  add_row(*app->registry, kId1, "harbour.jpg", wide, "2025-03-01T10:00:00Z");
  add_row(*app->registry, kId2, "portrait.png", tall, "2025-02-01T10:00:00Z", "image", "");
  add_row(*app->registry, kId3, "clip.mp4", cfg.twins_dir / (kId3 + ".mp4"),
          "2025-01-01T10:00:00Z", "video");
  add_row(*app->registry, kId4, "gone.jpg", cfg.twins_dir / (kId4 + ".jpg"),
          "2024-12-01T10:00:00Z");
  click(app->sidebar(), "My Twins");
  ASSERT_NE(list(), nullptr);
  ASSERT_EQ(list()->model()->rowCount(), 4);
  EXPECT_TRUE(has_label(app->content(), "4 Twins"));

  // Newest first; each row's date (local time), media type and state.
  EXPECT_EQ(row(0).twin_id.toStdString(), kId1);
  EXPECT_EQ(row(0).created_text, created_text("2025-03-01T10:00:00Z"));
  EXPECT_EQ(row(0).created_text.size(), 16) << "yyyy-MM-dd HH:mm";
  EXPECT_EQ(row(0).state, "Registered");
  EXPECT_EQ(row(1).state, "Pending");
  EXPECT_EQ(row(2).media_type, "video");
  const QModelIndex first = list()->model()->index(0, 0);
  EXPECT_EQ(first.data(TwinListModel::DetailRole).toString(),
            row(0).created_text.left(10) + QStringLiteral(" \u00B7 Image"));
  EXPECT_EQ(list()->model()->index(2, 0).data(TwinListModel::DetailRole).toString(),
            row(2).created_text.left(10) + QStringLiteral(" \u00B7 Video"));

  // Painting asks for the pictures; the worker makes them; painting never waits for one.
  list()->viewport()->repaint();
  pictures_made();
  list()->viewport()->repaint();
  pictures_made();
  ThumbnailCache& cache = app->twins().thumbnails();
  ThumbnailCache::State state{};
  const QImage made = cache.get(row(0).twin_id, row(0).twin_path, row(0).media_type, &state);
  ASSERT_EQ(state, ThumbnailCache::State::Ready);
  EXPECT_EQ(made.width(), 112);
  EXPECT_EQ(made.height(), 63);
  (void)cache.get(row(2).twin_id, row(2).twin_path, row(2).media_type, &state);
  EXPECT_EQ(state, ThumbnailCache::State::Placeholder) << "a video";
  (void)cache.get(row(3).twin_id, row(3).twin_path, row(3).media_type, &state);
  EXPECT_EQ(state, ThumbnailCache::State::Placeholder) << "a missing Twin file";

  // Kept in the data directory: one file per picture, at most 256 pixels on its longer side.
  const fs::path folder = cfg.base_dir / "thumbnails";
  EXPECT_EQ(cache.file_for(QString::fromStdString(kId1)), folder / (kId1 + ".jpg"));
  const RgbImage kept = decode_image(folder / (kId1 + ".jpg"));
  EXPECT_EQ(kept.width, 256);
  EXPECT_EQ(kept.height, 144);
  EXPECT_EQ(decode_image(folder / (kId2 + ".jpg")).height, 256);
  EXPECT_FALSE(fs::exists(folder / (kId3 + ".jpg")));
  EXPECT_FALSE(fs::exists(folder / (kId4 + ".jpg")));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Made once: a new window reads the kept file, even with the Twin file gone.
  fs::remove(wide);
  app.reset();
  open();
  click(app->sidebar(), "My Twins");
  list()->viewport()->repaint();
  pictures_made();
  const QImage again = app->twins().thumbnails().get(QString::fromStdString(kId1),
                                             path_text(wide), QStringLiteral("image"), &state);
  EXPECT_EQ(state, ThumbnailCache::State::Ready);
  EXPECT_EQ(again.size(), made.size());
}

TEST_F(TwinsPageTest, SearchAndOrderCoverEveryRow) {
  open();
  {
    SqliteConnection& db = app->registry->db();
    db.exec("BEGIN");
    for (int i = 0; i < 3000; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "LM-%020X", i);
      char created[32];
      std::snprintf(created, sizeof created, "2025-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60,
                    i % 60);
      add_row(*app->registry, id, (i % 2 ? "Beach " : "forest ") + std::to_string(i) + ".jpg",
              cfg.twins_dir / (std::string(id) + ".jpg"), created);
    }
    db.exec("COMMIT");
  }
  click(app->sidebar(), "My Twins");
  ASSERT_EQ(list()->model()->rowCount(), 3000);
  EXPECT_EQ(row(0).source_text, "Beach 2999.jpg");
  // Only what is shown is read: the first screen's page, not 3,000 rows.
  EXPECT_LE(list()->twin_model()->pages_read(), 2);
  EXPECT_EQ(row(2999).source_text, "forest 0.jpg");

  // By name, without regard to case, over every row; a row far down is found.
  app->twins().twin_search_entry->setText(QStringLiteral("BEACH 27"));
  emit app->twins().twin_search_entry->returnPressed();
  ASSERT_NE(list(), nullptr);
  ASSERT_EQ(list()->model()->rowCount(), 56) << "the odd ones of 27, 270-279, 2700-2799";
  EXPECT_EQ(row(0).source_text, "Beach 2799.jpg");
  EXPECT_TRUE(has_label(app->content(), "56 Twins matching \u201CBEACH 27\u201D"));
  // By Twin ID.
  app->twins().twin_search_entry->setText(QStringLiteral("lm-00000000000000000bb8"));
  emit app->twins().twin_search_entry->returnPressed();
  EXPECT_EQ(list(), nullptr) << "0xBB8 is 3000: no such Twin";
  EXPECT_TRUE(has_label(app->twins().twin_list_frame, "No Twins match \u201Clm-00000000000000000bb8\u201D."));
  app->twins().twin_search_entry->setText(QStringLiteral("00000000000000000BB7"));
  emit app->twins().twin_search_entry->returnPressed();
  ASSERT_NE(list(), nullptr);
  ASSERT_EQ(list()->model()->rowCount(), 1);
  EXPECT_EQ(row(0).source_text, "Beach 2999.jpg");
  // Typing searches once the user pauses.
  app->twins().twin_search_entry->setText(QStringLiteral("forest 1234"));
  EXPECT_EQ(row(0).source_text, "Beach 2999.jpg") << "not before the pause";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return list() && row(0).source_text == QStringLiteral("forest 1234.jpg"); }, 5000));
  EXPECT_EQ(list()->model()->rowCount(), 1);

  // The orders, with the search cleared; the order chosen stays for the next visit.
  app->twins().twin_search_entry->clear();
  emit app->twins().twin_search_entry->returnPressed();
  const std::vector<std::pair<int, std::pair<std::string, std::string>>> orders = {
      {1, {"forest 0.jpg", "Beach 2999.jpg"}},
      {2, {"Beach 1.jpg", "forest 998.jpg"}},
      {3, {"forest 998.jpg", "Beach 1.jpg"}},
      {0, {"Beach 2999.jpg", "forest 0.jpg"}}};
  for (const auto& [index, ends] : orders) {
    app->twins().twins_order_menu->setCurrentIndex(index);
    ASSERT_EQ(list()->model()->rowCount(), 3000);
    EXPECT_EQ(row(0).source_text.toStdString(), ends.first) << index;
    EXPECT_EQ(row(2999).source_text.toStdString(), ends.second) << index;
  }
  app->twins().twins_order_menu->setCurrentIndex(2);
  click(app->sidebar(), "Verify Twin");
  click(app->sidebar(), "My Twins");
  EXPECT_EQ(app->twins().twins_order_menu->currentText().toStdString(), "Name A\u2013Z");
  EXPECT_EQ(row(0).source_text, "Beach 1.jpg");

  // Scrolling to the end reads the last page, and only pages near what is shown stay.
  list()->verticalScrollBar()->setValue(list()->verticalScrollBar()->maximum());
  list()->viewport()->repaint();
  EXPECT_LE(list()->twin_model()->pages_read(), 6);
}

TEST_F(TwinsPageTest, PreviewOfTheSelectedRowAndOpenContainingFolder) {
  open();
  const fs::path photo = twin_file(kId1 + ".jpg", 400, 300, 3);
  add_row(*app->registry, kId1, "harbour.jpg", photo, "2025-03-01T10:00:00Z");
  add_row(*app->registry, kId2, "elsewhere.jpg", tmp.path() / "no such folder" / "x.jpg",
          "2025-01-01T10:00:00Z");
  click(app->sidebar(), "My Twins");
  auto* open_folder = find_button(app->content(), QStringLiteral("Open containing folder"));
  ASSERT_NE(open_folder, nullptr);
  EXPECT_FALSE(open_folder->isEnabled());
  EXPECT_TRUE(has_label(app->twins().twin_preview, "Select a Twin to see it here."));

  // A click on the row itself (not its buttons) selects it for the preview.
  settle();
  const QRect first = list()->visualRect(list()->model()->index(0, 0));
  QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, first.topLeft() + QPoint(90, 20));
  QApplication::processEvents();
  EXPECT_EQ(page_name(app->current_page), "twins") << "no button was pressed";
  EXPECT_TRUE(has_label(app->twins().twin_preview, kId1));
  EXPECT_TRUE(has_label(app->twins().twin_preview, "harbour.jpg"));
  EXPECT_TRUE(has_label(app->twins().twin_preview,
                        (row(0).created_text + QStringLiteral(" \u00B7 Image \u00B7 Registered"))
                            .toStdString()));
  EXPECT_TRUE(has_label(app->twins().twin_preview, photo.string()));
  ASSERT_TRUE(open_folder->isEnabled());

  open_folder->click();
  EXPECT_EQ(dialogs->opened,
            std::vector<std::string>{QUrl::fromLocalFile(path_text(cfg.twins_dir)).toString().toStdString()});
  EXPECT_TRUE(dialogs->boxes().empty());

  // The keyboard moves the selection; a Twin whose folder is gone says so.
  QTest::keyClick(list(), Qt::Key_Down);
  EXPECT_TRUE(has_label(app->twins().twin_preview, kId2));
  open_folder->click();
  EXPECT_EQ(dialogs->opened.size(), 1u);
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{"error|Open Folder|Folder not found:\n" +
                                                       (tmp.path() / "no such folder").string()});
}

TEST_F(TwinsPageTest, LegacyRowsAreListedSearchedAndMarked) {
  {
    fs::create_directories(cfg.db_path.parent_path());
    SqliteConnection db(cfg.db_path);
    db.exec("CREATE TABLE assets (twin_id TEXT, source_name TEXT, created_utc TEXT, media_type TEXT); "
            "INSERT INTO assets VALUES ('LM-OLD', 'old scan.png', '2019-05-05T00:00:00Z', 'image');");
  }
  open();
  add_row(*app->registry, kId1, "new.jpg", cfg.twins_dir / "n.jpg", "2025-01-01T00:00:00Z");
  click(app->sidebar(), "My Twins");
  ASSERT_EQ(list()->model()->rowCount(), 2);
  EXPECT_EQ(row(1).source_text, "old scan.png \u2014 Legacy record (migration required)");
  EXPECT_EQ(row(1).state, "Legacy");
  app->twins().twin_search_entry->setText(QStringLiteral("scan"));
  emit app->twins().twin_search_entry->returnPressed();
  ASSERT_EQ(list()->model()->rowCount(), 1);
  EXPECT_EQ(row(0).twin_id, "LM-OLD");
}

}  // namespace
}  // namespace lumitra::gui

int main(int argc, char** argv) { return lumitra::gui::run_window_tests(argc, argv); }

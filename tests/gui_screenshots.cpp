// Screens of the desktop window for a person to look at. Run on an X display (scripts/
// screenshots starts one under Xvfb, with the development service): builds the real window
// over the data directory and service of the environment, walks through its pages signed out,
// then creates an account through "Create Account" (reading the confirmation token from the
// service's console log), signs in, protects a few photos, opens My Twins and verifies a Twin,
// searches the web for the newest Twin and looks after storage (cleanup and a backup),
// saving the screen as PNG at each step, the standard boxes and prompts included (each is
// captured while open, then answered).
//
// Usage: lumitra_screenshots OUT_DIR [EMAIL PASSWORD SERVICE_LOG]

#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"
#include "gui/account_controls.hpp"
#include "gui/dialogs.hpp"
#include "gui/evidence_view.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/protect_page.hpp"
#include "gui/storage_page.hpp"
#include "gui/twins_page.hpp"
#include "gui/verify_page.hpp"
#include "gui/websearch_page.hpp"
#include "gui/protect_batch.hpp"
#include "gui/theme.hpp"
#include "gui/thumbnails.hpp"
#include "gui/twin_list.hpp"
#include "gui/widgets.hpp"
#include "support/fetch_seam.hpp"
#include "support/images.hpp"
#include "support/support.hpp"
#include "support/videos.hpp"

using namespace lumitra;
using namespace lumitra::gui;
namespace fs = std::filesystem;

namespace {

void settle() {
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

// Waits for the window's workers (a protection, a sign-in or sign-up, a file's preview).
void wait_for_work(const LumitraApp& app) {
  for (int i = 0; i < 6000; ++i) {
    const bool busy = app.single_protection_in_progress() || app.account().busy() ||
                      (app.protect().preview_task && app.protect().preview_task->running());
    if (!busy) break;
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  settle();
}

class Shooter {
 public:
  Shooter(QString dir, QWidget* window) : dir_(std::move(dir)), window_(window) {}
  void set_window(QWidget* window) { window_ = window; }
  // Saves what the screen shows, or (without a screen to read) the window alone.
  void shot(const QString& name) {
    settle();
    QPixmap pixmap;
    if (QScreen* screen = QGuiApplication::primaryScreen();
        screen != nullptr && QGuiApplication::platformName() == QLatin1String("xcb")) {
      pixmap = screen->grabWindow(0);
    }
    if (pixmap.isNull() && window_ != nullptr) pixmap = window_->grab();
    const QString path = QDir(dir_).filePath(
        QStringLiteral("%1-%2.png").arg(++count_, 2, 10, QLatin1Char('0')).arg(name));
    if (pixmap.save(path)) std::printf("%s\n", qPrintable(path));
  }

 private:
  QString dir_;
  QWidget* window_;
  int count_ = 0;
};

QString slug(const QString& title) {
  QString out;
  for (QChar c : title.toLower()) out += c.isLetterOrNumber() ? c : QLatin1Char('-');
  return out;
}

// The standard dialogs, each captured while open and then answered as scripted.
class CapturingDialogs final : public Dialogs {
 public:
  explicit CapturingDialogs(Shooter& shooter) : shooter_(shooter) {}
  // Each answer is made when its prompt opens (a token arrives only after the sign-up).
  std::deque<std::function<QString()>> prompt_answers;
  std::deque<bool> yes_no_answers;
  std::deque<QString> files;

  void information(QWidget* parent, const QString& title, const QString& text) override {
    answer_box_later(title, QMessageBox::Ok);
    standard_->information(parent, title, text);
  }
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    answer_box_later(title, QMessageBox::Ok);
    standard_->warning(parent, title, text);
  }
  void error(QWidget* parent, const QString& title, const QString& text) override {
    answer_box_later(title, QMessageBox::Ok);
    standard_->error(parent, title, text);
  }
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    const bool yes = !yes_no_answers.empty() && yes_no_answers.front();
    if (!yes_no_answers.empty()) yes_no_answers.pop_front();
    answer_box_later(title, yes ? QMessageBox::Yes : QMessageBox::No);
    return standard_->ask_yes_no(parent, title, text);
  }
  std::optional<QString> prompt(QWidget* parent, const QString& title, const QString& label,
                                bool masked) override {
    QString answer;
    if (!prompt_answers.empty()) {
      answer = prompt_answers.front()();
      prompt_answers.pop_front();
    }
    QTimer::singleShot(300, [this, title, answer] {
      auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (input == nullptr) return;
      input->setTextValue(answer);
      shooter_.shot(QStringLiteral("prompt-") + slug(title));
      input->accept();
    });
    return standard_->prompt(parent, title, label, masked);
  }
  std::optional<QString> open_file(QWidget*, const QString&,
                                   const std::vector<FileFilter>&) override {
    if (files.empty()) return std::nullopt;
    QString file = files.front();
    files.pop_front();
    return file;
  }

 private:
  void answer_box_later(const QString& title, QMessageBox::StandardButton button) {
    QTimer::singleShot(300, [this, title, button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      shooter_.shot(QStringLiteral("box-") + slug(title));
      if (QAbstractButton* b = box->button(button)) b->click();
    });
  }

  Shooter& shooter_;
  std::unique_ptr<Dialogs> standard_ = make_standard_dialogs();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: lumitra_screenshots OUT_DIR [EMAIL PASSWORD SERVICE_LOG]\n");
    return 2;
  }
  QApplication application(argc, argv);
  apply_theme(application);
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);

  Shooter shooter(out, nullptr);
  auto dialogs = std::make_shared<CapturingDialogs>(shooter);
  const Config cfg = load_config(process_environment());
  LumitraApp app(cfg, dialogs);
  shooter.set_window(&app);
  // Fill the screen the script made for this size.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize size = screen->size();
    if (size.width() >= 1050 && size.height() >= 680) app.resize(size);
  }
  app.move(0, 0);
  app.show();
  settle();

  const auto pages = [&](const QString& state) {
    app.show_protect_page();
    shooter.shot(QStringLiteral("protect-") + state);
    app.show_twins_page();
    shooter.shot(QStringLiteral("twins-") + state);
    app.show_verify_page();
    shooter.shot(QStringLiteral("verify-") + state);
    app.show_monitor_page();
    shooter.shot(QStringLiteral("web-search-") + state);
    app.show_storage_page();
    shooter.shot(QStringLiteral("storage-") + state);
  };
  // A verification runs on its worker; the shot waits for its verdict.
  const auto verify_now = [&app] {
    app.verify().verify_selected_file();
    for (int i = 0; i < 12000 && app.verification_running(); ++i) {
      QApplication::processEvents();
      QThread::msleep(5);
    }
    settle();
  };
  pages(QStringLiteral("signed-out"));
  if (argc == 2) return 0;

  const QString email = QString::fromLocal8Bit(argv[2]);
  const QString password = QString::fromLocal8Bit(argv[3]);
  const std::string log = argv[4];
  const auto given = [](QString text) { return [text] { return text; }; };
  const auto token = [&log, email] {
    // The last token the service printed for the address.
    const std::string prefix = "Verification token for " + email.toStdString() + ": ";
    std::ifstream in(log);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    }
    return QString::fromStdString(found);
  };
  dialogs->prompt_answers = {given(email), given(password), token};
  dialogs->yes_no_answers = {true};
  app.account().signup_cloud_account();
  wait_for_work(app);
  dialogs->prompt_answers = {given(email), given(password)};
  app.account().connect_cloud_account();
  wait_for_work(app);
  if (!app.account().cloud_client) {
    std::fprintf(stderr, "signing in failed; see the last box\n");
    return 1;
  }

  // A few photos of different sizes and formats, protected through the page.
  const fs::path photos = fs::path(out.toStdString()) / "photos";
  fs::create_directories(photos);
  const std::vector<std::pair<std::string, std::uint64_t>> names = {
      {"harbour at dusk.jpg", 11}, {"family picnic.png", 23}, {"mountain-lake.jpg", 37}};
  std::optional<fs::path> first_twin;
  app.show_protect_page();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path source = photos / names[i].first;
    const RgbImage image = test::photo_like(1600 - 200 * static_cast<int>(i), 1000, names[i].second);
    test::write_bytes(source, source.extension() == ".png" ? encode_png(image)
                                                           : encode_jpeg(image, 92));
    dialogs->files = {path_text(source)};
    app.protect().select_image();
    wait_for_work(app);
    if (app.protect().password_entry) app.protect().password_entry->setText(QStringLiteral("screenshot signing key"));
    if (i == 0) shooter.shot(QStringLiteral("protect-ready"));
    app.protect().protect_image();
    if (i == 0) shooter.shot(QStringLiteral("protect-running"));
    wait_for_work(app);
  }
  shooter.shot(QStringLiteral("protect-done"));
  pages(QStringLiteral("signed-in"));

  // My Twins once its pictures are made: the newest selected for the preview, then a search.
  app.show_twins_page();
  if (TwinListView* list = app.twins().twin_list_view()) {
    list->viewport()->repaint();
    app.twins().thumbnails().wait_idle();
    settle();
    list->setCurrentIndex(list->model()->index(0, 0));
    app.twins().thumbnails().wait_idle();
    settle();
    shooter.shot(QStringLiteral("twins-preview"));
    app.twins().twin_search_entry->setText(QStringLiteral("LAKE"));
    emit app.twins().twin_search_entry->returnPressed();
    app.twins().thumbnails().wait_idle();
    settle();
    shooter.shot(QStringLiteral("twins-search"));
  }

  // Verify the newest Twin from its row, then a file deleted after it was chosen.
  app.show_twins_page();
  if (app.selected_twin_id) {
    const auto view = app.registry->get_asset(*app.selected_twin_id);
    if (view) {
      const fs::path twin = view->twin_path;
      app.verify().verify_asset_file(twin, *app.selected_twin_id);
      verify_now();
      shooter.shot(QStringLiteral("verify-twin"));
    }
  }
  // The first photo itself: not the Twin's bytes, so the whole image verdict.
  dialogs->files = {path_text(photos / names[0].first)};
  app.show_verify_page();
  app.verify().select_file();
  verify_now();
  shooter.shot(QStringLiteral("verify-source"));

  const fs::path gone = photos / "deleted after choosing.jpg";
  test::write_bytes(gone, encode_jpeg(test::photo_like(640, 480, 5), 90));
  dialogs->files = {path_text(gone)};
  app.show_verify_page();
  app.verify().select_file();
  fs::remove(gone);
  verify_now();
  shooter.shot(QStringLiteral("verify-deleted"));

  // The evidence beside the verdict: a tampered copy of the newest Twin, an untouched
  // re-encoding, the difference view, an unrelated photo, and the Twin file gone.
  if (app.selected_twin_id) {
    const auto view = app.registry->get_asset(*app.selected_twin_id);
    const fs::path twin_path = view ? fs::path(view->twin_path) : fs::path();
    const RgbImage twin = decode_image(twin_path);
    RgbImage edited = twin;
    const RgbImage other = test::photo_like(400, 400, 77);
    for (int r = 0; r < 120; ++r) {
      std::copy_n(other.row(60 + r) + 3 * 60, 3 * 120,
                  edited.row(twin.height / 3 + r) + 3 * (twin.width / 2));
    }
    const auto verify_shot = [&](const fs::path& file, const QString& name) {
      dialogs->files = {path_text(file)};
      app.show_verify_page();
      app.verify().select_file();
      verify_now();
      shooter.shot(name);
    };
    const fs::path tampered = photos / "tampered copy.jpg";
    test::write_bytes(tampered, encode_jpeg(edited, 90));
    // While it works: the page says so and offers Cancel.
    dialogs->files = {path_text(tampered)};
    app.show_verify_page();
    app.verify().select_file();
    app.verify().verify_selected_file();
    settle();
    shooter.shot(QStringLiteral("verify-running"));
    for (int i = 0; i < 12000 && app.verification_running(); ++i) {
      QApplication::processEvents();
      QThread::msleep(5);
    }
    verify_shot(tampered, QStringLiteral("verify-tampered"));
    // Further down the page: the pictures, then the record.
    if (app.verify().scroll && app.verify().evidence) {
      app.verify().scroll->ensureWidgetVisible(app.verify().evidence, 0, 0);
      shooter.shot(QStringLiteral("verify-tampered-pictures"));
      app.verify().scroll->verticalScrollBar()->setValue(app.verify().scroll->verticalScrollBar()->maximum());
      shooter.shot(QStringLiteral("verify-tampered-record"));
      app.verify().scroll->verticalScrollBar()->setValue(0);
      app.verify().scroll->ensureWidgetVisible(app.verify().evidence, 0, 0);
      app.verify().evidence->show_full_size(false);
      settle();
      shooter.shot(QStringLiteral("verify-tampered-full-size"));
      if (app.verify().evidence->viewer) app.verify().evidence->viewer->close();
    }
    if (app.verify().evidence) {
      app.verify().evidence->set_show_difference(true);
      shooter.shot(QStringLiteral("verify-tampered-difference"));
    }
    const fs::path copy = photos / "re-encoded copy.jpg";
    test::write_bytes(copy, encode_jpeg(twin, 90));
    verify_shot(copy, QStringLiteral("verify-reencoded"));
    const fs::path unrelated = photos / "unrelated photo.jpg";
    test::write_bytes(unrelated, encode_jpeg(test::photo_like(1280, 853, 99), 90));
    verify_shot(unrelated, QStringLiteral("verify-unrelated"));
    // The middle of the Twin, cut out: a part of the user's photo.
    RgbImage middle(twin.width * 6 / 10, twin.height * 6 / 10);
    for (int r = 0; r < middle.height; ++r) {
      std::copy_n(twin.row(twin.height / 5 + r) + 3 * (twin.width / 5), 3 * middle.width,
                  middle.row(r));
    }
    const fs::path crop = photos / "cropped copy.jpg";
    test::write_bytes(crop, encode_jpeg(middle, 90));
    verify_shot(crop, QStringLiteral("verify-crop"));
    const fs::path aside = twin_path.string() + ".aside";
    fs::rename(twin_path, aside);
    verify_shot(copy, QStringLiteral("verify-twin-missing"));
    fs::rename(aside, twin_path);

    // A video with no video Twin to compare with; then one protected, and a re-encoded copy.
    try {
      const fs::path clip = photos / "holiday clip.mp4";
      test::VideoRecipe recipe;
      recipe.width = 320;
      recipe.height = 240;
      recipe.frames = 24;
      recipe.encoder = test::h264();
      test::make_video(clip, recipe);
      verify_shot(clip, QStringLiteral("verify-no-candidate"));
      app.show_protect_page();
      dialogs->files = {path_text(clip)};
      app.protect().select_image();
      if (app.protect().password_entry) app.protect().password_entry->setText(QStringLiteral("screenshot signing key"));
      app.protect().protect_image();
      const fs::path copy_clip = photos / "holiday clip copy.webm";
      test::transcode_video(clip, copy_clip, test::vp9());
      verify_shot(copy_clip, QStringLiteral("verify-video"));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "no video screens: %s\n", e.what());
    }
  }

  // Web Search of the newest Twin. The service's leads name images.example.com, which here
  // resolves to a public address whose connections the fetch's test seam sends to a loopback
  // server: a copy of the Twin, an unrelated photo, and a slow missing image (so
  // the running search can be seen).
  test::ImageServer images;
  if (app.selected_twin_id) {
    if (const auto view = app.registry->get_asset(*app.selected_twin_id)) {
      images.serve("/copy.jpg", test::read_file(view->twin_path), "image/jpeg");
    }
  }
  const Bytes other = encode_jpeg(test::photo_like(900, 600, 99), 85);
  images.serve("/unrelated.jpg", std::string(other.begin(), other.end()), "image/jpeg");
  images.on("/gone.jpg", [](const test::ServedRequest&, test::LoopbackConnection& c) {
    c.sleep_ms(2500);
    c.write(test::http_answer(404, "gone", "text/plain"));
  });
  test::LoopbackFetchOptions fetch;
  fetch.names = {{"images.example.com", {"93.184.216.34"}}};
  fetch.port = images.port();
  test::LoopbackFetchScope fetch_scope(fetch);

  app.show_monitor_page();
  shooter.shot(QStringLiteral("web-search-ready"));
  dialogs->yes_no_answers = {true};
  app.web_search().search_selected_twin();
  settle();
  shooter.shot(QStringLiteral("web-search-running"));
  // Storage maintenance waits for the search.
  app.show_storage_page();
  app.storage().run_safe_cleanup();
  app.show_monitor_page();
  for (int i = 0; i < 600 && app.web_search().search_in_progress; ++i) {
    QApplication::processEvents();
    QThread::msleep(50);
  }
  shooter.shot(QStringLiteral("web-search-done"));

  // Storage & Recovery with a few aged cache and log files, then a backup and a cleanup.
  const fs::path data = cfg.base_dir;
  const auto aged = [](const fs::path& path, std::size_t bytes, int days) {
    fs::create_directories(path.parent_path());
    test::write_bytes(path, Bytes(bytes, 0x5A));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  aged(data / "candidates" / "preview-0193.jpg", 310000, 12);
  aged(data / "candidates" / "preview-0194.webp", 128000, 9);
  aged(data / "candidates" / "fresh-preview.jpg", 90000, 1);
  aged(data / "tmp" / "upload.part", 2400000, 20);
  aged(data / "logs" / "session-2024-05.log", 52000, 45);
  app.show_storage_page();
  shooter.shot(QStringLiteral("storage-candidates"));
  dialogs->yes_no_answers = {true};
  app.storage().run_database_optimization();
  shooter.shot(QStringLiteral("storage-backup"));
  dialogs->yes_no_answers = {true};
  app.storage().run_safe_cleanup();
  shooter.shot(QStringLiteral("storage-cleaned"));

  // A batch of a folder's photos (as a drop or "Select Folder" gives), one of them broken:
  // running, done; then a second batch cancelled after its first file.
  const fs::path shoot = photos / "weekend shoot";
  fs::create_directories(shoot);
  for (int i = 0; i < 8; ++i) {
    const fs::path source = shoot / ("IMG_20" + std::to_string(41 + i) + ".jpg");
    if (i == 5) {
      test::write_bytes(source, encode_jpeg(test::photo_like(64, 48, 3), 90));  // too small
    } else {
      test::write_bytes(source, encode_jpeg(test::photo_like(1800, 1200, 100 + i), 90));
    }
  }
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  app.show_protect_page();
  app.protect().set_sources({shoot});
  if (app.protect().password_entry) app.protect().password_entry->setText(QStringLiteral("screenshot signing key"));
  shooter.shot(QStringLiteral("batch-ready"));
  app.protect().protect_image();
  wait_until([&] { return app.protect().protect_batch && app.protect().protect_batch->finished() >= 3; });
  shooter.shot(QStringLiteral("batch-running"));
  wait_until([&] { return !app.batch_in_progress(); });
  shooter.shot(QStringLiteral("batch-done"));

  if (app.protect().password_entry) app.protect().password_entry->setText(QStringLiteral("screenshot signing key"));
  app.protect().protect_image();
  wait_until([&] { return app.protect().protect_batch && app.protect().protect_batch->finished() >= 1; });
  app.protect().cancel_batch();
  shooter.shot(QStringLiteral("batch-cancelling"));
  wait_until([&] { return !app.batch_in_progress(); });
  shooter.shot(QStringLiteral("batch-cancelled"));
  return 0;
}

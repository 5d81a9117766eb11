#include "gui/main.hpp"

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "config.hpp"
#include "core/media/library_log.hpp"
#include "gui/dialogs.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/theme.hpp"

namespace lumitra::gui {
namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The toolkit ends the process with an obscure message when it finds no display; this check
// says it plainly first. Platforms other than the desktop ones (offscreen, vnc, ...) need none.
bool display_available() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string_view name = platform != nullptr ? platform : "";
  if (name.empty()) return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
  if (name.starts_with("xcb")) return env_set("DISPLAY");
  if (name.starts_with("wayland")) return env_set("WAYLAND_DISPLAY");
  return true;
}

}  // namespace

int run(int argc, char** argv, const Config& cfg) {
  if (!display_available()) {
    std::cerr << "Lumitra needs a graphical display to open its window, and none is available "
                 "(DISPLAY and WAYLAND_DISPLAY are not set). Start it from a desktop session, "
                 "or run 'lumitra --diagnostics' for a report without a window.\n";
    return 1;
  }
  int app_argc = argc;  // must outlive the application object
  QApplication application(app_argc, argv);
  apply_theme(application);
  route_library_messages(program_log_path(cfg.base_dir));
  LumitraApp window(cfg, make_dialogs());
  window.show();
  return application.exec();
}

void show_startup_failure(const std::exception& error, int argc, char** argv) {
  int box_argc = argc;  // must outlive the application object
  std::unique_ptr<QApplication> application;
  if (QApplication::instance() == nullptr) {
    if (!display_available()) return;
    application = std::make_unique<QApplication>(box_argc, argv);
    apply_theme(*application);
  }
  make_dialogs()->error(nullptr, QStringLiteral("Lumitra startup failed"),
                        QStringLiteral("Cannot start Lumitra. Check access to your data "
                                       "directory. Existing data is retained.\n") +
                            QString::fromUtf8(error.what()));
}

}  // namespace lumitra::gui

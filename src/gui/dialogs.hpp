#pragma once
// Every modal box, one-line prompt and file dialog of the window, and every hand-over to the
// browser or file manager, goes through this interface, so that tests can script the answers. The real one uses the toolkit's standard dialogs.

#include <QString>
#include <memory>
#include <optional>
#include <vector>

class QUrl;
class QWidget;

namespace lumitra::gui {

struct FileFilter {
  QString name;
  QString patterns;  // space-separated, "*.jpg *.png"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  // True for "Yes".
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  // The typed text, or nothing when cancelled. `masked`: the input is shown as "*".
  virtual std::optional<QString> prompt(QWidget* parent, const QString& title,
                                        const QString& label, bool masked) = 0;
  // The chosen file, or nothing when cancelled.
  virtual std::optional<QString> open_file(QWidget* parent, const QString& title,
                                           const std::vector<FileFilter>& filters) = 0;
  // Several files at once: the chosen ones, or nothing when cancelled. By default the
  // one-file dialog.
  virtual std::optional<std::vector<QString>> open_files(QWidget* parent, const QString& title,
                                                         const std::vector<FileFilter>& filters) {
    std::optional<QString> one = open_file(parent, title, filters);
    if (!one) return std::nullopt;
    return std::vector<QString>{*one};
  }
  // A folder, or nothing when cancelled. By default none is offered.
  virtual std::optional<QString> open_directory(QWidget*, const QString&) { return std::nullopt; }
  // The path to save to, or nothing when cancelled; `suggested` is the offered file name. The
  // dialog itself asks before an existing file is replaced. Cancelled unless overridden.
  virtual std::optional<QString> save_file(QWidget* parent, const QString& title,
                                           const QString& suggested, const FileFilter& filter);
  // Hands a web address or a folder to the desktop (the browser, the file manager). False when
  // the desktop could not open it. By default the desktop's own handler.
  virtual bool open_url(QWidget* parent, const QUrl& url);
};

// Where a file dialog opens: `last_used` when it is still a folder, else the user's pictures
// folder when there is one, else the home folder.
QString dialog_start_folder(const QString& last_used);

// The toolkit's dialogs (message boxes, input dialog, file dialog). File dialogs open where
// dialog_start_folder() says, remembering the last folder used in this window.
std::unique_ptr<Dialogs> make_standard_dialogs();

// The dialogs of this process: the standard ones, except in a development build started with
// LUMITRA_DIALOG_TRANSCRIPT set to a file path, where each box, prompt and file dialog is
// appended to that file as one line and answered at once as if dismissed (OK, "No", cancelled).
// That lets a test start the real program and see its boxes without a person to close them.
std::unique_ptr<Dialogs> make_dialogs();

}  // namespace lumitra::gui

/*
 * Answers the window's requests for boxes, prompts and file choices in one of two ways: with modal
 * toolkit dialogs, or by appending the request to a transcript and returning at once.
 * make_dialogs() chooses between them when it is called. In the toolkit version the message boxes
 * share one helper, and the file and folder pickers share a remembered folder: an accepted choice
 * updates it, and the next picker starts there if it still exists.
 */
#include "gui/dialogs.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.hpp"

namespace lumitra::gui {
namespace {

// A modal box whose text is always shown as plain text: messages may carry what a server or
// a file name said, which must never be read as markup.
QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon,
                                     const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  // Qt's default, AutoText, would render a text that looks like HTML as rich text, so the format
  // is fixed before exec() shows the box.
  box.setTextFormat(Qt::PlainText);
  // A Twin ID or an error message can be selected and copied.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.setDefaultButton(default_button);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

class StandardDialogs final : public Dialogs {
 public:
  void information(QWidget* parent, const QString& title, const QString& text) override {
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
  }
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
  }
  void error(QWidget* parent, const QString& title, const QString& text) override {
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
  }
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    // Enter gives Yes, the default button. Escape or closing the box counts as No, so only a real
    // Yes returns true.
    return show_box(parent, QMessageBox::Question, title, text,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
  }
  std::optional<QString> prompt(QWidget* parent, const QString& title, const QString& label,
                                bool masked) override {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    // Wide enough that an e-mail address or a pasted token shows whole.
    if (auto* entry = dialog.findChild<QLineEdit*>()) entry->setMinimumWidth(400);
    // Only a cancel gives nullopt. Accepting an empty field returns an empty string, which the
    // caller has to tell apart.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
  }
  std::optional<QString> open_file(QWidget* parent, const QString& title,
                                   const std::vector<FileFilter>& filters) override {
    QString chosen =
        QFileDialog::getOpenFileName(parent, title, dialog_start_folder(last_folder_),
                                     filter_text(filters));
    // A cancelled dialog returns an empty string; leaving here keeps the remembered folder as it
    // was.
    if (chosen.isEmpty()) return std::nullopt;
    // The folder holding the file is kept, not the file: "/a/b/c.jpg" leaves "/a/b".
    last_folder_ = QFileInfo(chosen).absolutePath();
    return chosen;
  }
  std::optional<std::vector<QString>> open_files(QWidget* parent, const QString& title,
                                                 const std::vector<FileFilter>& filters) override {
    const QStringList chosen =
        QFileDialog::getOpenFileNames(parent, title, dialog_start_folder(last_folder_),
                                      filter_text(filters));
    if (chosen.isEmpty()) return std::nullopt;
    // The first file stands for the whole selection; front() needs the empty check above.
    last_folder_ = QFileInfo(chosen.front()).absolutePath();
    return std::vector<QString>(chosen.begin(), chosen.end());
  }
  std::optional<QString> open_directory(QWidget* parent, const QString& title) override {
    QString chosen =
        QFileDialog::getExistingDirectory(parent, title, dialog_start_folder(last_folder_));
    if (chosen.isEmpty()) return std::nullopt;
    // Here the chosen folder itself is remembered, not its parent, so the next picker opens inside
    // it.
    last_folder_ = chosen;
    return chosen;
  }

 private:
  // Empty until the first accepted choice, which sends the first picker to the pictures or home
  // folder.
  QString last_folder_;  // of the last file or folder chosen in this window
  static QString filter_text(const std::vector<FileFilter>& filters) {
    // Builds Qt's filter syntax, entries joined by ";;". For example, "Images" with "*.jpg *.png"
    // and "All" with "*.*" give "Images (*.jpg *.png);;All (*)" outside Windows. An empty list
    // gives an empty string.
    QStringList parts;
    for (const FileFilter& filter : filters) {
      QString patterns = filter.patterns;
#ifndef _WIN32
      // "*.*" means every file; here it would leave out names without a dot.
      if (patterns == QLatin1String("*.*")) patterns = QStringLiteral("*");
#endif
      parts << filter.name + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return parts.join(QStringLiteral(";;"));
  }
  std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& suggested,
                                   const FileFilter& filter) override {
    // An absolute suggestion is used unchanged, so it overrides the remembered folder. A bare name
    // is joined to the start folder: "twin.png" with "/a/b" remembered gives "/a/b/twin.png".
    const QString start = QFileInfo(suggested).isAbsolute()
                              ? suggested
                              : QDir(dialog_start_folder(last_folder_)).filePath(suggested);
    QString chosen = QFileDialog::getSaveFileName(
        parent, title, start, filter.name + QStringLiteral(" (") + filter.patterns + QLatin1Char(')'));
    if (chosen.isEmpty()) return std::nullopt;
    last_folder_ = QFileInfo(chosen).absolutePath();
    return chosen;
  }
};

// Writes each request as one line to a file and answers as a dismissed dialog would.
class TranscriptDialogs final : public Dialogs {
 public:
  // Only stores the path; the file is first opened when a request is written.
  explicit TranscriptDialogs(std::string path) : path_(std::move(path)) {}
  void information(QWidget*, const QString& title, const QString& text) override {
    write("information", title, text);
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    write("warning", title, text);
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    write("error", title, text);
  }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    write("question", title, text);
    return false;
  }
  std::optional<QString> prompt(QWidget*, const QString& title, const QString& label,
                                bool) override {
    write("prompt", title, label);
    return std::nullopt;
  }
  // Serves open_files() too: the inherited version calls this one, so a request for several files
  // leaves a single "file" line.
  std::optional<QString> open_file(QWidget*, const QString& title,
                                   const std::vector<FileFilter>&) override {
    write("file", title, QString());
    return std::nullopt;
  }
  std::optional<QString> save_file(QWidget*, const QString& title, const QString& suggested,
                                   const FileFilter&) override {
    write("save", title, suggested);
    return std::nullopt;
  }
  // Unlike the other requests this reports success, so the caller carries on as if the desktop had
  // opened the address, though nothing is launched.
  bool open_url(QWidget*, const QUrl& url) override {
    write("url", QString(), url.toString());
    return true;
  }

 private:
  // kind, title and text separated by tabs; line breaks of the text written as "\n".
  void write(const char* kind, const QString& title, const QString& text) {
    // The text is copied first because replace() edits in place. A warning titled "Sync" with the
    // text "a", line break, "b" becomes the fields warning, Sync and a\nb on one line.
    QString line = QString::fromLatin1(kind) + QLatin1Char('\t') + title + QLatin1Char('\t') +
                   QString(text).replace(QLatin1Char('\n'), QStringLiteral("\\n")) +
                   QLatin1Char('\n');
    // Append mode keeps earlier lines, and closing after each request puts the line in the file
    // before the caller continues. If the file cannot be opened the line is dropped and the answer
    // stays the same.
    if (std::FILE* file = std::fopen(path_.c_str(), "a")) {
      // Held in a variable so that the pointer stays valid during the write, and so that the
      // length counts UTF-8 bytes rather than QString characters.
      const QByteArray bytes = line.toUtf8();
      std::fwrite(bytes.data(), 1, static_cast<std::size_t>(bytes.size()), file);
      std::fclose(file);
    }
  }
  std::string path_;
};

}  // namespace

std::optional<QString> Dialogs::save_file(QWidget*, const QString&, const QString&,
                                          const FileFilter&) {
  return std::nullopt;
}

bool Dialogs::open_url(QWidget*, const QUrl& url) { return QDesktopServices::openUrl(url); }
QString dialog_start_folder(const QString& last_used) {
  // Checked on disk at every call, since the folder may have been deleted or unmounted after it
  // was remembered.
  if (!last_used.isEmpty() && QFileInfo(last_used).isDir()) return last_used;
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // Qt can return an empty path or name a folder that does not exist, so both are ruled out before
  // home is used.
  if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
  return QDir::homePath();
}

std::unique_ptr<Dialogs> make_standard_dialogs() { return std::make_unique<StandardDialogs>(); }

std::unique_ptr<Dialogs> make_dialogs() {
  // Decided at compile time: when FROZEN is true the variable is not even read and the standard
  // dialogs are always returned.
  if constexpr (!FROZEN) {
    const char* transcript = std::getenv("LUMITRA_DIALOG_TRANSCRIPT");
    // An empty value counts as unset. The path is copied into the object, so it does not depend on
    // the environment afterwards.
    if (transcript != nullptr && *transcript != '\0') {
      return std::make_unique<TranscriptDialogs>(transcript);
    }
  }
  return make_standard_dialogs();
}

}  // namespace lumitra::gui

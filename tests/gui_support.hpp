#pragma once
// What the window's tests share: dialogs that answer from a script and record what they showed,
// and helpers that find and press the window's widgets by their texts.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/account_controls.hpp"
#include "gui/dialogs.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/protect_page.hpp"
#include "gui/storage_page.hpp"
#include "gui/twins_page.hpp"
#include "gui/verify_page.hpp"
#include "gui/websearch_page.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {

// ---- Scripted dialogs ----------------------------------------------------------------------

struct Shown {
  std::string kind;  // information, warning, error, question, prompt, file
  std::string title;
  std::string text;
  bool masked = false;
  std::vector<FileFilter> filters;
};

class ScriptedDialogs : public Dialogs {
 public:
  std::vector<Shown> shown;
  std::deque<std::optional<QString>> prompt_answers;
  std::deque<bool> yes_no_answers;
  std::deque<std::optional<QString>> file_answers;
  std::deque<std::optional<QString>> save_answers;
  std::function<void(const Shown&)> on_box;  // runs while a box is "open"
  // Answers a prompt once the scripted answers are used up.
  std::function<std::optional<QString>(const Shown&)> prompt_hook;

  void information(QWidget*, const QString& title, const QString& text) override {
    box("information", title, text);
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    box("warning", title, text);
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    box("error", title, text);
  }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    box("question", title, text);
    if (yes_no_answers.empty()) {
      ADD_FAILURE() << "unscripted question " << title.toStdString();
      return false;
    }
    bool answer = yes_no_answers.front();
    yes_no_answers.pop_front();
    return answer;
  }
  std::optional<QString> prompt(QWidget*, const QString& title, const QString& label,
                                bool masked) override {
    shown.push_back({"prompt", title.toStdString(), label.toStdString(), masked, {}});
    if (prompt_answers.empty() && prompt_hook) return prompt_hook(shown.back());
    if (prompt_answers.empty()) {
      ADD_FAILURE() << "unscripted prompt " << label.toStdString();
      return std::nullopt;
    }
    auto answer = prompt_answers.front();
    prompt_answers.pop_front();
    return answer;
  }
  std::optional<QString> open_file(QWidget*, const QString& title,
                                   const std::vector<FileFilter>& filters) override {
    shown.push_back({"file", title.toStdString(), "", false, filters});
    if (file_answers.empty()) {
      ADD_FAILURE() << "unscripted file dialog " << title.toStdString();
      return std::nullopt;
    }
    auto answer = file_answers.front();
    file_answers.pop_front();
    return answer;
  }

  std::optional<QString> save_file(QWidget*, const QString& title, const QString& suggested,
                                   const FileFilter& filter) override {
    shown.push_back({"save", title.toStdString(), suggested.toStdString(), false, {filter}});
    if (save_answers.empty()) {
      ADD_FAILURE() << "unscripted save dialog " << title.toStdString();
      return std::nullopt;
    }
    auto answer = save_answers.front();
    save_answers.pop_front();
    return answer;
  }

  // Addresses and folders handed to the desktop, in order; nothing is launched.
  std::vector<std::string> opened;
  bool open_url(QWidget*, const QUrl& url) override {
    opened.push_back(url.toString().toStdString());
    return true;
  }

  // The boxes only (no prompts or file dialogs), as "kind|title|text".
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const Shown& s : shown) {
      if (s.kind != "prompt" && s.kind != "file" && s.kind != "save") out.push_back(s.kind + "|" + s.title + "|" + s.text);
    }
    return out;
  }

 private:
  void box(const char* kind, const QString& title, const QString& text) {
    shown.push_back({kind, title.toStdString(), text.toStdString(), false, {}});
    if (on_box) on_box(shown.back());
  }
};

// ---- Widget helpers ------------------------------------------------------------------------

inline QPushButton* find_button(QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (shown_text(b) == text) return b;
  }
  return nullptr;
}

// Lets the work the window's workers are doing (a protection, a sign-in, a file's preview)
// finish and its outcome arrive, as a person waits for it.
inline void settle(LumitraApp& app) {
  QDeadlineTimer deadline(60000);
  while ((app.single_protection_in_progress() || app.account().busy() ||
          (app.protect().preview_task && app.protect().preview_task->running())) &&
         !deadline.hasExpired()) {
    QTest::qWait(2);
  }
  EXPECT_FALSE(deadline.hasExpired()) << "the window's work did not end";
}

// Presses the button and waits for what it started, as a person does.
inline void click(QWidget* root, const QString& text) {
  QPushButton* b = find_button(root, text);
  ASSERT_NE(b, nullptr) << text.toStdString();
  auto* app = qobject_cast<LumitraApp*>(root->window());
  const bool already_running = app && app->account().cloud_action_running();
  b->click();
  // A cloud action the click started runs on a worker: wait for its box, as a person would.
  if (app && !already_running && app->account().cloud_action_running()) {
    ASSERT_TRUE(QTest::qWaitFor([app] { return !app->account().cloud_action_running(); }, 120000));
  }
  if (app) settle(*app);
}

inline std::vector<std::string> label_texts(QWidget* root) {
  std::vector<std::string> out;
  for (QLabel* l : root->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
  return out;
}

inline QLabel* find_label(QWidget* root, const std::string& text) {
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->text().toStdString() == text) return l;
  }
  return nullptr;
}

inline bool has_label(QWidget* root, const std::string& text) {
  for (const auto& t : label_texts(root)) {
    if (t == text) return true;
  }
  return false;
}

inline std::string colour_of(QLabel* label) {
  return label->palette().color(QPalette::WindowText).name(QColor::HexRgb).toUpper().toStdString();
}

// The sidebar's items from the top: a button's text, a label's text, or "<stretch>"; hidden
// items are left out.
inline std::vector<std::string> sidebar_items(QFrame* sidebar) {
  std::vector<std::string> out;
  QLayout* column = sidebar->layout();
  for (int i = 0; i < column->count(); ++i) {
    QLayoutItem* item = column->itemAt(i);
    if (item->spacerItem() != nullptr) {
      out.push_back("<stretch>");
      continue;
    }
    QWidget* holder = item->widget();
    if (holder == nullptr || holder->isHidden()) continue;
    if (auto* b = holder->findChild<QPushButton*>()) {
      out.push_back(shown_text(b).toStdString());
    } else if (auto* l = holder->findChild<QLabel*>()) {
      out.push_back(l->text().toStdString());
    }
  }
  return out;
}

// The account controls as a person sees them: status text and colour, summary, the connect
// button's text, whether "Sign Out" works and whether "Create Account" is there.
inline std::vector<std::string> account_state(const LumitraApp& app) {
  return {app.account().status_label->text().toStdString(), colour_of(app.account().status_label),
          app.account().summary_label->text().toStdString(),
          shown_text(app.account().connect_button).toStdString(),
          app.account().sign_out_button->isEnabled() ? "sign-out enabled" : "sign-out disabled",
          app.account().create_account_button->parentWidget()->isHidden() ? "create hidden"
                                                                : "create shown"};
}

inline const std::vector<std::string> kSignedOutState = {
    "\u25CF Not signed in", "#AEB6C2", "", "Connect Account", "sign-out disabled",
    "create shown"};

// Lets nested layouts finish: each level's request is posted while the level below is handled.
inline void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Waits, the window painting and taking events, until the verification the Verify page waits
// for has ended and its verdict (or error box) is shown.
inline void wait_for_verification(LumitraApp& app) {
  for (int i = 0; i < 60000 && app.verification_running(); ++i) {
    QApplication::processEvents();
    QThread::msleep(1);
  }
  EXPECT_FALSE(app.verification_running()) << "the verification did not end";
  settle();
}

// The main of every window test: GoogleTest inside a themed application, offscreen unless the
// caller chose a platform.
inline int run_window_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  apply_theme(application);
  return RUN_ALL_TESTS();
}

}  // namespace lumitra::gui

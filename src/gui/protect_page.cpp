// The Protect page: choose a file, enter the signing-key password, make and register a Twin.

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/cloud.hpp"
#include "core/registry.hpp"
#include "core/text.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/protect_batch.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {

void LumitraApp::show_protect_page() {
  current_page = "protect";
  _clear_content();
  QVBoxLayout* column = _page_column(35, 30);

  pack(column, make_label(QStringLiteral("Protect Image or Video"), 30, true), {});
  QLabel* intro = make_label(QStringLiteral("Create a signed image or video Twin locally. The "
                                            "original stays in its current folder."),
                             14);
  intro->setWordWrap(true);
  pack(column, intro, Pad::y(5, 30), Place::FillX);

  // A file chosen on an earlier visit is still the one "SELECT & PROTECT" uses: show it.
  protect_file_label = new ElidingLabel(
      !protect_batch_sources.empty() ? batch_selection_text(protect_batch_sources)
      : protect_source               ? path_text(*protect_source)
                                     : QStringLiteral("No media selected"));
  pack(column, protect_file_label, Pad::y(10, 10), Place::FillX);

  // Several files, or a folder, make a batch; files can also be dropped on the page.
  auto* select_row = new QWidget;
  auto* select_layout = new QHBoxLayout(select_row);
  select_layout->setContentsMargins(0, 0, 0, 0);
  select_layout->setSpacing(20);
  QPushButton* select = make_button(QStringLiteral("Select Image / Video"));
  select->setFixedSize(180, 42);
  select_layout->addWidget(select);
  connect(select, &QPushButton::clicked, this, &LumitraApp::select_protect_image);
  QPushButton* folder = make_button(QStringLiteral("Select Folder"));
  folder->setFixedSize(150, 42);
  select_layout->addWidget(folder);
  connect(folder, &QPushButton::clicked, this, &LumitraApp::select_protect_folder);
  pack(column, select_row, Pad::all(10));

  pack(column, make_label(QStringLiteral("Signing-key password")), Pad::y(25, 5));
  password_entry = new QLineEdit;
  password_entry->setEchoMode(QLineEdit::Password);
  password_entry->setFixedSize(420, 40);
  pack(column, password_entry, {});

  protect_status = new ElidingLabel;
  protect_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  pack(column, protect_status, Pad::all(20), Place::FillX);

  QPushButton* protect = make_button(QStringLiteral("SELECT & PROTECT"));
  protect->setFixedSize(240, 48);
  pack(column, protect, Pad::all(10));
  connect(protect, &QPushButton::clicked, this, &LumitraApp::protect_image);
  // Enter in the password field starts the protection, as the button does.
  connect(password_entry, &QLineEdit::returnPressed, this, &LumitraApp::protect_image);

  if (protect_batch) {
    _build_batch_panel(column);
  } else {
    column->addStretch(1);
  }
  _refresh_account_status();
}

void LumitraApp::select_protect_image() {
  const auto chosen =
      dialogs().open_files(this, QStringLiteral("Select an image or video"), media_filters());
  if (!chosen || chosen->empty()) return;
  if (chosen->size() == 1) {
    protect_batch_sources.clear();
    protect_source = to_path(chosen->front());
    if (protect_file_label) protect_file_label->setText(chosen->front());
    return;
  }
  std::vector<std::filesystem::path> paths;
  for (const QString& path : *chosen) paths.push_back(to_path(path));
  _set_protect_sources(paths);
}

void LumitraApp::protect_image() {
  if (batch_in_progress()) {
    dialogs().warning(this, QStringLiteral("Protection in Progress"),
                      QStringLiteral("A batch is being protected. Wait for it to finish or "
                                     "cancel it."));
    return;
  }
  // A sync would register this Twin behind its back between its manifest and its registration.
  if (_cloud_action_busy(QStringLiteral("Protection Deferred"))) return;
  if (!protect_source && protect_batch_sources.empty()) {
    dialogs().warning(this, QStringLiteral("Select Image"),
                      QStringLiteral("Please select an image first."));
    return;
  }
  // The password is always used without surrounding blanks.
  std::string password =
      strip_whitespace(password_entry ? password_entry->text().toStdString() : std::string());
  if (password.empty()) {
    dialogs().warning(this, QStringLiteral("Password Required"),
                      QStringLiteral("Please enter your signing-key password."));
    return;
  }
  if (!protect_batch_sources.empty()) {
    try {
      _start_protect_batch(password);
    } catch (...) {
      dialogs().error(this, QStringLiteral("Protection Failed"),
                      error_message(std::current_exception()));
    }
    return;
  }
  try {
    std::shared_ptr<CloudClient> client = _require_cloud();
    ProtectedTwin twin;
    {
      BusyCursor busy;
      twin = backend_.protect(*registry, *protect_source, password, client.get());
    }
    selected_twin_id = twin.twin_id;
    if (protect_status) {
      protect_status->setText(QStringLiteral("Twin created successfully.\n\nTwin ID: ") +
                              QString::fromStdString(twin.twin_id) + QStringLiteral("\nTwin: ") +
                              path_text(twin.twin_path) + QStringLiteral("\nManifest: ") +
                              path_text(twin.manifest_path));
    }
    _populate_twin_list();
    _refresh_account_status();
    dialogs().information(this, QStringLiteral("Protection Complete"),
                          QStringLiteral("Lumitra Twin registered:\n\n") +
                              QString::fromStdString(twin.twin_id));
  } catch (...) {
    dialogs().error(this, QStringLiteral("Protection Failed"),
                    error_message(std::current_exception()));
  }
}

}  // namespace lumitra::gui

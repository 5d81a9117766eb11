/*
 * Builds the Protect page and runs the protection of one file on a worker, or hands several files
 * to a batch. A non-empty protect_batch_sources outranks protect_source wherever the two are
 * weighed. The button and the Enter key both lead to protect_image, which makes its checks and
 * then starts the batch or a single protection. The worker lambdas hold copies and use no member
 * of the page; the result lambdas first check that the window is still open and then update the
 * widgets. Widgets are made anew by each show, so code that runs later tests their pointers.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/cloud.hpp"
#include "core/evidence/video.hpp"
#include "core/foundation/text.hpp"
#include "core/registry/registry.hpp"
#include "gui/protect_page.hpp"

#include "gui/account_controls.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/protect_batch.hpp"
#include "gui/protect_check.hpp"
#include "gui/verify_page.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace fs = std::filesystem;

namespace {

// Side of the square preview label in pixels, and also the box the thumbnail is fitted into, so
// the picture fills the label without being cut.
constexpr int kPreviewBox = 96;

// What the worker of one protection hands back: the Twin, or an earlier Twin of the same
// content that the user is asked about first.
struct SingleProtection {
  // On a normal return one of the two is set: earlier when the search found a Twin, otherwise
  // twin. The result lambda relies on this and dereferences twin once earlier is ruled out.
  std::optional<ProtectedTwin> twin;
  std::optional<EarlierProtection> earlier;
};

const QString kSingleBusyText =
    QStringLiteral("A file is being protected. Wait for it to finish.");

}  // namespace

ProtectPage::ProtectPage(LumitraApp& app) : Page(app) {}

// The window's close finishes the workers before the registry closes; this covers a window
// destroyed without closing.
ProtectPage::~ProtectPage() { finish_before_close(); }

bool ProtectPage::single_protection_in_progress() const {
  // The task object is made by the first protection and then reused, so its existence alone does
  // not mean that one is running.
  return protect_task && protect_task->running();
}

// Builds new widgets, then restores what outlives a visit: the chosen file, the batch's panel and
// the busy row of a protection still running. The status line starts empty, so the result of an
// earlier visit is not shown again.
void ProtectPage::show() {
  app_.current_page = PageId::Protect;
  app_._clear_content();
  QVBoxLayout* column = app_._page_column(35, 30);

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
  pack(column, protect_file_label, Pad::y(10, 4), Place::FillX);

  // The chosen file as a small picture with its size and dimensions.
  auto* preview_row = new QWidget;
  preview_row->setObjectName(QStringLiteral("protect_preview_row"));
  auto* preview_layout = new QHBoxLayout(preview_row);
  preview_layout->setContentsMargins(0, 0, 0, 0);
  preview_layout->setSpacing(14);
  protect_preview = new QLabel;
  protect_preview->setObjectName(QStringLiteral("protect_preview"));
  protect_preview->setFixedSize(kPreviewBox, kPreviewBox);
  protect_preview->setAlignment(Qt::AlignCenter);
  preview_layout->addWidget(protect_preview);
  protect_details = make_label(QString(), 13);
  protect_details->setObjectName(QStringLiteral("protect_details"));
  protect_details->setForegroundRole(QPalette::PlaceholderText);
  preview_layout->addWidget(protect_details, 1);
  // load_preview finds this holder again as the grandparent of the preview label. The nesting of
  // label, row and holder must therefore stay as it is built here.
  QWidget* preview_holder = pack(column, preview_row, Pad::y(2, 2), Place::FillX);
  preview_holder->setVisible(protect_source.has_value() && protect_batch_sources.empty());

  // Several files, or a folder, make a batch; files can also be dropped on the page.
  auto* select_row = new QWidget;
  auto* select_layout = new QHBoxLayout(select_row);
  select_layout->setContentsMargins(0, 0, 0, 0);
  select_layout->setSpacing(20);
  QPushButton* select = make_button(QStringLiteral("Select Image / Video"));
  select->setFixedSize(180, 42);
  select_layout->addWidget(select);
  connect(select, &QPushButton::clicked, this, &ProtectPage::select_image);
  QPushButton* folder = make_button(QStringLiteral("Select Folder"));
  folder->setFixedSize(150, 42);
  select_layout->addWidget(folder);
  connect(folder, &QPushButton::clicked, this, &ProtectPage::select_folder);
  pack(column, select_row, Pad::all(10));

  pack(column, make_label(QStringLiteral("Signing-key password")), Pad::y(25, 5));
  password_entry = new QLineEdit;
  password_entry->setEchoMode(QLineEdit::Password);
  password_entry->setFixedSize(420, 40);
  pack(column, password_entry, {});
  // Before the first protection there is no key yet: this password makes it.
  std::error_code ec;
  // With an error_code the check returns false when it fails, so the note is shown then too, and
  // no exception leaves the page half built.
  if (!fs::exists(app_.registry->configuration().keys_path, ec)) {
    QLabel* first_key = make_label(
        QStringLiteral("Your first protection creates your signing key, locked with this "
                       "password. The password cannot be recovered or reset: keep it safe, "
                       "you need it for every protection."),
        13);
    // The result lambda of a protection looks the note up by this name to hide it.
    first_key->setObjectName(QStringLiteral("first_key_note"));
    first_key->setWordWrap(true);
    first_key->setMaximumWidth(640);
    first_key->setForegroundRole(QPalette::PlaceholderText);
    pack(column, first_key, Pad::y(6, 0), Place::FillX);
  }

  protect_status = new ElidingLabel;
  protect_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  pack(column, protect_status, Pad::all(20), Place::FillX);

  // After a success: where the new Twin can be seen, and the next thing people do with it.
  auto* next_row = new QWidget;
  next_row->setObjectName(QStringLiteral("protect_next_steps"));
  auto* next_layout = new QHBoxLayout(next_row);
  next_layout->setContentsMargins(0, 0, 0, 0);
  next_layout->setSpacing(12);
  QPushButton* show_twins = make_button(QStringLiteral("Show in My Twins"));
  show_twins->setFixedHeight(34);
  connect(show_twins, &QPushButton::clicked, this, &ProtectPage::show_protected_in_twins);
  next_layout->addWidget(show_twins);
  QPushButton* verify_copy = make_button(QStringLiteral("Verify a copy"));
  verify_copy->setFixedHeight(34);
  connect(verify_copy, &QPushButton::clicked, this, &ProtectPage::verify_a_copy);
  next_layout->addWidget(verify_copy);
  next_layout->addStretch(1);
  protect_next_steps = pack(column, next_row, {20, 20, 0, 8}, Place::FillX);
  protect_next_steps->hide();

  // While one file is protected.
  auto* busy_row = new QWidget;
  busy_row->setObjectName(QStringLiteral("protect_busy"));
  auto* busy_layout = new QHBoxLayout(busy_row);
  busy_layout->setContentsMargins(0, 0, 0, 0);
  busy_layout->setSpacing(12);
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);  // no steps to count: a moving bar
  bar->setFixedSize(200, 14);
  bar->setTextVisible(false);
  busy_layout->addWidget(bar);
  auto* busy_text = make_label(QString(), 13);
  // show_busy finds the label by this name, as no member points to it.
  busy_text->setObjectName(QStringLiteral("protect_busy_text"));
  busy_layout->addWidget(busy_text, 1);
  protect_busy = pack(column, busy_row, {20, 20, 0, 8}, Place::FillX);

  protect_button = make_button(QStringLiteral("SELECT & PROTECT"));
  protect_button->setFixedSize(240, 48);
  pack(column, protect_button, Pad::all(10));
  connect(protect_button, &QPushButton::clicked, this, &ProtectPage::protect_image);
  // Enter in the password field starts the protection, as the button does.
  connect(password_entry, &QLineEdit::returnPressed, this, &ProtectPage::protect_image);

  auto* result_area = new QWidget;
  result_area->setObjectName(QStringLiteral("protect_result_area"));
  auto* result_column = new QVBoxLayout(result_area);
  result_column->setContentsMargins(0, 0, 0, 0);
  result_column->setSpacing(0);
  protect_result_area = result_area;
  column->addWidget(result_area, 1);
  if (protect_batch) {
    build_batch_panel(result_column);
  } else {
    // Fills the area while there is no panel. clear_result adds the same stretch when it has
    // emptied the layout.
    result_column->addStretch(1);
  }
  // A protection started on an earlier visit may still be running, and the new button and busy row
  // do not show that until they are set here.
  show_busy();
  if (protect_source && protect_batch_sources.empty()) load_preview();
  app_.account().refresh_status();
}

// Derives the busy row, its text and the button from the task's state alone, so it can be called
// at any moment. It has to follow each change of that state: after a start, when an outcome
// arrives, and after the page is rebuilt.
void ProtectPage::show_busy() {
  if (!protect_busy) return;
  const bool busy = single_protection_in_progress();
  protect_busy->setVisible(busy);
  if (protect_button) protect_button->setEnabled(!busy);
  if (auto* text = protect_busy->findChild<QLabel*>(QStringLiteral("protect_busy_text"))) {
    text->setText(busy && protect_task->property("source").isValid()
                      ? QStringLiteral("Protecting ") +
                            protect_task->property("source").toString() +
                            QStringLiteral("\u2026 The window stays usable meanwhile.")
                      : QString());
  }
}

void ProtectPage::clear_result() {
  if (protect_status) protect_status->clear();
  if (protect_next_steps) protect_next_steps->hide();
  // A finished batch's panel would read as if the new choice were done already.
  if (protect_batch && !protect_batch->running()) {
    // A batch still running is left alone together with its panel; only a finished one is dropped.
    protect_batch.reset();
    if (batch_panel) {
      QWidget* holder = batch_panel->parentWidget();
      // Deleting the holder destroys the panel inside it, which nulls batch_panel, and takes the
      // holder's item out of its layout. That is how the count below can reach zero.
      delete holder;
    }
    if (protect_result_area) {
      auto* area = qobject_cast<QVBoxLayout*>(protect_result_area->layout());
      if (area != nullptr && area->count() == 0) area->addStretch(1);
    }
  }
}

// Keeps to one read at a time. If B and then C are chosen while A is being read, each choice only
// sets preview_again_; when A's answer comes it is dropped and a single read starts for C, so B is
// never read.
void ProtectPage::load_preview() {
  if (!protect_preview || !protect_details) return;
  QWidget* holder = protect_preview->parentWidget() ? protect_preview->parentWidget()->parentWidget()
                                                    : nullptr;
  if (!protect_source || !protect_batch_sources.empty()) {
    if (holder != nullptr) holder->hide();
    return;
  }
  if (holder != nullptr) holder->show();
  // The old picture goes before the read begins, so that it does not stand beside the new file's
  // name meanwhile.
  protect_preview->clear();
  protect_details->setText(QStringLiteral("Reading the file\u2026"));
  if (!preview_task) preview_task = new WindowTask(this);
  if (preview_task->running()) {
    preview_again_ = true;  // the answer on its way is for the previous choice
    return;
  }
  // The lambdas need their own copy, because protect_source can change while the file is being
  // read.
  const fs::path source = *protect_source;
  preview_task->start<SourcePreview>(
      this, [source] { return read_source_preview(source, kPreviewBox); },
      [this, source](TaskOutcome<SourcePreview> outcome) {
        if (app_.closed()) return;
        // The comparison also catches a source that changed or was cleared without a call to
        // load_preview. The flag is reset before the new call, which would otherwise throw away
        // the next answer as well.
        if (preview_again_ || protect_source != source) {
          preview_again_ = false;
          load_preview();
          return;
        }
        // The page was left during the read. Nothing is lost, since show reads the file again.
        if (!protect_preview || !protect_details) return;
        if (!outcome.value) {
          protect_details->setText(QStringLiteral("The file cannot be read."));
          return;
        }
        const SourcePreview& preview = *outcome.value;
        if (!preview.thumbnail.isNull()) {
          protect_preview->setPixmap(QPixmap::fromImage(preview.thumbnail));
        } else {
          // Without a thumbnail a video gets a play sign and any other file a dash. The path
          // decides which, not the content.
          protect_preview->setText(is_video_path(source) ? QStringLiteral("\u25B6")
                                                         : QStringLiteral("\u2014"));
        }
        protect_details->setText(preview_details(source, preview));
      });
}

// A cancelled or empty dialog leaves the earlier choice and its result untouched. One file is
// taken over here; several go through set_sources.
void ProtectPage::select_image() {
  const auto chosen =
      app_.dialogs().open_files(&app_, QStringLiteral("Select an image or video"), media_filters());
  if (!chosen || chosen->empty()) return;
  if (chosen->size() == 1) {
    // The list has to be emptied, or protect_image would start the old batch instead of this file.
    protect_batch_sources.clear();
    protect_source = to_path(chosen->front());
    if (protect_file_label) protect_file_label->setText(chosen->front());
    clear_result();
    load_preview();
    return;
  }
  std::vector<std::filesystem::path> paths;
  for (const QString& path : *chosen) paths.push_back(to_path(path));
  set_sources(paths);
}

// The checks for work in progress come before those of the user's input, and nothing is started
// until all have passed. An exception from start_batch or require_cloud ends in a dialog, because
// Qt does not support exceptions that leave a slot.
void ProtectPage::protect_image() {
  if (batch_in_progress()) {
    app_.dialogs().warning(&app_, QStringLiteral("Protection in Progress"),
                      QStringLiteral("A batch is being protected. Wait for it to finish or "
                                     "cancel it."));
    return;
  }
  // Needed although the button is disabled meanwhile: Enter in the password field still leads
  // here.
  if (single_protection_in_progress()) {
    app_.dialogs().warning(&app_, QStringLiteral("Protection in Progress"), kSingleBusyText);
    return;
  }
  // A sync would register this Twin behind its back between its manifest and its registration.
  if (app_._cloud_action_busy(QStringLiteral("Protection Deferred"))) return;
  if (!protect_source && protect_batch_sources.empty()) {
    app_.dialogs().warning(&app_, QStringLiteral("Select Image"),
                      QStringLiteral("Please select an image first."));
    return;
  }
  // The password is always used without surrounding blanks.
  std::string password =
      strip_whitespace(password_entry ? password_entry->text().toStdString() : std::string());
  if (password.empty()) {
    app_.dialogs().warning(&app_, QStringLiteral("Password Required"),
                      QStringLiteral("Please enter your signing-key password."));
    return;
  }
  if (!protect_batch_sources.empty()) {
    try {
      start_batch(password);
    } catch (...) {
      app_.dialogs().error(&app_, QStringLiteral("Protection Failed"),
                      app_.error_message(std::current_exception()));
    }
    return;
  }
  std::shared_ptr<CloudClient> client;
  try {
    client = app_.account().require_cloud();
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Protection Failed"),
                    app_.error_message(std::current_exception()));
    return;
  }
  // Passing false makes the worker look for an earlier Twin of the same content first.
  start_single_protection(std::move(client), std::move(password), false);
}

// Needs protect_source to be set. The first run searches for an earlier Twin and stops if it finds
// one; after the user's yes a second run with confirmed true skips the search, so the question is
// not asked twice.
void ProtectPage::start_single_protection(std::shared_ptr<CloudClient> client,
                                          std::string password, bool confirmed) {
  if (!protect_task) protect_task = new WindowTask(this);
  const fs::path source = *protect_source;
  if (protect_status) protect_status->clear();
  if (protect_next_steps) protect_next_steps->hide();
  // The worker holds its own references: signing out or leaving the page takes nothing away.
  std::shared_ptr<Registry> shared_registry = app_.registry;
  // Copied here so that the worker does not reach through app_ from its own thread.
  auto protect = app_.backend().protect;
  // Set before the start, because show_busy reads the name from the task.
  protect_task->setProperty("source", path_text(source.filename()));
  protect_task->start<SingleProtection>(
      this,
      [shared_registry, client, password, source, confirmed, protect]() {
        SingleProtection result;
        if (!confirmed) {
          // The search may hash the whole file, which for a long video takes time, so it runs on
          // the worker as well.
          result.earlier = find_earlier_protection(*shared_registry, source);
          if (result.earlier) return result;
        }
        // The call gets a plain pointer; the shared_ptr captured by the lambda keeps the client
        // alive until it returns.
        result.twin = protect(*shared_registry, source, password, client.get());
        return result;
      },
      [this, client, password, source](TaskOutcome<SingleProtection> outcome) mutable {
        if (app_.closed()) return;
        show_busy();
        // Tested first, since outcome.value is dereferenced below without a check of its own.
        if (outcome.error) {
          app_.dialogs().error(&app_, QStringLiteral("Protection Failed"), app_.error_message(outcome.error));
          return;
        }
        if (outcome.value->earlier) {
          const EarlierProtection& earlier = *outcome.value->earlier;
          const bool again = app_.dialogs().ask_yes_no(
              &app_, QStringLiteral("Already Protected"),
              QStringLiteral("This file is already protected as %1 on %2 \u2014 protect again?")
                  .arg(QString::fromStdString(earlier.twin_id),
                       protection_date(earlier.created_utc)));
          // Things may have changed while the question was open, so the window and the other
          // protections are checked again. The moves are possible because the lambda is mutable.
          if (again && !app_.closed() && !app_.protection_in_progress()) {
            start_single_protection(std::move(client), std::move(password), true);
          }
          return;
        }
        const ProtectedTwin& twin = *outcome.value->twin;
        // Set before the list is filled again below, and also when the user has moved to another
        // page in the meantime.
        app_.selected_twin_id = twin.twin_id;
        if (protect_status) {
          protect_status->setText(QStringLiteral("Twin created successfully.\n\nTwin ID: ") +
                                  QString::fromStdString(twin.twin_id) + QStringLiteral("\nTwin: ") +
                                  path_text(twin.twin_path) + QStringLiteral("\nManifest: ") +
                                  path_text(twin.manifest_path));
        }
        if (protect_next_steps && app_.current_page == PageId::Protect) protect_next_steps->show();
        // The key exists now: the note about making it no longer applies.
        if (app_.content()) {
          // Hides the note's parent, the holder that pack put around it. The lookup finds nothing
          // if the page has been left or no note was needed.
          if (auto* note = app_.content()->findChild<QLabel*>(QStringLiteral("first_key_note"))) {
            note->parentWidget()->hide();
          }
        }
        app_._populate_twin_list();
        app_.account().refresh_status();
        // Comes last, so that the page and the Twin list are already up to date behind the
        // message.
        app_.dialogs().information(&app_, QStringLiteral("Protection Complete"),
                              QStringLiteral("Lumitra Twin registered:\n\n") +
                                  QString::fromStdString(twin.twin_id));
      });
  // Follows the start, as the busy row appears only once the task reports that it is running.
  show_busy();
}

void ProtectPage::show_protected_in_twins() { app_.show_twins_page(); }

void ProtectPage::verify_a_copy() {
  app_.show_verify_page();
  app_.verify().select_file();
}

}  // namespace lumitra::gui

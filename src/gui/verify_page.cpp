// The Verify page: choose any file and check it against the registered Twins. The verification
// runs on a worker (task_) while the page shows that it works; the verdict then appears in
// plain words, with the evidence pictures under it and the verdict record as the detail.

#include <QEvent>
#include <QResizeEvent>
#include <QTextBlock>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>

#include "client/cloud.hpp"
#include "core/foundation/errors.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "core/verification/evidence_bundle.hpp"
#include "gui/account_controls.hpp"
#include "gui/evidence_view.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/verify_page.hpp"
#include "gui/theme.hpp"
#include "gui/verdict_card.hpp"
#include "gui/verify_task.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

// Calls `on_resize` whenever the watched widget changes size.
class ResizeWatch : public QObject {
 public:
  ResizeWatch(QWidget* watched, std::function<void()> on_resize)
      : QObject(watched), on_resize_(std::move(on_resize)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) on_resize_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> on_resize_;
};

// The record box as tall as its text, so that the page scrolls as one document and the record
// never needs a scroll bar of its own.
class RecordBox : public QPlainTextEdit {
 public:
  RecordBox() {
    connect(this, &QPlainTextEdit::textChanged, this, [this] { fit(); });
    // What the estimate missed, the laid-out text shows as a scroll range: grow by it.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
      if (max > 0) setFixedHeight(height() + max * fontMetrics().lineSpacing());
    });
    fit();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) fit();  // the wrapping changed
  }

 private:
  // Counted from the text itself (the layout measures only the lines it has laid out): each
  // line of the record takes as many rows as the box's width wraps it into, with a row spare.
  void fit() {
    const QFontMetrics metrics(font());
    const int room = std::max(1, viewport()->width() - 2 * static_cast<int>(document()->documentMargin()) - 4);
    int rows = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      const int advance = metrics.horizontalAdvance(block.text());
      const int wrapped = std::max(1, (advance + room - 1) / room);
      rows += wrapped > 1 ? wrapped + 1 : wrapped;  // word wrapping leaves ends of rows unused
    }
    const int shown = std::max(6, rows + 1);
    const int height = shown * metrics.lineSpacing() + 2 * frameWidth() +
                       2 * static_cast<int>(document()->documentMargin()) + 4;
    if (height != this->height()) setFixedHeight(height);
  }
};

// The card and the pictures with their holders, so that no verdict leaves no gap.
void show_card(VerdictCard* card, const VerifyEvidence* evidence) {
  if (card == nullptr) return;
  card->show_verdict(evidence);
  if (QWidget* holder = card->parentWidget()) holder->setVisible(evidence != nullptr);
}
void show_pictures(EvidenceView* view, const VerifyEvidence* evidence) {
  if (view == nullptr) return;
  view->show_evidence(evidence);
  if (QWidget* holder = view->parentWidget()) holder->setVisible(evidence != nullptr);
}

QString stage_text(const VerifyTask& task) {
  const QString name = path_text(task.file().filename());
  return task.stage() == VerifyTask::Stage::Verifying
             ? QStringLiteral("Checking %1 against your Twins\u2026").arg(name)
             : QStringLiteral("Comparing %1 with the Twin\u2026").arg(name);
}

}  // namespace

VerifyPage::VerifyPage(LumitraApp& app) : Page(app) {}

// Verifications still running are finished first (the window's close does that before the
// registry closes; this covers a window destroyed without closing).
VerifyPage::~VerifyPage() { finish_before_close(); }

bool VerifyPage::verification_running() const { return task_ && task_->running(); }

bool VerifyPage::verification_in_progress() const {
  if (verification_running()) return true;
  for (const auto& task : cancelled_) {
    if (task->running()) return true;
  }
  return false;
}

void VerifyPage::show() {
  app_.current_page = PageId::Verify;
  app_._clear_content();
  // The page scrolls as one document: the verdict, its pictures and its record need the
  // height, and no line of them is ever scrolled sideways.
  scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("verifyScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("verifyPage"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(35, 30, 35, 30);
  column->setSpacing(0);
  scroll->setWidget(page);
  app_.content()->layout()->addWidget(scroll);

  pack(column, make_label(QStringLiteral("Verify Twin"), 30, true), {});
  QLabel* intro = make_label(QStringLiteral("Check Twin identity, authenticity and integrity."));
  intro->setWordWrap(true);
  intro->setMaximumWidth(830);
  pack(column, intro, Pad::y(5, 25), Place::FillX);

  file_label = new ElidingLabel(file ? path_text(*file)
                                              : QStringLiteral("No file selected"));
  pack(column, file_label, Pad::all(10), Place::FillX);

  QPushButton* select = make_button(QStringLiteral("Select Twin"));
  select->setObjectName(QStringLiteral("verifySelect"));
  select->setFixedWidth(180);
  pack(column, select, Pad::all(10));
  connect(select, &QPushButton::clicked, this, &VerifyPage::select_file);

  // "VERIFY", and beside it while a verification runs, what it does and Cancel.
  auto* action_row = new QWidget;
  auto* actions = new QHBoxLayout(action_row);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(16);
  QPushButton* verify = make_button(QStringLiteral("VERIFY"));
  verify->setObjectName(QStringLiteral("verifyStart"));
  verify->setFixedSize(180, 42);
  actions->addWidget(verify);
  connect(verify, &QPushButton::clicked, this, &VerifyPage::verify_selected_file);
  auto* busy = new QWidget;
  busy->setObjectName(QStringLiteral("verifyBusy"));
  auto* busy_row = new QHBoxLayout(busy);
  busy_row->setContentsMargins(0, 0, 0, 0);
  busy_row->setSpacing(12);
  auto* bar = new QProgressBar;
  bar->setObjectName(QStringLiteral("verifyProgress"));
  bar->setRange(0, 0);  // busy: the verifier reports no steps
  bar->setTextVisible(false);
  bar->setFixedSize(140, 12);
  auto* stage = new ElidingLabel;
  stage->setObjectName(QStringLiteral("verifyStage"));
  QPushButton* cancel = make_button(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("verifyCancel"));
  cancel->setFixedSize(110, 32);
  connect(cancel, &QPushButton::clicked, this, &VerifyPage::cancel_verification);
  busy_row->addWidget(bar);
  busy_row->addWidget(stage, 1);
  busy_row->addWidget(cancel);
  actions->addWidget(busy, 10);
  actions->addStretch(0);  // "VERIFY" stays at the left while nothing runs
  busy_panel = busy;
  pack(column, action_row, Pad::all(10), Place::FillX);

  // The verdict in words, as wide as the page.
  verdict_card = new VerdictCard;
  pack(column, verdict_card, Pad::xy(20, 10), Place::FillX);

  // The evidence pictures, as large as the view allows.
  evidence = new EvidenceView;
  connect(evidence->export_button, &QPushButton::clicked, this,
          &VerifyPage::export_evidence);
  pack(column, evidence, Pad::xy(20, 10), Place::FillX);

  // The verdict record itself, whole, under the pictures.
  QLabel* record_heading = make_label(QStringLiteral("Verdict record"), 14, true);
  pack(column, record_heading, {20, 20, 14, 4}, Place::FillX);
  output = new RecordBox;
  output->setReadOnly(true);
  output->setTabChangesFocus(true);
  // Long digests and the warning wrap at the page's width instead of scrolling sideways.
  output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  output->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  output->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  output->setFont(mono);
  pack(column, output, Pad::xy(20, 6), Place::FillX);

  limits_label = make_label(evidence_limits_text(), 12);
  limits_label->setWordWrap(true);
  limits_label->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  pack(column, limits_label, Pad::xy(20, 10), Place::FillX);
  column->addStretch(1);

  new ResizeWatch(scroll->viewport(), [this] { fit_pictures(); });

  // A verdict that arrived while another page was on view is shown once; otherwise the page
  // starts empty.
  if (result_unseen_ && last_evidence) {
    result_unseen_ = false;
    show_result();
  } else {
    last_evidence.reset();
    show_card(verdict_card, nullptr);
    show_pictures(evidence, nullptr);
  }
  update_busy();
}

void VerifyPage::fit_pictures() {
  if (!scroll || !evidence) return;
  // The pictures fill their columns' width, and at most the view's height less the legend and
  // the controls under them, so a person who scrolls to them sees both whole.
  const int view = scroll->viewport()->height() - 150;
  const int fill = evidence->height_to_fill_width();
  // Without pictures (a video, a missing file) only their message needs room.
  evidence->set_picture_height(fill == 0 ? 120 : std::max(220, std::min(view, fill)));
}

void VerifyPage::update_busy() {
  if (!busy_panel) return;
  const bool running = verification_running();
  busy_panel->setVisible(running);
  if (auto* stage = busy_panel->findChild<ElidingLabel*>(QStringLiteral("verifyStage"));
      stage != nullptr && running) {
    stage->setText(stage_text(*task_));
  }
  if (app_.content()) {
    for (const char* name : {"verifyStart", "verifySelect"}) {
      if (auto* b = app_.content()->findChild<QPushButton*>(QLatin1String(name))) b->setEnabled(!running);
    }
  }
}

void VerifyPage::select_file() {
  const auto chosen = app_.dialogs().open_file(&app_, QStringLiteral("Select Twin"), media_filters());
  if (!chosen) return;
  file = to_path(*chosen);
  if (file_label) file_label->setText(*chosen);
  // The last verdict was about another file; it does not stay beside this one.
  last_evidence.reset();
  result_unseen_ = false;
  show_card(verdict_card, nullptr);
  show_pictures(evidence, nullptr);
  if (output) output->clear();
}

void VerifyPage::verify_selected_file() {
  if (!file) {
    app_.dialogs().warning(&app_, QStringLiteral("Select File"),
                      QStringLiteral("Please select a Twin first."));
    return;
  }
  if (verification_running()) {
    app_.dialogs().warning(&app_, QStringLiteral("Verification in Progress"),
                      QStringLiteral("A file is being verified. Wait for it to finish or cancel "
                                     "it."));
    return;
  }
  std::shared_ptr<CloudClient> client;
  try {
    client = app_.account().require_cloud();
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Verification Error"),
                    app_.error_message(std::current_exception()));
    app_.account().refresh_status();
    return;
  }
  task_ = std::make_unique<VerifyTask>(*file);
  VerifyTask* task = task_.get();
  connect(task, &VerifyTask::stage_changed, this, &VerifyPage::update_busy);
  connect(task, &VerifyTask::ended, this, [this, task] { verification_ended(task); });
  task->start(app_.backend().verify_asset, app_.registry, std::move(client));
  update_busy();
}

void VerifyPage::cancel_verification() {
  if (!verification_running()) return;
  task_->cancel();
  cancelled_.push_back(std::move(task_));
  update_busy();
}

void VerifyPage::verification_ended(VerifyTask* task) {
  if (app_.closed()) return;
  // A cancelled verification has ended: it is let go (later, outside its own signal).
  for (auto it = cancelled_.begin(); it != cancelled_.end(); ++it) {
    if (it->get() == task) {
      it->release()->deleteLater();
      cancelled_.erase(it);
      return;
    }
  }
  if (task_.get() != task) return;
  // Let go once its own signal has returned (a box opened below does not delete it early).
  task_.release()->deleteLater();
  update_busy();
  if (task->error()) {
    app_.dialogs().error(&app_, QStringLiteral("Verification Error"), app_.error_message(task->error()));
  } else if (task->evidence()) {
    last_evidence = task->evidence();
    if (app_.current_page == PageId::Verify && output) {
      show_result();
    } else {
      result_unseen_ = true;
    }
  }
  app_.account().refresh_status();
}

void VerifyPage::show_result() {
  const std::shared_ptr<VerifyEvidence> ev = last_evidence;
  if (!ev) return;
  if (output) output->setPlainText(QString::fromStdString(ev->verdict_text));
  show_card(verdict_card, ev.get());
  if (evidence) {
    show_pictures(evidence, ev.get());
    if (ev->file_picture.isNull() && !ev->failure.empty()) {
      evidence->twin_message->setText(QStringLiteral("The pictures could not be made: ") +
                                             QString::fromStdString(ev->failure));
    }
  }
  fit_pictures();
  // The verdict's words come into view; the file and the buttons scroll away above.
  if (scroll && verdict_card) {
    QTimer::singleShot(0, scroll, [scroll = scroll, card = verdict_card] {
      if (scroll && card) scroll->ensureWidgetVisible(card, 0, 10);
    });
  }
}

void VerifyPage::finish_before_close() {
  if (!verification_in_progress()) {
    task_.reset();
    cancelled_.clear();
    return;
  }
  BusyCursor busy;
  if (task_) task_->finish_now();
  for (const auto& task : cancelled_) task->finish_now();
  task_.reset();
  cancelled_.clear();
}

void VerifyPage::export_evidence() {
  const std::shared_ptr<VerifyEvidence> ev = last_evidence;
  if (!ev || ev->twin_id.empty()) {
    app_.dialogs().warning(&app_, QStringLiteral("Export Evidence"),
                      QStringLiteral("Verify a file against a Twin first."));
    return;
  }
  if (!ev->words.evidence_export) {
    app_.dialogs().warning(&app_, QStringLiteral("Export Evidence"),
                      QString::fromStdString(ev->words.export_refusal));
    return;
  }
  std::filesystem::path suggested = ev->file_path;
  suggested.replace_filename(ev->file_path.stem().string() + "-evidence.zip");
  const auto chosen =
      app_.dialogs().save_file(&app_, QStringLiteral("Export Evidence"), path_text(suggested),
                          {QStringLiteral("ZIP archives"), QStringLiteral("*.zip")});
  if (!chosen) return;
  try {
    BusyCursor busy;
    // The one bundle the command line writes too.
    evidence::write_evidence_bundle(
        evidence::collect_evidence_bundle(ev->file_path, ev->record, ev->verdict_text, *app_.registry),
        to_path(*chosen));
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Export Failed"), app_.error_message(std::current_exception()));
    return;
  }
  app_.dialogs().information(&app_, QStringLiteral("Evidence Exported"),
                        QStringLiteral("Evidence bundle saved:\n") + *chosen);
}

void VerifyPage::verify_asset_file(const std::filesystem::path& path,
                                   const std::optional<std::string>& twin_id) {
  try {
    if (twin_id) {
      const auto view = app_.registry->get_asset(*twin_id);
      if (view && view->legacy) {
        app_.dialogs().information(
            &app_, QStringLiteral("Legacy Twin"),
            QStringLiteral("This older record is preserved. It is not a current cloud "
                           "registration. Recover Registrations can restore an existing V4 "
                           "cloud record; V3 Twins require an explicit migration."));
        return;
      }
    }
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Verification Error"),
                    app_.error_message(std::current_exception()));
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    app_.dialogs().error(&app_, QStringLiteral("File Missing"),
                    QStringLiteral("Twin file not found:\n") + path_text(path));
    return;
  }
  file = path;
  show();
  if (file_label) file_label->setText(path_text(path));
}

}  // namespace lumitra::gui

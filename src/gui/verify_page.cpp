// The Verify page: choose any file and check it against the registered Twins. The verification
// runs on a worker (verify_task) while the page shows that it works; the verdict then appears in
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
#include "gui/evidence_view.hpp"
#include "gui/lumitra_app.hpp"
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

bool LumitraApp::verification_running() const { return verify_task && verify_task->running(); }

bool LumitraApp::verification_in_progress() const {
  if (verification_running()) return true;
  for (const auto& task : cancelled_verifications_) {
    if (task->running()) return true;
  }
  return false;
}

void LumitraApp::show_verify_page() {
  current_page = "verify";
  _clear_content();
  // The page scrolls as one document: the verdict, its pictures and its record need the
  // height, and no line of them is ever scrolled sideways.
  auto* scroll = new QScrollArea;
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
  content->layout()->addWidget(scroll);
  verify_scroll = scroll;

  pack(column, make_label(QStringLiteral("Verify Twin"), 30, true), {});
  QLabel* intro = make_label(QStringLiteral("Check Twin identity, authenticity and integrity."));
  intro->setWordWrap(true);
  intro->setMaximumWidth(830);
  pack(column, intro, Pad::y(5, 25), Place::FillX);

  verify_label = new ElidingLabel(verify_file ? path_text(*verify_file)
                                              : QStringLiteral("No file selected"));
  pack(column, verify_label, Pad::all(10), Place::FillX);

  QPushButton* select = make_button(QStringLiteral("Select Twin"));
  select->setObjectName(QStringLiteral("verifySelect"));
  select->setFixedWidth(180);
  pack(column, select, Pad::all(10));
  connect(select, &QPushButton::clicked, this, &LumitraApp::select_verify_file);

  // "VERIFY", and beside it while a verification runs, what it does and Cancel.
  auto* action_row = new QWidget;
  auto* actions = new QHBoxLayout(action_row);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(16);
  QPushButton* verify = make_button(QStringLiteral("VERIFY"));
  verify->setObjectName(QStringLiteral("verifyStart"));
  verify->setFixedSize(180, 42);
  actions->addWidget(verify);
  connect(verify, &QPushButton::clicked, this, &LumitraApp::verify_selected_file);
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
  connect(cancel, &QPushButton::clicked, this, &LumitraApp::cancel_verification);
  busy_row->addWidget(bar);
  busy_row->addWidget(stage, 1);
  busy_row->addWidget(cancel);
  actions->addWidget(busy, 10);
  actions->addStretch(0);  // "VERIFY" stays at the left while nothing runs
  verify_busy_panel = busy;
  pack(column, action_row, Pad::all(10), Place::FillX);

  // The verdict in words, as wide as the page.
  verdict_card = new VerdictCard;
  pack(column, verdict_card, Pad::xy(20, 10), Place::FillX);

  // The evidence pictures, as large as the view allows.
  verify_evidence = new EvidenceView;
  connect(verify_evidence->export_button, &QPushButton::clicked, this,
          &LumitraApp::export_verify_evidence);
  pack(column, verify_evidence, Pad::xy(20, 10), Place::FillX);

  // The verdict record itself, whole, under the pictures.
  QLabel* record_heading = make_label(QStringLiteral("Verdict record"), 14, true);
  pack(column, record_heading, {20, 20, 14, 4}, Place::FillX);
  verify_output = new RecordBox;
  verify_output->setReadOnly(true);
  verify_output->setTabChangesFocus(true);
  // Long digests and the warning wrap at the page's width instead of scrolling sideways.
  verify_output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  verify_output->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  verify_output->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  verify_output->setFont(mono);
  pack(column, verify_output, Pad::xy(20, 6), Place::FillX);

  verify_limits_label = make_label(evidence_limits_text(), 12);
  verify_limits_label->setWordWrap(true);
  verify_limits_label->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  pack(column, verify_limits_label, Pad::xy(20, 10), Place::FillX);
  column->addStretch(1);

  new ResizeWatch(scroll->viewport(), [this] { _fit_verify_pictures(); });

  // A verdict that arrived while another page was on view is shown once; otherwise the page
  // starts empty.
  if (verify_result_unseen_ && last_verify_evidence) {
    verify_result_unseen_ = false;
    _show_verify_result();
  } else {
    last_verify_evidence.reset();
    show_card(verdict_card, nullptr);
    show_pictures(verify_evidence, nullptr);
  }
  _update_verify_busy();
}

void LumitraApp::_fit_verify_pictures() {
  if (!verify_scroll || !verify_evidence) return;
  // The pictures fill their columns' width, and at most the view's height less the legend and
  // the controls under them, so a person who scrolls to them sees both whole.
  const int view = verify_scroll->viewport()->height() - 150;
  const int fill = verify_evidence->height_to_fill_width();
  // Without pictures (a video, a missing file) only their message needs room.
  verify_evidence->set_picture_height(fill == 0 ? 120 : std::max(220, std::min(view, fill)));
}

void LumitraApp::_update_verify_busy() {
  if (!verify_busy_panel) return;
  const bool running = verification_running();
  verify_busy_panel->setVisible(running);
  if (auto* stage = verify_busy_panel->findChild<ElidingLabel*>(QStringLiteral("verifyStage"));
      stage != nullptr && running) {
    stage->setText(stage_text(*verify_task));
  }
  if (content) {
    for (const char* name : {"verifyStart", "verifySelect"}) {
      if (auto* b = content->findChild<QPushButton*>(QLatin1String(name))) b->setEnabled(!running);
    }
  }
}

void LumitraApp::select_verify_file() {
  const auto chosen = dialogs().open_file(this, QStringLiteral("Select Twin"), media_filters());
  if (!chosen) return;
  verify_file = to_path(*chosen);
  if (verify_label) verify_label->setText(*chosen);
  // The last verdict was about another file; it does not stay beside this one.
  last_verify_evidence.reset();
  verify_result_unseen_ = false;
  show_card(verdict_card, nullptr);
  show_pictures(verify_evidence, nullptr);
  if (verify_output) verify_output->clear();
}

void LumitraApp::verify_selected_file() {
  if (!verify_file) {
    dialogs().warning(this, QStringLiteral("Select File"),
                      QStringLiteral("Please select a Twin first."));
    return;
  }
  if (verification_running()) {
    dialogs().warning(this, QStringLiteral("Verification in Progress"),
                      QStringLiteral("A file is being verified. Wait for it to finish or cancel "
                                     "it."));
    return;
  }
  std::shared_ptr<CloudClient> client;
  try {
    client = _require_cloud();
  } catch (...) {
    dialogs().error(this, QStringLiteral("Verification Error"),
                    error_message(std::current_exception()));
    _refresh_account_status();
    return;
  }
  verify_task = std::make_unique<VerifyTask>(*verify_file);
  VerifyTask* task = verify_task.get();
  connect(task, &VerifyTask::stage_changed, this, &LumitraApp::_update_verify_busy);
  connect(task, &VerifyTask::ended, this, [this, task] { _verification_ended(task); });
  task->start(backend_.verify_asset, registry, std::move(client));
  _update_verify_busy();
}

void LumitraApp::cancel_verification() {
  if (!verification_running()) return;
  verify_task->cancel();
  cancelled_verifications_.push_back(std::move(verify_task));
  _update_verify_busy();
}

void LumitraApp::_verification_ended(VerifyTask* task) {
  if (closed_) return;
  // A cancelled verification has ended: it is let go (later, outside its own signal).
  for (auto it = cancelled_verifications_.begin(); it != cancelled_verifications_.end(); ++it) {
    if (it->get() == task) {
      it->release()->deleteLater();
      cancelled_verifications_.erase(it);
      return;
    }
  }
  if (verify_task.get() != task) return;
  // Let go once its own signal has returned (a box opened below does not delete it early).
  verify_task.release()->deleteLater();
  _update_verify_busy();
  if (task->error()) {
    dialogs().error(this, QStringLiteral("Verification Error"), error_message(task->error()));
  } else if (task->evidence()) {
    last_verify_evidence = task->evidence();
    if (current_page == "verify" && verify_output) {
      _show_verify_result();
    } else {
      verify_result_unseen_ = true;
    }
  }
  _refresh_account_status();
}

void LumitraApp::_show_verify_result() {
  const std::shared_ptr<VerifyEvidence> ev = last_verify_evidence;
  if (!ev) return;
  if (verify_output) verify_output->setPlainText(QString::fromStdString(ev->verdict_text));
  show_card(verdict_card, ev.get());
  if (verify_evidence) {
    show_pictures(verify_evidence, ev.get());
    if (ev->file_picture.isNull() && !ev->failure.empty()) {
      verify_evidence->twin_message->setText(QStringLiteral("The pictures could not be made: ") +
                                             QString::fromStdString(ev->failure));
    }
  }
  _fit_verify_pictures();
  // The verdict's words come into view; the file and the buttons scroll away above.
  if (verify_scroll && verdict_card) {
    QTimer::singleShot(0, verify_scroll, [scroll = verify_scroll, card = verdict_card] {
      if (scroll && card) scroll->ensureWidgetVisible(card, 0, 10);
    });
  }
}

void LumitraApp::_finish_verifications_before_close() {
  if (!verification_in_progress()) {
    verify_task.reset();
    cancelled_verifications_.clear();
    return;
  }
  BusyCursor busy;
  if (verify_task) verify_task->finish_now();
  for (const auto& task : cancelled_verifications_) task->finish_now();
  verify_task.reset();
  cancelled_verifications_.clear();
}

void LumitraApp::export_verify_evidence() {
  const std::shared_ptr<VerifyEvidence> ev = last_verify_evidence;
  if (!ev || ev->twin_id.empty()) {
    dialogs().warning(this, QStringLiteral("Export Evidence"),
                      QStringLiteral("Verify a file against a Twin first."));
    return;
  }
  if (!ev->words.evidence_export) {
    dialogs().warning(this, QStringLiteral("Export Evidence"),
                      QString::fromStdString(ev->words.export_refusal));
    return;
  }
  std::filesystem::path suggested = ev->file_path;
  suggested.replace_filename(ev->file_path.stem().string() + "-evidence.zip");
  const auto chosen =
      dialogs().save_file(this, QStringLiteral("Export Evidence"), path_text(suggested),
                          {QStringLiteral("ZIP archives"), QStringLiteral("*.zip")});
  if (!chosen) return;
  try {
    BusyCursor busy;
    // The one bundle the command line writes too.
    evidence::write_evidence_bundle(
        evidence::collect_evidence_bundle(ev->file_path, ev->record, ev->verdict_text, *registry),
        to_path(*chosen));
  } catch (...) {
    dialogs().error(this, QStringLiteral("Export Failed"), error_message(std::current_exception()));
    return;
  }
  dialogs().information(this, QStringLiteral("Evidence Exported"),
                        QStringLiteral("Evidence bundle saved:\n") + *chosen);
}

}  // namespace lumitra::gui

// Batches of the Protect page: the worker, the panel that shows its progress and results, and
// the window's actions that start, cancel and end it.

#include "gui/protect_batch.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "client/cloud.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/text.hpp"
#include "core/registry/registry.hpp"
#include "gui/account_controls.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/protect_page.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace fs = std::filesystem;

// ---- The worker ---------------------------------------------------------------------------

ProtectBatch::ProtectBatch(std::vector<fs::path> sources, QObject* parent) : QObject(parent) {
  // An index stands for the same file in results_, begun_ and the worker's events, so the order
  // given at construction must not change while a batch runs.
  results_.resize(sources.size());
  begun_.assign(sources.size(), false);
  for (std::size_t i = 0; i < sources.size(); ++i) results_[i].source = std::move(sources[i]);
}

// The worker's lambdas hold a bare `this`, so the thread has to be gone before the members are.
// Events still queued for the object are dropped by Qt once it is destroyed, so no handler runs
// afterwards.
ProtectBatch::~ProtectBatch() { finish_now(); }

void ProtectBatch::start(std::shared_ptr<Registry> registry, std::shared_ptr<CloudClient> client,
                         std::string password) {
  // A finished thread stays joinable until on_ended() or finish_now() joins it. Testing both
  // conditions keeps a second call from assigning over a worker that has not been collected yet.
  if (running_ || worker_.joinable()) return;
  running_ = true;
  // The worker gets its own list of paths because on_finished() replaces entries of results_ on
  // this object's thread while the batch is still running.
  std::vector<fs::path> sources;
  for (const BatchFileResult& result : results_) sources.push_back(result.source);
  worker_ = std::jthread([this, registry = std::move(registry), client = std::move(client),
                          password = std::move(password),
                          sources = std::move(sources)](std::stop_token stop) mutable {
    // Only posts leave this thread; what they carry is copied.
    BatchEvents events;
    // A queued call with `this` as its context runs on this object's thread. begun_, results_ and
    // finished_ are therefore changed on that thread alone and need no mutex.
    events.started = [this](std::size_t index) {
      QMetaObject::invokeMethod(this, [this, index] { on_started(index); }, Qt::QueuedConnection);
    };
    // The result is captured by value, since the reference is only good for the length of this
    // call and the handler runs later.
    events.finished = [this](std::size_t index, const BatchFileResult& result) {
      QMetaObject::invokeMethod(
          this, [this, index, result] { on_finished(index, result); }, Qt::QueuedConnection);
    };
    // Stays empty when the batch call returns normally, even if single files failed; those
    // failures travel in their own results. An exception must be caught here, because one that
    // left the thread function would terminate the process.
    std::optional<QString> failure;
    try {
      protect_batch_with_password(*registry, *client, password, sources, events, stop);
    } catch (...) {
      failure = QString::fromStdString(batch_error_message(std::current_exception()));
    }
    std::fill(password.begin(), password.end(), '\0');
    // Posted after the batch call has returned or thrown, so the events posted before it are
    // delivered first and on_ended() sees their results already stored.
    QMetaObject::invokeMethod(this, [this, failure] { on_ended(failure); }, Qt::QueuedConnection);
  });
}

// Only asks for a stop and returns at once. running_ stays true until on_ended() arrives, and
// `changed` lets the panel show the request in the meantime.
void ProtectBatch::cancel() {
  if (!running_) return;
  cancel_requested_ = true;
  worker_.request_stop();
  emit changed();
}

// Blocks the caller until the worker returns. The worker's posts are queued rather than blocking,
// so waiting on the main thread cannot deadlock with them. The joinable() test covers a batch
// never started or already joined, where join() would throw.
void ProtectBatch::finish_now() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

// Counted from the results delivered so far, so while the batch runs it can lag behind what the
// worker has done.
std::size_t ProtectBatch::protected_count() const {
  return static_cast<std::size_t>(std::count_if(results_.begin(), results_.end(), [](const auto& r) {
    return r.state == BatchFileResult::State::Protected;
  }));
}

std::size_t ProtectBatch::failed_count() const {
  return static_cast<std::size_t>(std::count_if(results_.begin(), results_.end(), [](const auto& r) {
    return r.state == BatchFileResult::State::Failed;
  }));
}

// The lowest index that has begun and has no result yet. With file 0 finished and files 1 and 2
// begun, it returns 1; with nothing under way it returns nullopt.
std::optional<std::size_t> ProtectBatch::current() const {
  for (std::size_t i = 0; i < results_.size(); ++i) {
    if (begun_[i] && results_[i].state == BatchFileResult::State::NotStarted) return i;
  }
  return std::nullopt;
}

void ProtectBatch::on_started(std::size_t index) {
  begun_[index] = true;
  emit changed();
}

// finished_ counts delivered results whether they are protected or failed; the panel's progress
// bar and its "not started" figure depend on that.
void ProtectBatch::on_finished(std::size_t index, BatchFileResult result) {
  results_[index] = std::move(result);
  ++finished_;
  emit changed();
}

// The join is short because posting this event is the worker's last step. running_ and failure_
// are set before `ended` is emitted, since the connected slot reads both to choose its text.
void ProtectBatch::on_ended(std::optional<QString> failure) {
  if (worker_.joinable()) worker_.join();  // it has posted its last event
  running_ = false;
  failure_ = std::move(failure);
  emit ended();
}

// The folder is named only when every file has the same parent: /a/x.png and /a/y.png give "2
// files selected in /a", and adding /b/z.png gives "3 files selected".
QString batch_selection_text(const std::vector<fs::path>& sources) {
  QString text = QString::number(sources.size()) + QStringLiteral(" files selected");
  if (!sources.empty()) {
    const fs::path folder = sources.front().parent_path();
    const bool one_folder = std::all_of(sources.begin(), sources.end(),
                                        [&](const fs::path& p) { return p.parent_path() == folder; });
    if (one_folder) text += QStringLiteral(" in ") + path_text(folder);
  }
  return text;
}

// ---- The window's side ----------------------------------------------------------------------

namespace {

QString file_name(const fs::path& path) { return path_text(path.filename()); }

// NotStarted covers several situations, told apart by the order of the tests below. begun() comes
// first so that a file already under way when the user cancels still reads "In progress" and not
// "Not protected (cancelled)".
QString result_text(const ProtectBatch& batch, std::size_t index) {
  const BatchFileResult& result = batch.results()[index];
  switch (result.state) {
    case BatchFileResult::State::Protected:
      return QString::fromStdString(result.twin_id);
    case BatchFileResult::State::Failed:
      return QStringLiteral("Failed: ") + QString::fromStdString(result.error);
    case BatchFileResult::State::NotStarted:
      break;
  }
  if (batch.begun(index)) return QStringLiteral("In progress");
  if (batch.running() && !batch.cancel_requested()) return QStringLiteral("Waiting");
  return batch.cancel_requested() ? QStringLiteral("Not protected (cancelled)")
                                  : QStringLiteral("Not protected");
}

}  // namespace

// The batch object is kept after it ends so that the panel can go on showing its results; its
// existence alone does not mean that work is running.
bool ProtectPage::batch_in_progress() const { return protect_batch && protect_batch->running(); }

void ProtectPage::select_folder() {
  const auto chosen =
      app_.dialogs().open_directory(&app_, QStringLiteral("Select a folder of images and videos"));
  if (!chosen) return;
  set_sources({to_path(*chosen)});
}

// Leaves either protect_source or protect_batch_sources set, never both. Unreadable or empty
// choices return before anything is changed, so the earlier selection survives them.
void ProtectPage::set_sources(const std::vector<fs::path>& chosen) {
  std::vector<fs::path> sources;
  try {
    sources = batch_sources(chosen);
  } catch (...) {
    app_.dialogs().error(&app_, QStringLiteral("Folder Unreadable"), app_.error_message(std::current_exception()));
    return;
  }
  if (sources.empty()) {
    app_.dialogs().warning(&app_, QStringLiteral("No Media Found"),
                      QStringLiteral("The folder holds no images or videos."));
    return;
  }
  // A folder holding one usable file is treated as a single selection, not as a batch of one.
  if (sources.size() == 1) {
    protect_batch_sources.clear();
    protect_source = sources.front();
    if (protect_file_label) protect_file_label->setText(path_text(sources.front()));
    clear_result();
    load_preview();
    return;
  }
  protect_source.reset();
  protect_batch_sources = std::move(sources);
  if (protect_file_label) protect_file_label->setText(batch_selection_text(protect_batch_sources));
  clear_result();
  load_preview();
}

void ProtectPage::start_batch(const std::string& password) {
  // Fetched before the old batch is replaced, so an exception here leaves the previous batch and
  // its results in place.
  std::shared_ptr<CloudClient> client = app_.account().require_cloud();
  protect_batch = std::make_unique<ProtectBatch>(protect_batch_sources);
  connect(protect_batch.get(), &ProtectBatch::changed, this, &ProtectPage::update_batch_panel);
  connect(protect_batch.get(), &ProtectBatch::ended, this, &ProtectPage::batch_ended);
  if (protect_status) protect_status->clear();
  protect_batch->start(app_.registry, std::move(client), password);
  // The page is rebuilt with the batch panel once the button that started it has returned.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Checked when the queued call runs, not when it is posted: by then the user may have
        // moved to another page, and show() would put this one back in front of them.
        if (app_.current_page == PageId::Protect && protect_file_label) show();
      },
      Qt::QueuedConnection);
}

void ProtectPage::cancel_batch() {
  if (protect_batch) protect_batch->cancel();
}

// Runs once per batch, after the worker has been joined. The panel is updated first so that it
// already shows the outcome while the error box is open.
void ProtectPage::batch_ended() {
  if (!protect_batch || app_.closed()) return;
  update_batch_panel();
  if (protect_batch->failure()) {
    app_.dialogs().error(&app_, QStringLiteral("Protection Failed"), *protect_batch->failure());
    return;
  }
  // The last protected file in list order ends up selected. If none was protected, the earlier
  // selection stays.
  for (const BatchFileResult& result : protect_batch->results()) {
    if (result.state == BatchFileResult::State::Protected) app_.selected_twin_id = result.twin_id;
  }
  app_._populate_twin_list();
  app_.account().refresh_status();
}

// Called with work possibly still running; it waits for that work under a busy cursor. A batch is
// also asked to stop, so the wait need not cover all its files.
void ProtectPage::finish_before_close() {
  if (!batch_in_progress() && !single_protection_in_progress()) return;
  BusyCursor busy;
  if (batch_in_progress()) protect_batch->finish_now();
  // A single protection cannot stop part-way; its own write order leaves nothing half-written
  // and the registry stays open until it has returned.
  if (protect_task) protect_task->join();
}

void ProtectPage::build_batch_panel(QVBoxLayout* column) {
  if (!protect_batch) return;
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("batch_panel"));
  auto* panel_column = new QVBoxLayout(panel);
  panel_column->setContentsMargins(0, 0, 0, 0);
  panel_column->setSpacing(6);

  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* bar = new QProgressBar;
  // update_batch_panel() finds the bar, button, label and list by these object names, so a name
  // changed here must be changed there too.
  bar->setObjectName(QStringLiteral("batch_progress"));
  bar->setFormat(QStringLiteral("%v of %m"));
  bar->setFixedHeight(28);
  row->addWidget(bar, 1);
  QPushButton* cancel = make_button(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("batch_cancel"));
  cancel->setFixedSize(110, 32);
  connect(cancel, &QPushButton::clicked, this, &ProtectPage::cancel_batch);
  row->addWidget(cancel);
  panel_column->addLayout(row);

  auto* current = new ElidingLabel;
  current->setObjectName(QStringLiteral("batch_current"));
  panel_column->addWidget(current);

  auto* list = new QTreeWidget;
  list->setObjectName(QStringLiteral("batch_results"));
  list->setColumnCount(2);
  list->setHeaderLabels({QStringLiteral("File"), QStringLiteral("Result")});
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->header()->setStretchLastSection(true);
  list->header()->resizeSection(0, 260);
  list->setMinimumHeight(90);
  panel_column->addWidget(list, 1);

  batch_panel = panel;
  QWidget* holder = pack(column, panel, Pad::y(4, 0), Place::FillX);
  // The expanding policy and the stretch factor together give the panel the page's spare height,
  // which goes to the result list.
  holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->setStretchFactor(holder, 1);
  // Must follow the assignment of batch_panel, because the update returns at once while that is
  // null.
  update_batch_panel();
}

// Redraws everything from the batch's state and keeps nothing of its own, so a panel built halfway
// through a batch matches one that was there from the start. Without a panel on view it does
// nothing.
void ProtectPage::update_batch_panel() {
  if (!batch_panel || !protect_batch) return;
  const ProtectBatch& batch = *protect_batch;
  auto* bar = batch_panel->findChild<QProgressBar*>(QStringLiteral("batch_progress"));
  auto* cancel = batch_panel->findChild<QPushButton*>(QStringLiteral("batch_cancel"));
  auto* current = batch_panel->findChild<ElidingLabel*>(QStringLiteral("batch_current"));
  auto* list = batch_panel->findChild<QTreeWidget*>(QStringLiteral("batch_results"));
  const int total = static_cast<int>(batch.total());
  // The range comes before the value because QProgressBar ignores a value outside its current
  // range.
  bar->setRange(0, total);
  bar->setValue(static_cast<int>(batch.finished()));
  cancel->setEnabled(batch.running() && !batch.cancel_requested());

  const QString counts = QString::number(batch.protected_count()) + QStringLiteral(" protected, ") +
                         QString::number(batch.failed_count()) + QStringLiteral(" failed");
  QString line;
  if (batch.running()) {
    const auto index = batch.current();
    if (batch.cancel_requested()) {
      // Gathers every file under way, since several can be running at once and current() gives
      // only the first. The list is empty if the cancel came before any file began, and the
      // brackets are then left out.
      QStringList names;
      for (std::size_t i = 0; i < batch.total(); ++i) {
        if (batch.begun(i) && batch.results()[i].state == BatchFileResult::State::NotStarted) {
          names << file_name(batch.results()[i].source);
        }
      }
      line = names.size() > 1 ? QStringLiteral("Cancelling: finishing the files in progress")
                              : QStringLiteral("Cancelling: finishing the file in progress");
      if (!names.isEmpty()) line += QStringLiteral(" (") + names.join(QStringLiteral(", ")) + ')';
    } else if (index) {
      // Indexes start at 0 and the text at 1: index 2 in a batch of 8 reads "Protecting 3 of 8".
      line = QStringLiteral("Protecting ") + QString::number(*index + 1) + QStringLiteral(" of ") +
             QString::number(total) + QStringLiteral(": ") +
             file_name(batch.results()[*index].source);
    } else {
      line = QStringLiteral("Opening the signing key\u2026");
    }
  } else if (batch.failure()) {
    line = QStringLiteral("Batch not run: ") + *batch.failure();
  } else {
    // With 8 files, 4 protected and 1 failed, finished is 5 and the line ends in "3 not started".
    const std::size_t skipped = batch.total() - batch.finished();
    line = (batch.cancel_requested() ? QStringLiteral("Cancelled: ") : QStringLiteral("Done: ")) +
           counts;
    if (skipped > 0) line += QStringLiteral(", ") + QString::number(skipped) + QStringLiteral(" not started");
  }
  current->setText(line);

  // One row per file, in the order given.
  list->clear();
  for (std::size_t i = 0; i < batch.total(); ++i) {
    const BatchFileResult& result = batch.results()[i];
    auto* item = new QTreeWidgetItem({file_name(result.source), result_text(batch, i)});
    item->setToolTip(0, path_text(result.source));
    // The full text is repeated as a tooltip because a long error may not fit the column.
    item->setToolTip(1, item->text(1));
    if (result.state == BatchFileResult::State::Failed) {
      item->setForeground(1, QColor(0xF2, 0x8B, 0x82));
    } else if (result.state == BatchFileResult::State::NotStarted) {
      item->setForeground(1, list->palette().color(QPalette::PlaceholderText));
    }
    // The tree takes ownership of the item, and the clear() of the next update deletes it, so no
    // pointer to a row may be kept between updates.
    list->addTopLevelItem(item);
  }
}

}  // namespace lumitra::gui

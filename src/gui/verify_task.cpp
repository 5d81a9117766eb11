/*
 * Runs one verification on a worker thread and hands its result back to the main thread. start()
 * launches the worker, which verifies, then gathers the evidence and posts on_stage() and
 * on_ended() as queued calls. The state is read and changed on the main thread, so it needs no
 * lock; the worker works on captured copies.
 */
#include "gui/verify_task.hpp"

#include <QMetaObject>
#include <QPointer>

#include "core/foundation/errors.hpp"
#include "core/registry/registry.hpp"
#include "gui/evidence_view.hpp"

namespace lumitra::gui {

QString verdict_record_text(const Json& record) {
  try {
    return QString::fromStdString(write_json(record, JsonFormat::pretty()));
  } catch (const InvalidInput&) {
    JsonFormat escaped = JsonFormat::pretty();
    escaped.ensure_ascii = true;
    return QString::fromStdString(write_json(record, escaped));
  }
}

VerifyTask::VerifyTask(std::filesystem::path file, QObject* parent)
    : QObject(parent), file_(std::move(file)) {}

VerifyTask::~VerifyTask() { finish_now(); }

void VerifyTask::start(Verify verify, std::shared_ptr<Registry> registry,
                       std::shared_ptr<CloudClient> client) {
  // A cancelled task still counts as running until on_ended() arrives, so a new start is ignored
  // until then.
  if (running_ || worker_.joinable()) return;
  running_ = true;
  // Made here, read only by the calls posted back to this thread.
  const QPointer<VerifyTask> self(this);
  worker_ = std::jthread([this, self, file = file_, verify = std::move(verify),
                          registry = std::move(registry),
                          client = std::move(client)](std::stop_token stop) {
    std::shared_ptr<VerifyEvidence> evidence;
    std::exception_ptr error;
    try {
      const Json record = verify(file, *registry, client.get());
      // Stop is looked at once the verdict is in, because verify() is given no stop token. A
      // stopped run leaves the evidence null but still posts its end below.
      if (!stop.stop_requested()) {
        QMetaObject::invokeMethod(
            this, [self] { if (self) self->on_stage(Stage::Drawing); }, Qt::QueuedConnection);
        const QString text = verdict_record_text(record);
        evidence = std::make_shared<VerifyEvidence>(
            gather_verify_evidence(file, record, text.toStdString(), *registry, stop));
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Posted after success, failure and cancel alike, since on_ended() is what clears running_.
    QMetaObject::invokeMethod(
        this,
        [self, evidence = std::move(evidence), error] {
          if (self) self->on_ended(evidence, error);
        },
        Qt::QueuedConnection);
  });
}

void VerifyTask::cancel() {
  if (!running_) return;
  cancel_requested_ = true;
  worker_.request_stop();
}

void VerifyTask::finish_now() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void VerifyTask::on_stage(Stage stage) {
  if (!running_) return;
  stage_ = stage;
  emit stage_changed();
}

void VerifyTask::on_ended(std::shared_ptr<VerifyEvidence> evidence, std::exception_ptr error) {
  if (worker_.joinable()) worker_.join();  // it has posted its last call
  if (!running_) return;
  running_ = false;
  stage_ = Stage::Done;
  // A cancelled task drops both verdict and error, yet still emits ended().
  if (!cancel_requested_) {
    evidence_ = std::move(evidence);
    error_ = std::move(error);
  }
  emit ended();
}

}  // namespace lumitra::gui

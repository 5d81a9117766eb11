#pragma once
// One verification of the Verify page on a worker thread: the verdict, then the pictures of its
// evidence. The worker touches no widget; it holds its own references to the registry and the
// client and reaches the main thread only through queued calls to this object, which joins it
// before it goes, so nothing it posts can outlive its receiver.
//
// The verifier itself cannot be interrupted. Cancel therefore stops waiting: the page is free at
// once, the pictures are not made, the verdict is discarded when it arrives, and the worker is
// still joined (at its end, or when the window closes).

#include <QObject>
#include <QString>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "core/foundation/json.hpp"

namespace lumitra {
class CloudClient;
class Registry;
}  // namespace lumitra

namespace lumitra::gui {

struct VerifyEvidence;

// The verdict record as the page shows it: indented by 2, members in the record's order,
// non-ASCII kept (a text the record cannot carry as UTF-8 is escaped instead).
QString verdict_record_text(const Json& record);

class VerifyTask : public QObject {
  Q_OBJECT

 public:
  using Verify = std::function<Json(const std::filesystem::path&, Registry&, CloudClient*)>;
  enum class Stage { Verifying, Drawing, Done };

  explicit VerifyTask(std::filesystem::path file, QObject* parent = nullptr);
  // Joins the worker (waiting for a verification under way).
  ~VerifyTask() override;

  // Starts the worker. Once only.
  void start(Verify verify, std::shared_ptr<Registry> registry,
             std::shared_ptr<CloudClient> client);
  // Stops waiting: no pictures are made and ended() reports nothing. Returns at once.
  void cancel();
  // cancel(), then waits for the worker on this thread.
  void finish_now();

  const std::filesystem::path& file() const { return file_; }
  bool running() const { return running_; }
  bool cancel_requested() const { return cancel_requested_; }
  Stage stage() const { return stage_; }

  // After ended(): the evidence (record, its text and pictures), or the verifier's error.
  const std::shared_ptr<VerifyEvidence>& evidence() const { return evidence_; }
  const std::exception_ptr& error() const { return error_; }

 signals:
  // The worker moved on to the pictures (on the main thread).
  void stage_changed();
  // The worker is done and joined (on the main thread).
  void ended();

 private:
  void on_stage(Stage stage);
  void on_ended(std::shared_ptr<VerifyEvidence> evidence, std::exception_ptr error);

  std::filesystem::path file_;
  bool running_ = false;
  bool cancel_requested_ = false;
  Stage stage_ = Stage::Verifying;
  std::shared_ptr<VerifyEvidence> evidence_;
  std::exception_ptr error_;
  std::jthread worker_;  // last: joined before the members it reports into go
};

}  // namespace lumitra::gui

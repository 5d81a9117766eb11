#pragma once
// A batch of the Protect page: the files are protected one after another on a worker thread
// (core/batch_protect), which touches no widget and tells the window of its progress through
// events posted to the main thread. The registry and the client are shared: the worker holds
// its own references, so signing out or leaving the page does not pull them away.

#include <QObject>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/registry/batch_protect.hpp"

namespace lumitra {
class CloudClient;
class Registry;
}  // namespace lumitra

namespace lumitra::gui {

class ProtectBatch : public QObject {
  Q_OBJECT

 public:
  explicit ProtectBatch(std::vector<std::filesystem::path> sources, QObject* parent = nullptr);
  // Stops after the files in progress and waits for them.
  ~ProtectBatch() override;

  // Starts the worker: account refresh, key derivation, then the files. Once only.
  void start(std::shared_ptr<Registry> registry, std::shared_ptr<CloudClient> client,
             std::string password);
  // No further file starts; those begun are finished. Returns at once.
  void cancel();
  // cancel(), then waits for the worker on this thread.
  void finish_now();

  bool running() const { return running_; }
  bool cancel_requested() const { return cancel_requested_; }
  std::size_t total() const { return results_.size(); }
  std::size_t finished() const { return finished_; }
  std::size_t protected_count() const;
  std::size_t failed_count() const;
  // The oldest file begun and not finished, while there is one.
  std::optional<std::size_t> current() const;
  bool begun(std::size_t index) const { return begun_[index]; }
  // One per file, in order; NotStarted until the file's result arrives.
  const std::vector<BatchFileResult>& results() const { return results_; }
  // The whole batch's failure (not signed in, wrong password), when it ended with one.
  const std::optional<QString>& failure() const { return failure_; }

 signals:
  // A file began or finished (on the main thread).
  void changed();
  // The worker is done (on the main thread); results are final.
  void ended();

 private:
  void on_started(std::size_t index);
  void on_finished(std::size_t index, BatchFileResult result);
  void on_ended(std::optional<QString> failure);

  std::vector<BatchFileResult> results_;
  std::vector<bool> begun_;
  std::size_t finished_ = 0;
  bool running_ = false;
  bool cancel_requested_ = false;
  std::optional<QString> failure_;
  std::jthread worker_;
};

// "3 files selected" and the like, for the Protect page's file label.
QString batch_selection_text(const std::vector<std::filesystem::path>& sources);

}  // namespace lumitra::gui

#pragma once
// One of the sidebar's cloud maintenance actions ("Sync Pending Twins", "Recover
// Registrations") running on a worker thread, so that the window keeps painting and answering
// while the service is slow. The account controls own it and join it: when the action has
// ended, and at the latest when the window closes (before the registry does). The worker touches
// no widget: its outcome reaches the controls as a call queued to the main thread.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <thread>
#include <utility>

namespace lumitra::gui {

class CloudActionWorker {
 public:
  CloudActionWorker() = default;
  ~CloudActionWorker() { join(); }
  CloudActionWorker(const CloudActionWorker&) = delete;
  CloudActionWorker& operator=(const CloudActionWorker&) = delete;

  // From start() until the outcome has been handed back and join() has run.
  bool running() const { return running_; }

  // Main thread. Runs `work` on the worker; what it returns then runs on `receiver`'s thread,
  // unless the receiver has gone by then. `work` must not throw (it returns what to show).
  template <class Receiver>
  void start(Receiver* receiver, std::function<std::function<void()>()> work) {
    join();
    running_ = true;
    QPointer<Receiver> guard(receiver);  // made here, on the receiver's thread
    thread_ = std::thread([receiver, guard, work = std::move(work)] {
      std::function<void()> outcome = work();
      // The receiver outlives the worker (its owner joins it first), so posting is safe; the
      // queued call checks again that it has not gone since.
      QMetaObject::invokeMethod(
          receiver,
          [guard, outcome = std::move(outcome)] {
            if (guard) outcome();
          },
          Qt::QueuedConnection);
    });
  }

  // Main thread: waits for the worker, if any, and marks the action ended.
  void join() {
    if (thread_.joinable()) thread_.join();
    running_ = false;
  }

 private:
  std::thread thread_;
  bool running_ = false;
};

}  // namespace lumitra::gui

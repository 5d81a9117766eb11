#pragma once
// One long piece of the window's work (a protection, a sign-in) on its own thread, so the
// window keeps painting. The work touches no widget; its outcome comes back to the main thread
// as a queued call to this object, which runs `done` only while the receiver it names still
// exists. The thread is always joined: by the next start(), by join(), or by the destructor.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace lumitra::gui {

// What the work returned, or the error it ended with.
template <class R>
struct TaskOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

class WindowTask : public QObject {
  Q_OBJECT

 public:
  explicit WindowTask(QObject* parent = nullptr) : QObject(parent) {}
  ~WindowTask() override { join(); }

  // True from start() until `done` has been called (or skipped).
  bool running() const { return running_; }

  // Runs `work` on a new thread, then `done(outcome)` on this object's thread, unless
  // `receiver` has been destroyed by then. Refused (false) while a task runs.
  template <class R>
  bool start(QObject* receiver, std::function<R()> work,
             std::function<void(TaskOutcome<R>)> done) {
    if (running_) return false;
    join();  // the previous thread has posted its outcome already
    running_ = true;
    QPointer<QObject> guard(receiver);
    thread_ = std::jthread([this, guard, work = std::move(work), done = std::move(done)]() mutable {
      auto outcome = std::make_shared<TaskOutcome<R>>();
      try {
        outcome->value.emplace(work());
      } catch (...) {
        outcome->error = std::current_exception();
      }
      // This object outlives the thread (its destructor joins), so the post is safe; Qt drops
      // the call if the object is deleted before it runs.
      QMetaObject::invokeMethod(
          this,
          [this, guard, outcome, done = std::move(done)]() mutable {
            running_ = false;
            join();
            if (guard) done(std::move(*outcome));
          },
          Qt::QueuedConnection);
    });
    return true;
  }

  // Waits for the thread on the calling (main) thread; `done` still comes later, as a post.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool running_ = false;
  std::jthread thread_;
};

}  // namespace lumitra::gui

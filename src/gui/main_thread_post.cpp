#include "gui/main_thread_post.hpp"

#include <QMetaObject>

namespace lumitra::gui {

bool MainThreadPost::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (receiver_ == nullptr) return false;
  try {
    // Posting an event is safe from any thread while the receiver exists, which the lock
    // guarantees: the receiver closes the post before it is destroyed.
    return QMetaObject::invokeMethod(receiver_, std::move(work), Qt::QueuedConnection);
  } catch (...) {
    return false;  // a post that cannot be made is dropped like one to a closed window
  }
}

void MainThreadPost::close() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace lumitra::gui

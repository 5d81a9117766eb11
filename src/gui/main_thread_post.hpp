#pragma once
// Hands work from another thread to the main thread while the window that receives it lives.
// A worker keeps a shared reference to the post, never to the window: once the window has gone
// (or closed the post), whatever the worker posts is dropped instead of reaching freed memory.

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace lumitra::gui {

class MainThreadPost {
 public:
  explicit MainThreadPost(QObject* receiver) : receiver_(receiver) {}

  // Runs `work` later on the receiver's thread, in the order of posting. False (and `work`
  // dropped) once the post is closed. Safe to call from any thread.
  bool post(std::function<void()> work);
  // No post reaches the receiver after this returns. Called on the receiver's thread.
  void close();

 private:
  std::mutex mutex_;  // held while posting, so close() waits for a post under way
  QObject* receiver_;
};

// The receiver's own handle on its post: closes it when the receiver is destroyed, before the
// receiver's object (and the events still queued for it) goes.
class OwnedPost {
 public:
  explicit OwnedPost(QObject* receiver) : post_(std::make_shared<MainThreadPost>(receiver)) {}
  ~OwnedPost() { post_->close(); }
  OwnedPost(const OwnedPost&) = delete;
  OwnedPost& operator=(const OwnedPost&) = delete;
  const std::shared_ptr<MainThreadPost>& shared() const { return post_; }
  MainThreadPost* operator->() const { return post_.get(); }

 private:
  std::shared_ptr<MainThreadPost> post_;
};

}  // namespace lumitra::gui

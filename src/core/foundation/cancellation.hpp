#pragma once
// Work running on a thread of its own can be told to stop: while a CancelScope lives on that
// thread, a network transfer under way there ends at its next progress report (within about a
// second) and a new one does not start, and long loops ask between their steps. So a window
// that closes while a web search waits on a slow service joins its worker at once instead of
// waiting out the service's time-outs.

#include <stop_token>

namespace lumitra {

class CancelScope {
 public:
  explicit CancelScope(std::stop_token stop);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::stop_token previous_;
};

// Whether the innermost CancelScope of this thread has been told to stop.
bool cancel_requested() noexcept;

}  // namespace lumitra

#pragma once
// The one owner of C library handles: a std::unique_ptr whose deleter calls the library's own
// release function. A class of its own is kept only for handles with more life than "free it
// once" (a database connection, a statement).
//
//   using CipherCtx = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
//   CipherCtx ctx(EVP_CIPHER_CTX_new());

#include <memory>

namespace lumitra {

// Calls Release once on a handle that is not null.
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) Release(handle);
  }
};

template <typename T, auto Release>
using Handle = std::unique_ptr<T, ReleaseWith<Release>>;

// For handles that are not pointers (file descriptors): the value stands in for unique_ptr's
// pointer, with `Null` as its empty value.
template <typename T, T Null>
class HandleValue {
 public:
  HandleValue(std::nullptr_t = nullptr) noexcept {}  // NOLINT: unique_ptr needs this
  explicit HandleValue(T value) noexcept : value_(value) {}
  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Null; }
  friend bool operator==(HandleValue a, HandleValue b) noexcept { return a.value_ == b.value_; }

 private:
  T value_ = Null;
};

template <typename T, T Null, auto Release>
struct ReleaseValueWith {
  using pointer = HandleValue<T, Null>;
  void operator()(pointer handle) const noexcept {
    if (handle) Release(handle.get());
  }
};

template <typename T, T Null, auto Release>
using ValueHandle = std::unique_ptr<HandleValue<T, Null>, ReleaseValueWith<T, Null, Release>>;

}  // namespace lumitra

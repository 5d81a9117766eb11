#pragma once
// Helpers shared by the fuzz harnesses. Each harness defines LLVMFuzzerTestOneInput (and, when
// it needs one-time setup, LLVMFuzzerInitialize); built with libFuzzer it is a fuzzer, built
// with replay_main.cpp it replays a saved corpus as a plain test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace lumitra::fuzz {

// A broken property: says which one and stops the process, so that the fuzzer keeps the input
// and a replay fails.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

#define LUMITRA_FUZZ_CHECK(condition)                                                   \
  do {                                                                                  \
    if (!(condition)) ::lumitra::fuzz::fail(__FILE__ ":" LUMITRA_FUZZ_LINE ": " #condition); \
  } while (0)
#define LUMITRA_FUZZ_STR2(x) #x
#define LUMITRA_FUZZ_STR(x) LUMITRA_FUZZ_STR2(x)
#define LUMITRA_FUZZ_LINE LUMITRA_FUZZ_STR(__LINE__)

// Reads an input from the front: single bytes for choices, the rest as text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The next byte, or 0 when none is left.
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  // Up to the next `separator` (dropped), or the rest.
  std::string_view until(char separator) {
    std::string_view rest = this->rest_view();
    std::size_t at = rest.find(separator);
    std::string_view part = rest.substr(0, at);
    std::size_t taken = at == std::string_view::npos ? rest.size() : at + 1;
    data_ += taken;
    size_ -= taken;
    return part;
  }
  std::string_view rest() {
    std::string_view all = rest_view();
    data_ += size_;
    size_ = 0;
    return all;
  }

 private:
  std::string_view rest_view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace lumitra::fuzz

#pragma once
// Shared test fixtures: temporary directories, child processes, the machine's python3.

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumitra::test {

// A fresh directory under the system temporary directory, removed (recursively) at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;  // written to standard input
  // Environment changes: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Debian's python3 (never a user-installed interpreter), with json, numpy, cryptography, PIL.
std::string python3();
// Runs tests/py/<script> with arguments.
ProcessResult run_python_script(const std::string& script, const std::vector<std::string>& args,
                                const ProcessOptions& options = {});
// Runs inline python code.
ProcessResult run_python_code(const std::string& code, const std::vector<std::string>& args = {},
                              const ProcessOptions& options = {});

// Peak-memory checks need a process of their own: a process's peak never comes down, so after
// a hungrier test an increase would measure nothing. run_test_alone runs one test of this
// executable ("Suite.Name") by itself in a new process; inside it, running_alone() is true.
// A test meant only for that runs its body when running_alone() and is skipped otherwise.
ProcessResult run_test_alone(const std::string& name);
bool running_alone();
// For a test that measures peak memory, as its first statement: `if (!in_own_process()) return;`.
// Outside such a process it runs the current test there, checks that it passed, and returns
// false; inside it returns true and the test goes on to measure.
bool in_own_process();
// This process's peak resident memory so far, in KiB.
long peak_memory_kib();

// Makes every write of this process past `bytes` fail with EFBIG, as a full disk would, for a
// scope (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  sighandler_t handler_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace lumitra::test

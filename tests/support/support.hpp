#pragma once
// Shared test fixtures: temporary directories, child processes, the machine's python3.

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

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace lumitra::test

/*
 * Runs child processes with captured output, and gives tests temporary directories, a file size
 * limit, a peak memory reading and whole-file reads and writes. The python helpers and
 * run_test_alone end in run_process, which feeds input and drains both outputs in one poll loop,
 * then reaps the child. in_own_process starts the current test again through run_test_alone; an
 * environment variable marks the inner run, which stops the recursion. TempDir and FileSizeLimit
 * undo in their destructors what their constructors set up.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace lumitra::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the name is known only after the call.
  std::string pattern = (fs::temp_directory_path() / "lumitra-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable even if a test tightened permissions.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Access is added before increment descends, so a closed directory can still be entered.
    // Symlinks are left out because permissions follows them and would change a directory outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // end of file from it. The copies dup2 makes lack the flag, so 0, 1 and 2 survive execve.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!options.env.count(name)) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  // The pointers refer into env_strings, so they are taken only once it has stopped growing. All
  // of this is built before fork, as allocating in the child of a threaded process could deadlock.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // 126 means the directory change failed and 127 that execve did; the caller sees them as
    // ordinary exit codes. execve searches no PATH, so argv[0] must be a path, and a relative one
    // is resolved after this chdir.
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    ::execve(c_args[0], c_args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Feed input and drain both outputs without deadlocking.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  ProcessResult result;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buffer[65536];
  // Ends when both outputs reach end of file, not when the child exits: a grandchild that
  // inherited them keeps the loop going.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // poll also reports hangups and errors nobody asked for, so a closed output gets to read,
      // which returns 0.
      if (!fds[k].revents) continue;
      if (fds[k].fd == in_fd) {
        // The pipe may take only part: if 65536 of 100000 bytes fit, the other 34464 wait for
        // later rounds.
        ssize_t w = ::write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that closed its input makes write fail with EPIPE, and the rest of the input is
        // dropped.
        if (w < 0 || written == options.input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[k].fd, buffer, sizeof buffer);
      if (r <= 0) {
        ::close(fds[k].fd);
        (fds[k].fd == out_fd ? out_fd : err_fd) = -1;
      } else {
        (fds[k].fd == out_fd ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
      }
    }
  }
  // The child may close its outputs with input still unread; closing here lets one that waits for
  // end of file finish before waitpid.
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string python3() { return "/usr/bin/python3"; }

ProcessResult run_python_script(const std::string& script, const std::vector<std::string>& args,
                                const ProcessOptions& options) {
  std::vector<std::string> argv = {python3(), std::string(LUMITRA_TEST_PY_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

ProcessResult run_python_code(const std::string& code, const std::vector<std::string>& args,
                              const ProcessOptions& options) {
  std::vector<std::string> argv = {python3(), "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

namespace {
constexpr const char* kAloneVariable = "LUMITRA_TEST_ALONE";
}  // namespace

ProcessResult run_test_alone(const std::string& name) {
  ProcessOptions options;
  options.env[kAloneVariable] = "1";
  return run_process({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
                     options);
}

bool running_alone() {
  const char* value = std::getenv(kAloneVariable);
  return value != nullptr && std::string_view(value) == "1";
}

bool in_own_process() {
  if (running_alone()) return true;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const ProcessResult result =
      run_test_alone(std::string(info->test_suite_name()) + "." + info->name());
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // A filter that matches no test also exits with 0, so the exit code alone would not prove that
  // the test ran.
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out;
  return false;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) : handler_(::signal(SIGXFSZ, SIG_IGN)) {
  ::getrlimit(RLIMIT_FSIZE, &old_);
  struct rlimit small = old_;
  // Only the soft limit changes. Lowering the hard one could not be undone by an unprivileged
  // process.
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::signal(SIGXFSZ, handler_);
}

long peak_memory_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets the failure bit of s, not an exception, and gives an empty string.
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

}  // namespace lumitra::test

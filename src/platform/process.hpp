#pragma once
// The one process runner: an argument vector (never a shell), its own process
// group, close-on-exec for every descriptor but the three it sets, standard
// input closed unless asked, output to pipes, a file or nowhere. Ending a
// process ends its whole group (SIGKILL). SIGPIPE is ignored process-wide by
// `ignore_sigpipe()` at start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::platform {

enum class Output {
  discard,
  pipe,
  file,
  merge_into_stdout,  // stderr only
  inherit,            // the launcher's own stream (what it started with)
};

struct ProcessOptions {
  std::filesystem::path program;       // absolute, or looked up on the launcher's PATH when relative without '/'
  std::vector<std::string> args;       // not including argv[0]
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env_set;   // added or replaced
  std::vector<std::string> env_unset;
  bool inherit_env = true;
  bool stdin_pipe = false;             // false: /dev/null
  Output stdout_mode = Output::pipe;
  Output stderr_mode = Output::pipe;
  std::optional<std::filesystem::path> output_file;  // for Output::file (appended)
  // A new session (setsid) in place of only a new group: the program has no
  // controlling terminal, so closing the launcher's terminal never reaches it
  // and it can never read from or stop on that terminal. Ending the tree
  // works the same (the session leader leads its own group).
  bool new_session = false;
};

struct ExitStatus {
  std::optional<int> code;     // set when exited normally
  std::optional<int> signal;   // set when killed by a signal
  bool success() const { return code && *code == 0; }
  // A single number for reporting: the exit code, or 128 + signal.
  int reported_code() const { return code ? *code : 128 + signal.value_or(0); }
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> start(const ProcessOptions& options);
  ~Process();  // closes pipes; does not kill

  int pid() const { return pid_; }
  int stdout_fd() const { return stdout_fd_; }  // -1 when not piped
  int stderr_fd() const { return stderr_fd_; }
  int stdin_fd() const { return stdin_fd_; }
  void close_stdin();
  // Hands one of the process's pipes (stdin_fd, stdout_fd or stderr_fd) to
  // the caller, who closes it; the process forgets it. -1 for any other.
  int release_pipe(int fd);
  Status write_stdin(std::string_view bytes);

  // Blocks until the process exits.
  ExitStatus wait();
  // Waits at most `timeout`; nullopt when still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to the whole process group.
  void kill_tree();
  // Reads one line (without '\n') from a piped stream; nullopt at end.
  // Lines longer than `max_line` are split. One thread may read stdout while
  // another reads stderr; wait, wait_for and kill_tree may be called from any
  // thread.
  std::optional<std::string> read_line(int fd, std::size_t max_line = 64 * 1024);

 private:
  Process() = default;
  int pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
  std::map<int, std::string> buffers_;
  std::mutex status_mutex_;  // guards status_ and the reaping of pid_
  // Reaps when the child has ended (never blocks); true when status_ is set.
  bool try_reap_locked();
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the tree was killed at the limit
};
// Runs to completion with stdin closed, capturing at most `max_output` bytes
// of each stream; kills the tree after `timeout`.
Result<Captured> run_captured(const ProcessOptions& options, std::chrono::milliseconds timeout,
                              std::size_t max_output = 1u << 20);

// PATH search; nullopt when not found or not executable.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

void ignore_sigpipe();

// Fixes the local time zone for this process when TZ is unset: TZ becomes
// ":/etc/localtime", the same local time, read once. Without it glibc reads
// /etc/localtime again at every mktime (libzip calls it for each entry of
// every archive it opens). Call at start, before any thread. Processes this
// runner starts get the environment as it was: the TZ set here is left out.
void pin_local_time_zone();

}  // namespace kelvo::platform

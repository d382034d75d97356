#include "platform/process.hpp"

#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/stopping.hpp"

extern char** environ;

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC from the start: another thread may spawn between pipe and fcntl.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(fmt::format("A pipe for the program could not be made: {}.", std::strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const stdfs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// Set by pin_local_time_zone when it gave TZ its value.
std::atomic<bool> g_pinned_time_zone{false};
constexpr const char* kPinnedTimeZone = ":/etc/localtime";

std::vector<std::string> build_environment(const ProcessOptions& o) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto dropped = [&](std::string_view name) {
    if (o.env_set.count(std::string(name))) return true;

    for (auto& u : o.env_unset)
      if (u == name) return true;
    return false;
  };
  if (o.inherit_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (g_pinned_time_zone.load() && entry.starts_with("TZ=") && entry.substr(3) == kPinnedTimeZone) continue;
      if (!dropped(name_of(entry))) env.emplace_back(entry);
    }
  }
  for (auto& [k, v] : o.env_set) {
    bool unset = false;
    for (auto& u : o.env_unset) unset = unset || u == k;
    if (!unset) env.push_back(k + "=" + v);
  }
  return env;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class Attr {
 public:
  Attr() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
  ~Attr() {
    if (ok_) ::posix_spawnattr_destroy(&a_);
  }
  posix_spawnattr_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t a_;
  bool ok_ = false;
};

std::string program_label(const ProcessOptions& o) { return o.program.filename().string(); }

}  // namespace

std::optional<stdfs::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    stdfs::path p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    auto dir = path.substr(0, colon);
    // An empty or relative entry means "the current folder": skip it so a
    // file dropped in the working folder never shadows a system program.
    if (!dir.empty() && dir.front() == '/') {
      stdfs::path candidate = stdfs::path(dir) / stdfs::path(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void pin_local_time_zone() {
  if (std::getenv("TZ") != nullptr) return;
  if (::setenv("TZ", kPinnedTimeZone, 0) == 0) g_pinned_time_zone = true;
  ::tzset();
}

void ignore_sigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<std::unique_ptr<Process>> Process::start(const ProcessOptions& o) {
  std::string label = program_label(o);
  if (o.program.empty()) return fail("No program was named to start.");
  if (o.stdout_mode == Output::merge_into_stdout)
    return fail("Standard output cannot be merged into itself.");

  // Resolve the program here so the error names it and a relative path never
  // depends on the child's working folder.
  stdfs::path program;
  std::string prog = o.program.string();
  if (o.program.is_absolute()) {
    program = o.program;
  } else if (prog.find('/') == std::string::npos) {
    auto found = find_on_path(prog);
    if (!found) return fail(fmt::format("The program {} was not found on the search path.", prog));
    program = *found;
  } else {
    std::error_code ec;
    program = stdfs::absolute(o.program, ec);
    if (ec) return fail(fmt::format("The program path {} could not be resolved.", prog));
  }
  if (o.cwd) {
    std::error_code ec;
    if (!stdfs::is_directory(*o.cwd, ec))
      return fail(fmt::format("The working folder {} for {} does not exist.", o.cwd->string(), label));
  }

  FileActions fa;
  Attr attr;
  if (!fa.ok() || !attr.ok()) return fail(fmt::format("{} could not be started.", label));

  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  Fd out_file;
  if (o.stdin_pipe) {
    KELVO_ASSIGN_OR_RETURN(auto p, make_pipe());
    in_pipe = std::move(p);
    ::posix_spawn_file_actions_adddup2(fa.get(), in_pipe->read.fd, 0);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }

  bool needs_file = o.stdout_mode == Output::file || o.stderr_mode == Output::file;
  if (needs_file) {
    if (!o.output_file) return fail(fmt::format("No output file was given for {}.", label));
    int f = ::open(o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (f < 0)
      return fail(fmt::format("The output file {} could not be opened: {}.", o.output_file->string(),
                              std::strerror(errno)));
    out_file = Fd(f);
  }

  auto route = [&](Output mode, int target, std::optional<Pipe>& pipe) -> Status {
    switch (mode) {
      case Output::discard:
        ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0);
        break;
      case Output::pipe: {
        KELVO_ASSIGN_OR_RETURN(auto p, make_pipe());
        pipe = std::move(p);
        ::posix_spawn_file_actions_adddup2(fa.get(), pipe->write.fd, target);
        break;
      }
      case Output::file:
        ::posix_spawn_file_actions_adddup2(fa.get(), out_file.fd, target);
        break;
      case Output::merge_into_stdout:
        ::posix_spawn_file_actions_adddup2(fa.get(), 1, target);
        break;
      case Output::inherit:
        break;  // 1 and 2 are not close-on-exec: the child has the launcher's own
    }
    return ok();
  };
  KELVO_TRY(route(o.stdout_mode, 1, out_pipe));
  KELVO_TRY(route(o.stderr_mode, 2, err_pipe));
  if (o.cwd) ::posix_spawn_file_actions_addchdir_np(fa.get(), o.cwd->c_str());
  // Whatever another part of the program opened without O_CLOEXEC, the child
  // gets only 0, 1 and 2.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  // Own process group so ending the tree reaches every descendant; default
  // signal dispositions and an empty mask, because ignored signals (SIGPIPE)
  // and blocked ones would otherwise pass through exec.
  sigset_t def, empty;
  sigfillset(&def);
  sigemptyset(&empty);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigdefault(attr.get(), &def);
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  // setsid also makes the child lead a new group; asking for both would fail
  // the spawn (a session leader cannot change its group).
  const short group_flag = o.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setflags(attr.get(), group_flag | POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store;
  argv_store.reserve(o.args.size() + 1);
  argv_store.push_back(o.program.string());
  for (auto& a : o.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = build_environment(o);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0)
    return fail(fmt::format("{} could not be started: {}.", label, std::strerror(rc)));

  std::unique_ptr<Process> proc(new Process());
  proc->pid_ = pid;
  if (in_pipe) proc->stdin_fd_ = in_pipe->write.release();
  if (out_pipe) {
    proc->stdout_fd_ = out_pipe->read.release();
    proc->buffers_[proc->stdout_fd_];
  }
  if (err_pipe) {
    proc->stderr_fd_ = err_pipe->read.release();
    proc->buffers_[proc->stderr_fd_];
  }
  // The child's ends close with the Pipe objects here.
  return proc;
}

Process::~Process() {
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Process::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int Process::release_pipe(int fd) {
  if (fd < 0) return -1;
  for (int* own : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*own == fd) {
      *own = -1;
      return fd;
    }
  }
  return -1;
}

Status Process::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return fail("The program's input is not open.");
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return fail("The program closed its input.");
      return fail(fmt::format("Writing to the program failed: {}.", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

bool Process::try_reap_locked() {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode(raw);
    return true;
  }
  if (r < 0) {
    // Someone else reaped it (a SIGCHLD handler set to ignore); nothing to report.
    status_ = ExitStatus{};
    return true;
  }
  return false;
}

ExitStatus Process::wait() {
  while (true) {
    {
      std::lock_guard lock(status_mutex_);
      if (try_reap_locked()) return *status_;
    }
    // Block until it has ended without reaping, so a second thread waiting
    // at the same time never loses the status.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno != EINTR) {
      std::lock_guard lock(status_mutex_);
      if (!try_reap_locked()) status_ = ExitStatus{};
      return *status_;
    }
  }
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto nap = std::chrono::milliseconds(1);
  while (true) {
    {
      std::lock_guard lock(status_mutex_);
      if (try_reap_locked()) return *status_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(nap, left));
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
}

void Process::kill_tree() {
  {
    std::lock_guard lock(status_mutex_);
    // The group outlives its leader while any member lives, so this still
    // reaches descendants of a leader that has already ended.
    ::kill(-pid_, SIGKILL);
    if (!status_) ::kill(pid_, SIGKILL);
  }
  wait();
}

std::optional<std::string> Process::read_line(int fd, std::size_t max_line) {
  if (fd < 0) return std::nullopt;
  if (max_line == 0) max_line = 1;
  // Entries for the two pipes exist from start(), so two threads reading
  // stdout and stderr only look up, never insert.
  auto it = buffers_.find(fd);
  if (it == buffers_.end()) it = buffers_.emplace(fd, std::string()).first;
  auto& buf = it->second;
  while (true) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos && nl <= max_line) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    if (buf.size() >= max_line) {
      std::string part = buf.substr(0, max_line);
      buf.erase(0, max_line);
      return part;
    }
    char chunk[8192];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buf.empty()) return std::nullopt;
      std::string rest = std::move(buf);
      buf.clear();
      return rest;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<Captured> run_captured(const ProcessOptions& options, std::chrono::milliseconds timeout,
                              std::size_t max_output) {
  ProcessOptions o = options;
  o.stdin_pipe = false;
  KELVO_ASSIGN_OR_RETURN(auto proc, Process::start(o));
  Captured cap;
  auto deadline = std::chrono::steady_clock::now() + timeout;

  struct Stream {
    int fd;
    std::string* sink;
    bool open;
  };
  std::vector<Stream> streams;
  if (proc->stdout_fd() >= 0) streams.push_back({proc->stdout_fd(), &cap.out, true});
  if (proc->stderr_fd() >= 0) streams.push_back({proc->stderr_fd(), &cap.err, true});

  auto drain_one = [&](Stream& s) {
    char chunk[16384];
    ssize_t n = ::read(s.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      s.open = false;
      return;
    }
    // Past the cap the bytes are still read, so the child never blocks on a
    // full pipe, but thrown away.
    std::size_t room = max_output > s.sink->size() ? max_output - s.sink->size() : 0;
    s.sink->append(chunk, std::min(room, static_cast<std::size_t>(n)));
  };

  bool exited = false;
  while (true) {
    std::vector<pollfd> fds;
    std::vector<Stream*> which;
    for (auto& s : streams)
      if (s.open) {
        fds.push_back({s.fd, POLLIN, 0});
        which.push_back(&s);
      }
    if (fds.empty()) break;
    auto now = std::chrono::steady_clock::now();
    // The launcher is closing: the child is ended below, as at its deadline.
    if (now >= deadline || stopping()) break;
    // Short slices: the child may end while a descendant still holds a pipe
    // open, and its end must be noticed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int slice = static_cast<int>(std::min<long long>(left, exited ? 0 : 50));
    int r = ::poll(fds.data(), fds.size(), slice);
    if (r < 0 && errno != EINTR) break;
    bool any = false;
    for (std::size_t i = 0; r > 0 && i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        drain_one(*which[i]);
        any = true;
      }
    if (exited && !any) break;  // the child is gone and nothing more is buffered
    if (!exited && proc->wait_for(std::chrono::milliseconds(0))) exited = true;
  }

  auto now = std::chrono::steady_clock::now();
  auto left = now >= deadline || stopping() ? std::chrono::milliseconds(0)
                                            : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (auto st = proc->wait_for(left)) {
    cap.status = *st;
  } else {
    cap.timed_out = true;
    proc->kill_tree();
    cap.status = proc->wait();
  }
  return cap;
}

}  // namespace kelvo::platform

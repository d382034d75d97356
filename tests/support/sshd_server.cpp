/*
 * Runs a private OpenSSH daemon on a loopback port for the SFTP tests, with its files in a
 * temporary folder and a separate chroot jail. Construction clears what dead test processes left,
 * makes folders and keys, writes the config, then starts the daemon and waits until it answers.
 * The port, both folders and the daemon's pid are the shared state: the config is built from the
 * port and folders, and the session methods find their targets by walking the process tree down
 * from the pid. Stopping resets the pid, so the destructor and a restart can both call it.
 */
#include "support/sshd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <set>
#include <thread>

#include "platform/process.hpp"

namespace kelvo::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kSecret = "/var/lib/kelvo-tests/sftp-password";

// A file that cannot be opened yields an empty string rather than an error. The callers rely on
// this: the orphan sweep takes empty as "not written", and kill_sessions takes an empty stat as
// "process gone".
std::string slurp_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once something answers the SSH version exchange on the port.
bool answers_ssh(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Bounds the wait on a listener that accepts but sends nothing, so one probe cannot hang the
    // start loop.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8] = {};
    // An SSH server speaks first, with a line such as "SSH-2.0-...", so nothing has to be sent.
    // MSG_WAITALL keeps a short first segment from counting as a wrong answer.
    ok = ::recv(fd, buf, 4, MSG_WAITALL) == 4 && std::string_view(buf, 4) == "SSH-";
  }
  ::close(fd);
  return ok;
}

// The first element is the program and the rest its arguments, so argv must not be empty. The
// exception carries the program's error output if it ran, or the launch error if it did not.
void run_or_throw(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  auto r = platform::run_captured(o, std::chrono::seconds(60));
  if (!r.has_value() || !r->status.success())
    throw std::runtime_error("failed: " + argv.front() + " " + (r.has_value() ? r->err : r.error().message));
}

// mkdtemp replaces the trailing XXXXXX in place, hence the copy. It creates the folder with mode
// 0700; the chmod to 0755 lets the unprivileged SFTP users pass through to their own files.
std::string make_temp_folder(const std::string& pattern) {
  std::string t = pattern;
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp " + pattern);
  ::chmod(t.c_str(), 0755);
  return t;
}

void chown_to(const fs::path& path, const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    throw std::runtime_error("cannot hand " + path.string() + " to " + user);
}

// Each server's folder names its owner (the test process), its daemon and
// its jail. A test process that was killed (a time-out) leaves its daemon
// running: the next server stops it and removes its folders.
void sweep_orphans() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with("kelvo-sshd-")) continue;
    const auto owner_text = slurp_file(e.path() / "owner");
    if (owner_text.empty()) continue;  // still being made, or not ours
    const pid_t owner = static_cast<pid_t>(std::stol(owner_text));
    // Signal 0 only tests for existence. Any failure other than ESRCH, such as EPERM, still means
    // a live owner, so its folder is left alone.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    const auto daemon_text = slurp_file(e.path() / "sshd.pid");
    if (!daemon_text.empty()) {
      // Only that very daemon: its command line names this folder.
      const pid_t daemon = static_cast<pid_t>(std::stol(daemon_text));
      // The pid may have been reused since the file was written. The arguments in cmdline are
      // separated by NUL bytes, but the config path is a single argument, so a plain search finds
      // it.
      const auto cmdline = slurp_file("/proc/" + std::to_string(daemon) + "/cmdline");
      if (cmdline.find(e.path().string() + "/etc/sshd_config") != std::string::npos) ::kill(daemon, SIGKILL);
    }
    const auto jail = slurp_file(e.path() / "jail");
    // The prefix check keeps an empty or damaged jail file from sending remove_all, run as root,
    // to some other path.
    if (jail.starts_with("/run/kelvo-sshd-")) fs::remove_all(jail, ec);
    fs::remove_all(e.path(), ec);
  }
}

}  // namespace

// Returns the reason the server cannot run here, or nullopt when it can. The constructor throws
// the same text.
std::optional<std::string> SshdServer::unavailable() {
  if (::geteuid() != 0) return "the SFTP tests start their own sshd and need root";
  if (::access(kSshd, X_OK) != 0 || ::access(kKeygen, X_OK) != 0)
    return "openssh-server is not installed (run scripts/install-deps.sh)";
  if (!::getpwnam(plain_user().c_str()) || !::getpwnam(chroot_user().c_str()) || ::access(kSecret, R_OK) != 0)
    return "the SFTP test users are missing (run scripts/install-deps.sh)";
  return std::nullopt;
}

SshdServer& SshdServer::shared() {
  // If construction throws, the static stays uninitialised and the next call tries again. The
  // reaper is set up only after a success, and its destructor at exit stops the daemon and removes
  // the folders.
  static SshdServer* server = new SshdServer();  // lives until the program exits
  static struct Reaper {
    ~Reaper() { delete server; }
  } reaper;
  return *server;
}

SshdServer::SshdServer() : SshdServer(Options{}) {}

SshdServer::SshdServer(Options options) : options_(options) {
  if (auto why = unavailable()) throw std::runtime_error(*why);
  sweep_orphans();
  password_ = slurp_file(kSecret);
  while (!password_.empty() && (password_.back() == '\n' || password_.back() == '\r')) password_.pop_back();
  // Debian's sshd refuses to start without this privilege separation directory.
  fs::create_directories("/run/sshd");
  root_ = make_temp_folder("/tmp/kelvo-sshd-XXXXXX");
  fs::create_directory(root_ / "etc");
  // Holds the private host keys, the config and the log, so only root may enter, although the
  // folder above is open to all.
  fs::permissions(root_ / "etc", fs::perms::owner_all);
  files_ = root_ / "files";
  fs::create_directory(files_);
  chown_to(files_, plain_user());
  // The jail: every component root-owned, not group- or world-writable.
  jail_ = make_temp_folder("/run/kelvo-sshd-XXXXXX");
  std::ofstream(root_ / "jail") << jail_.string();
  // Written after the jail file, because the sweep skips folders without an owner: once a folder
  // can be swept, its jail path is already on record.
  std::ofstream(root_ / "owner") << ::getpid();
  // The jail's root must stay root-owned, so the chrooted user gets this subfolder to write in and
  // sees it as /data.
  chroot_data_ = jail_ / "data";
  fs::create_directory(chroot_data_);
  chown_to(chroot_data_, chroot_user());
  // Must come before write_config, which puts the port into ListenAddress.
  port_ = free_port();
  generate_host_keys();
  if (options_.client_key) {
    run_or_throw({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", client_key_file().string()});
    // Read with the user's rights, so outside the root-only folder.
    fs::copy_file(client_key_file().string() + ".pub", root_ / "authorized_keys");
    fs::permissions(root_ / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
  }
  write_config();
  start();
}

SshdServer::~SshdServer() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::remove_all(jail_, ec);
}

void SshdServer::generate_host_keys() {
  const auto etc = root_ / "etc";
  std::error_code ec;
  // Old keys go first because ssh-keygen asks before overwriting a file, which would stall a
  // restart with new keys.
  for (auto name : {"ssh_host_ed25519_key", "ssh_host_rsa_key"}) {
    fs::remove(etc / name, ec);
    fs::remove(etc / (std::string(name) + ".pub"), ec);
  }
  if (!options_.rsa_only)
    run_or_throw({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", (etc / "ssh_host_ed25519_key").string()});
  run_or_throw({kKeygen, "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "", "-f", (etc / "ssh_host_rsa_key").string()});
  // The key the launcher's fixed order picks first: Ed25519 where there is one.
  const auto first = etc / (options_.rsa_only ? "ssh_host_rsa_key.pub" : "ssh_host_ed25519_key.pub");
  platform::ProcessOptions o;
  o.program = kKeygen;
  o.args = {"-l", "-E", "sha256", "-f", first.string()};
  auto r = platform::run_captured(o, std::chrono::seconds(30));
  if (!r.has_value() || !r->status.success()) throw std::runtime_error("ssh-keygen -l failed");
  // The output looks like "256 SHA256:abc... comment (ED25519)": the first word is the key size,
  // the second the fingerprint that is kept.
  std::istringstream words(r->out);
  std::string bits;
  words >> bits >> fingerprint_;
}

void SshdServer::write_config() {
  const auto etc = root_ / "etc";
  std::ofstream c(etc / "sshd_config");
  c << "ListenAddress 127.0.0.1:" << port_ << "\n";
  if (!options_.rsa_only) c << "HostKey " << (etc / "ssh_host_ed25519_key").string() << "\n";
  c << "HostKey " << (etc / "ssh_host_rsa_key").string() << "\n"
    << "PidFile none\n"
    << "UsePAM no\n"
    << "PermitRootLogin no\n"
    << "AllowUsers " << plain_user() << " " << chroot_user() << "\n"
    << "KbdInteractiveAuthentication no\n";
  // In AuthenticationMethods a space separates alternatives, so "password publickey" accepts
  // either one; a comma would demand both.
  if (options_.password_login && options_.client_key)
    c << "PasswordAuthentication yes\nPubkeyAuthentication yes\nAuthenticationMethods password publickey\n"
      << "AuthorizedKeysFile " << (root_ / "authorized_keys").string() << "\n";
  else if (options_.password_login)
    c << "PasswordAuthentication yes\nPubkeyAuthentication no\nAuthenticationMethods password\n";
  else
    c << "PasswordAuthentication no\nPubkeyAuthentication yes\nAuthenticationMethods publickey\n";
  c << "StrictModes no\n"
    << "MaxStartups 64\n"
    << "LogLevel DEBUG1\n";
  // Without SFTP the config ends here, so logins still work but no sftp subsystem is offered. The
  // Match blocks must stay last, since each one applies to every line up to the next Match or the
  // end of the file.
  if (!options_.sftp) return;
  c << "Subsystem sftp internal-sftp\n"
    << "Match User " << plain_user() << "\n"
    << "  ForceCommand internal-sftp\n"
    << "Match User " << chroot_user() << "\n"
    << "  ChrootDirectory " << jail_.string() << "\n"
    << "  ForceCommand internal-sftp -d /data\n";
}

void SshdServer::start() {
  platform::ProcessOptions o;
  o.program = kSshd;
  // -D keeps sshd in the foreground, so the started process is the listener itself and stop() can
  // signal and reap it by pid.
  o.args = {"-D", "-f", (root_ / "etc" / "sshd_config").string(), "-E", (root_ / "etc" / "sshd.log").string()};
  o.stdout_mode = platform::Output::discard;
  o.stderr_mode = platform::Output::discard;
  auto p = platform::Process::start(o);
  if (!p.has_value()) throw std::runtime_error("sshd did not start: " + p.error().message);
  pid_ = (*p)->pid();
  (*p).release();  // reaped in stop()
  // The config turns sshd's own pid file off; this one is what sweep_orphans reads if the test
  // process dies.
  std::ofstream(root_ / "sshd.pid", std::ios::trunc) << pid_;
  // Up to 200 probes with 25 ms between them, so about five seconds when connections are refused
  // at once.
  for (int i = 0; i < 200; ++i) {
    if (answers_ssh(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("sshd did not answer on its port; log: " + log());
}

// Sessions are killed before the listener, because they are found as its descendants and would be
// reparented once it has gone. Does nothing when no daemon is running.
void SshdServer::stop() {
  if (pid_ <= 0) return;
  continue_sessions();
  for (pid_t child : session_pids()) ::kill(child, SIGKILL);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After about one second of polling SIGTERM is backed up by SIGKILL, leaving roughly another
    // second to reap the process.
    if (i == 100) ::kill(pid_, SIGKILL);
  }
  pid_ = -1;
}

// The port and the config stay as they are, so a client sees the same address with a different
// host key.
void SshdServer::restart_with_new_host_keys() {
  stop();
  generate_host_keys();
  start();
}

// Lists all descendants of the daemon, not the daemon itself: one pass over /proc collects pid and
// parent pairs, then the tree is walked from the listener.
std::vector<pid_t> SshdServer::session_pids() const {
  std::vector<pid_t> out;
  if (pid_ <= 0) return out;
  std::vector<pid_t> parents{pid_};
  std::vector<std::pair<pid_t, pid_t>> table;  // pid, parent
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp_file(e.path() / "stat");
    // The process name in stat is in parentheses and may itself hold spaces or parentheses, so the
    // last one ends it. For "812 (sshd) S 800 ..." the text from close + 2 is "S 800 ...", giving
    // state S and parent 800.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) table.emplace_back(std::stoi(name), ppid);
  }
  // A breadth-first walk: parents grows while it is read, so children of children are reached too.
  // It is indexed because push_back may move its storage.
  for (std::size_t i = 0; i < parents.size(); ++i)
    for (auto [pid, ppid] : table)
      if (ppid == parents[i]) {
        parents.push_back(pid);
        out.push_back(pid);
      }
  return out;
}

void SshdServer::stop_sessions() {
  // A session's monitor forks its user child right after a login; one that
  // forked between a scan and the stops is caught by the next scans.
  std::set<pid_t> stopped;
  // Ends after three scans in a row without a new process, or after 50 rounds. If the first scan
  // finds two and later ones none, that makes four rounds.
  for (int quiet = 0, round = 0; quiet < 3 && round < 50; ++round) {
    bool found = false;
    for (pid_t p : session_pids())
      if (stopped.insert(p).second) {
        ::kill(p, SIGSTOP);
        found = true;
      }
    quiet = found ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SshdServer::continue_sessions() {
  for (pid_t p : session_pids()) ::kill(p, SIGCONT);
}

void SshdServer::kill_sessions() {
  // Taken once, before any kill, because a process whose parent has died no longer shows up under
  // the daemon.
  std::vector<pid_t> killed = session_pids();
  for (pid_t p : killed) ::kill(p, SIGKILL);
  // Not our children: wait until /proc no longer lists them (or lists a zombie).
  for (pid_t p : killed) {
    const auto stat = fs::path("/proc") / std::to_string(p) / "stat";
    // Waits at most about one second for each process and then goes on without an error.
    for (int i = 0; i < 500; ++i) {
      const std::string text = slurp_file(stat);
      const auto close = text.rfind(')');
      if (text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

std::string SshdServer::log() const { return slurp_file(root_ / "etc" / "sshd.log"); }

// Gives a file made by the root test process to the user who will reach it over SFTP: the chrooted
// user for paths below the jail, the plain user for the rest. The added slash keeps a sibling
// folder whose name merely begins like the jail's from matching.
void SshdServer::hand_over(const fs::path& path) const {
  const auto text = path.string();
  if (text.starts_with(jail_.string() + "/"))
    chown_to(path, chroot_user());
  else
    chown_to(path, plain_user());
}

}  // namespace kelvo::testing

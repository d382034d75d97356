#pragma once
// One running copy per user: a lock file plus a Unix socket in one private
// folder ($XDG_RUNTIME_DIR, else the launcher data folder). The first start
// holds the lock and listens; a later start finds the lock taken, hands its
// command line to the running copy over the socket and exits. The listener
// reads many later starts side by side, each for a few seconds, so a program
// that opens silent connections cannot keep a real start waiting.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kelvo::shell {

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an
// absolute folder, else the launcher data folder (created private).
Result<std::filesystem::path> single_instance_folder();

class SingleInstance {
 public:
  // Called on the listener thread with the full command line of a later
  // start (program name first).
  using Handler = std::function<void(std::vector<std::string> argv)>;
  struct Forwarded {};  // the running copy took the command line

  // Becomes the running copy, or hands `argv` over. Fails when the lock is
  // taken but the running copy does not answer within a few seconds.
  static Result<std::variant<std::unique_ptr<SingleInstance>, Forwarded>> acquire(
      const std::filesystem::path& folder, const std::vector<std::string>& argv, Handler handler);

  ~SingleInstance();  // stops listening, removes the socket, frees the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void serve();
  // Reads what a later start sent so far into `bytes`; true once the
  // connection is done with (its frame handled and acknowledged, refused, or
  // closed by the peer).
  bool serve_ready(int fd, std::string& bytes);

  Handler handler_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Encodes a command line as one frame: 4-byte big-endian length and a JSON
// array of texts. The reader refuses frames over 1 MiB and anything but an
// array of texts.
std::string encode_command_line(const std::vector<std::string>& argv);
Result<std::vector<std::string>> decode_command_line(std::string_view json_text);

}  // namespace kelvo::shell

#pragma once
// Local inter-process streams: the client end of an endpoint another program
// on this computer listens on, with reads and writes that can be abandoned
// at their waiting points. On Linux an endpoint is a Unix stream socket
// (a path); on Windows it would be a named pipe opened with overlapped I/O.
//
// Every wait ends at the first of: the operation completed, the deadline
// passed, or the caller's interruption became true. The interruption is a
// predicate rung by a `Doorbell`: another thread rings the bell after it
// changed what the predicate reads, the wait wakes, asks the predicate, and
// goes on waiting when it says no (so a stale ring abandons nothing).
//
// A stream whose operation was abandoned half-way stands at an unknown
// position of the byte stream; its owner must close it and never use it
// again. Nothing here knows any protocol spoken over the stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvo::platform::local_ipc {

using Clock = std::chrono::steady_clock;

// Wakes waits of another thread (an eventfd here; an event object on
// Windows). Ringing is cheap and never blocks; rings add up until a waiter
// takes them.
class Doorbell {
 public:
  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring() const;
  // Takes every ring so far (a waiter does this before asking its predicate).
  void take() const;
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

// How long one operation may wait, and what abandons it.
struct WaitLimit {
  std::optional<Clock::time_point> deadline;  // none: no time limit
  const Doorbell* doorbell = nullptr;         // rung when `interrupted` may have changed
  std::function<bool()> interrupted;          // true: abandon the wait
};

// How one operation ended.
enum class IoEnd {
  done,         // every byte was written or read
  failed,       // an error, a write that took nothing, or the end of the stream
  timed_out,    // the deadline passed first
  interrupted,  // the interruption became true first
};

// The client end of one local stream, owned by one user at a time.
class LocalStream {
 public:
  LocalStream() = default;
  ~LocalStream();
  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  // Opens an existing endpoint for reading and writing. Nothing when it does
  // not exist, refuses, is not a stream endpoint or the name is too long;
  // never waits for a listener.
  static std::optional<LocalStream> open(const std::string& endpoint);

  bool is_open() const { return fd_ >= 0; }
  // Writes all of `bytes`, continuing after partial writes.
  IoEnd write_all(std::span<const std::uint8_t> bytes, const WaitLimit& limit);
  // Reads exactly `out.size()` bytes (none for an empty span).
  IoEnd read_exact(std::span<std::uint8_t> out, const WaitLimit& limit);
  // Releases the stream; there is no goodbye.
  void close();

 private:
  explicit LocalStream(int fd) : fd_(fd) {}
  // Waits until the stream is ready for `events` (POLLIN/POLLOUT).
  IoEnd wait(short events, const WaitLimit& limit);
  int fd_ = -1;
};

// The longest endpoint name this platform can open, in bytes (a Unix socket
// address holds 107 bytes and a terminating zero).
std::size_t max_endpoint_bytes();

// Looks up an environment variable; nothing when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// Where the Discord desktop client listens for pipe `index` (0 to 9), in the
// order to try. On Linux: `discord-ipc-<index>` in $XDG_RUNTIME_DIR, $TMPDIR,
// $TMP, $TEMP and /tmp (each folder once, in this order), each directly and
// in the Flatpak (`app/com.discordapp.Discord/`) and Snap (`snap.discord/`)
// sub-folders; names longer than `max_endpoint_bytes()` are left out. On
// Windows it is the one pipe `\\?\pipe\discord-ipc-<index>`.
std::vector<std::string> discord_ipc_endpoints(unsigned index, const EnvLookup& env = process_environment);

}  // namespace kelvo::platform::local_ipc

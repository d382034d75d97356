#pragma once
// The command framework every feature registers into: the application handle
// (events, shared state, data folder, task spawning), the per-call reader of
// camelCase arguments, per-call channels and the command table. The dispatch
// and the doors live in app/; this file knows no feature.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace kelvo {

// Shared state registered once by type; lives until the program exits.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A per-call channel made by the page and passed as an argument: numbered
// JSON messages in order, then an end marker.
class Channel {
 public:
  using Send = std::function<Status(std::uint64_t channel_id, std::uint64_t index,
                                    const json::Json* message /* null = end */)>;
  Channel(std::uint64_t id, Send send) : id_(id), send_(std::move(send)) {}
  ~Channel() { end(); }
  std::uint64_t id() const { return id_; }
  Status send(const json::Json& message);
  void end();

 private:
  std::uint64_t id_;
  Send send_;
  std::mutex mutex_;
  std::uint64_t next_index_ = 0;
  bool ended_ = false;
};

namespace detail {
class TaskPool;
}

// Held by a task of the application's pools while it waits for something
// outside the launcher that may take minutes (the player fetching files by
// hand): its thread stops counting toward the pool's size meanwhile, so
// however many such waits are open the other commands still find a worker.
// When it goes the task carries on at once, the pool running one task over
// its size until one ends. On a thread of no pool it does nothing.
class WorkerReleased {
 public:
  WorkerReleased();
  ~WorkerReleased();
  WorkerReleased(const WorkerReleased&) = delete;
  WorkerReleased& operator=(const WorkerReleased&) = delete;

 private:
  detail::TaskPool* pool_;
};

// The application handle: what every command and task may reach. Its
// threads start when work first needs them (a pool thread per task waiting,
// up to the pool's size; the two runtime threads at the first io()), so a
// start that runs one command pays for the threads it uses.
class AppHandle {
 public:
  AppHandle(std::size_t worker_threads = 4, std::size_t blocking_threads = 4);
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  events::EventBus& events() { return events_; }
  Status emit_event(std::string_view name, const json::Json& payload) {
    return events_.emit(name, payload);
  }
  StateRegistry& states() { return states_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.try_get<T>();
  }

  // The launcher data folder. Creates nothing; callers turn a failure into
  // their own sentence.
  Result<std::filesystem::path> resolve_launcher_data_folder() const;
  void set_data_folder_resolver(std::function<Result<std::filesystem::path>()> fn);

  // A long-lived task on the async runtime; never awaited or cancelled.
  void spawn(std::function<void()> task);
  // Work that blocks (copies, archives, installers, scans).
  void run_blocking(std::function<void()> task);
  // A thread of its own for work that lasts as long as a child process (the
  // monitor of a running game), so it never holds a pool thread. It starts at
  // once; shutdown waits for it. Refused (false) once shutdown has begun.
  bool spawn_thread(std::function<void()> task);
  boost::asio::io_context& io();
  void shutdown();

 private:
  events::EventBus events_;
  StateRegistry states_;
  std::function<Result<std::filesystem::path>()> data_folder_;
  mutable std::mutex data_folder_mutex_;
  boost::asio::io_context io_;
  std::unique_ptr<void, void (*)(void*)> work_guard_{nullptr, nullptr};
  bool io_started_ = false;  // under threads_mutex_
  std::vector<std::thread> io_threads_;
  std::unique_ptr<detail::TaskPool> workers_;
  std::unique_ptr<detail::TaskPool> blocking_;
  struct OwnThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mutex_;
  std::vector<OwnThread> threads_;
  bool threads_closed_ = false;
  std::atomic<bool> stopped_{false};
};

// Runs `fn` on the blocking pool and waits for its answer; nothing when it
// threw or the pool dropped it before it ran (at shutdown).
template <class F>
auto run_blocking_and_wait(AppHandle& app, F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  app.run_blocking([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

// The JSON kind of one declared argument. `number` is any JSON number (the
// typed readers still check range and fraction); `channel` is a per-call
// channel object; `any` is any value.
enum class ArgKind { string, boolean, number, object, array, any, channel };

// The name `kelvo-launcher commands` prints for a kind ("string", …).
std::string_view arg_kind_name(ArgKind kind);

// One argument a command reads: its camelCase key, its kind, and whether the
// caller may leave it out (or send null).
struct ArgSpec {
  std::string key;
  ArgKind kind;
  bool optional = false;
};

struct CommandEntry;

// One command call: its name, its arguments and the handle. Readers answer
// the command layer's argument error, naming the argument and the command.
// A call made for a table entry knows the entry's declared arguments: reading
// a key it does not declare (or as another kind) is refused, so a declaration
// that forgot a key shows in the first test that runs the command.
class Call {
 public:
  using ChannelFactory = std::function<std::shared_ptr<Channel>(std::uint64_t id)>;
  // `args` is the strictly parsed arguments object of the request. A call
  // made this way has no declared arguments and reads any key.
  Call(std::string command, json::Value args, AppHandle& app, ChannelFactory channels = {});
  // Convenience for internal callers and tests: the JSON is re-read strictly.
  Call(std::string command, const json::Json& args, AppHandle& app, ChannelFactory channels = {});
  // A call of `entry`, with its name and declared arguments.
  Call(const CommandEntry& entry, json::Value args, AppHandle& app, ChannelFactory channels = {});
  Call(const CommandEntry& entry, const json::Json& args, AppHandle& app, ChannelFactory channels = {});

  // Checks the arguments against the declaration before any body runs: each
  // required key present and not null, each present key of its declared kind.
  // Keys the command does not declare are ignored. No declaration: ok.
  Status check_declared_arguments() const;

  const std::string& command() const { return command_; }
  AppHandle& app() { return app_; }
  json::Json raw_args() const { return args_.to_json(); }

  template <class T>
  std::shared_ptr<T> state() {
    return app_.state<T>();
  }

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::uint8_t> u8(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::vector<std::string>> string_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> opt_string_list(std::string_view key) const;
  // Any JSON value (required; null allowed only when `allow_null`).
  Result<json::Json> any(std::string_view key, bool allow_null = true) const;
  // An object argument read as a strict record (duplicates refused); the
  // reader `fn` maps reader errors to the argument error.
  template <class T>
  Result<T> record(std::string_view key, const std::function<Result<T>(const json::Record&)>& fn) const {
    if (auto d = declared(key, ArgKind::object); !d.has_value()) return fail(d.error());
    auto rec = record_value(key);
    if (!rec.has_value()) return fail(rec.error());
    auto out = fn(*rec);
    if (!out.has_value()) return fail(argument_error(key, out.error().message));
    return out;
  }
  template <class T>
  Result<std::optional<T>> opt_record(std::string_view key,
                                      const std::function<Result<T>(const json::Record&)>& fn) const {
    if (auto d = declared(key, ArgKind::object); !d.has_value()) return fail(d.error());
    if (!present(key)) return std::optional<T>{};
    auto r = record<T>(key, fn);
    if (!r.has_value()) return fail(r.error());
    return std::optional<T>(std::move(*r));
  }
  // A per-call channel argument ({"__kelvoChannel": id}).
  Result<std::shared_ptr<Channel>> channel(std::string_view key) const;

  bool present(std::string_view key) const;  // present and not null
  Error argument_error(std::string_view key, std::string_view reason) const;

 private:
  Result<json::Record> record_value(std::string_view key) const;
  Result<json::Value> value(std::string_view key) const;
  // Refuses a read of a key the declaration lacks or gives another kind
  // (`any` reads a key of every kind).
  Status declared(std::string_view key, ArgKind read_as) const;
  std::string command_;
  json::Value args_;
  AppHandle& app_;
  ChannelFactory channels_;
  std::optional<std::vector<ArgSpec>> specs_;  // nullopt: no declaration to check
};

enum class CommandKind { sync, async };
using Handler = std::function<Result<json::Json>(Call&)>;

struct CommandEntry {
  std::string name;
  CommandKind kind;
  std::vector<ArgSpec> args;  // every key the handler reads
  Handler handler;
};

// The registry of commands. Every registration declares the arguments its
// handler reads; the dispatcher checks them before the body runs and
// `kelvo-launcher commands` prints them for the window's command map.
class CommandTable {
 public:
  // Names must be snake_case, 1..64 characters, unique.
  void add(std::string name, CommandKind kind, std::vector<ArgSpec> args, Handler handler);
  void add_sync(std::string name, std::vector<ArgSpec> args, Handler handler) {
    add(std::move(name), CommandKind::sync, std::move(args), std::move(handler));
  }
  void add_async(std::string name, std::vector<ArgSpec> args, Handler handler) {
    add(std::move(name), CommandKind::async, std::move(args), std::move(handler));
  }
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // All entries, sorted by name.
  std::vector<const CommandEntry*> entries() const;
  // The table as JSON, sorted by name:
  // [{"name":…,"kind":"sync"|"async","args":{"key":{"kind":…,"optional":true}}}]
  // ("optional" only when true).
  json::Json describe() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Null when a body answers nothing.
inline Result<json::Json> answer_null() { return json::Json(nullptr); }

}  // namespace kelvo

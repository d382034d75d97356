#include "core/command.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

namespace kelvo {

// ---- Channel ---------------------------------------------------------------

Status Channel::send(const json::Json& message) {
  std::lock_guard lock(mutex_);
  if (ended_) return fail("The channel is closed.");
  return send_(id_, next_index_++, &message);
}

void Channel::end() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  if (send_) (void)send_(id_, next_index_++, nullptr);
}

// ---- AppHandle -------------------------------------------------------------

namespace detail {

// A pool that runs at most `limit` tasks at a time on threads that start as
// tasks arrive: a task that finds no thread waiting for work starts one
// while fewer than `limit` run, so as many tasks run at once as with threads
// started up front. A task may give its place up while it waits for
// something outside the launcher (`WorkerReleased`): it no longer counts, and
// a queued task gets a thread; when it takes its place back the pool may run
// one task too many for a moment, and the surplus thread ends once its task
// is done. After stop() no further task starts; tasks still queued are
// dropped unrun, and join() waits for the threads.
class TaskPool {
 public:
  explicit TaskPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  ~TaskPool() {
    stop();
    join();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      ended.swap(ended_);
      queue_.push_back(std::move(task));
      if (!start_thread_if_needed()) {
        queue_.pop_back();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ready_.notify_one();
    }
    for (auto& t : ended) t.join();
  }

  // The calling thread's task stops counting toward the pool's size.
  void release() {
    std::lock_guard lock(mutex_);
    --running_;
    ++released_;
    if (stopped_) return;
    (void)start_thread_if_needed();
    ready_.notify_one();
  }
  // It counts again, also past the size: its task goes on at once.
  void reacquire() {
    std::lock_guard lock(mutex_);
    --released_;
    ++running_;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
  }

  void join() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
      for (auto& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
      dropped.swap(queue_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  static thread_local TaskPool* current;

 private:
  // Under the lock. A queued task without an idle thread to take it gets a
  // new thread while fewer than `limit_` run. False only when no thread could
  // be made and none exists to take the task later.
  bool start_thread_if_needed() {
    if (queue_.size() <= idle_ + starting_ || running_ + idle_ + starting_ >= limit_) return true;
    try {
      std::thread t([this] { work(); });
      ++starting_;
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for a running one, if any.
      return !threads_.empty();
    }
    return true;
  }

  void work() {
    current = this;
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stopped_ || (!queue_.empty() && running_ < limit_); });
      --idle_;
      if (stopped_) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the next wait
      lock.lock();
      --running_;
      if (!queue_.empty()) ready_.notify_one();
      // A thread made while another's task waited outside is surplus once
      // that task came back: enough threads remain for the pool's size.
      if (running_ + idle_ + starting_ >= limit_) {
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          ended_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;  // returned from work(), not yet joined
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // made, not yet waiting for work
  std::size_t running_ = 0;   // tasks that count toward the size
  std::size_t released_ = 0;  // tasks waiting outside, not counted
  bool stopped_ = false;
};

thread_local TaskPool* TaskPool::current = nullptr;

}  // namespace detail

WorkerReleased::WorkerReleased() : pool_(detail::TaskPool::current) {
  if (pool_ != nullptr) pool_->release();
}

WorkerReleased::~WorkerReleased() {
  if (pool_ != nullptr) pool_->reacquire();
}

AppHandle::AppHandle(std::size_t worker_threads, std::size_t blocking_threads)
    : workers_(std::make_unique<detail::TaskPool>(worker_threads)),
      blocking_(std::make_unique<detail::TaskPool>(blocking_threads)) {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  work_guard_ = std::unique_ptr<void, void (*)(void*)>(
      new Guard(io_.get_executor()), [](void* p) { delete static_cast<Guard*>(p); });
}

AppHandle::~AppHandle() { shutdown(); }

boost::asio::io_context& AppHandle::io() {
  std::lock_guard lock(threads_mutex_);
  if (!io_started_ && !threads_closed_) {
    io_started_ = true;
    for (std::size_t i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }
  return io_;
}

void AppHandle::shutdown() {
  if (stopped_.exchange(true)) return;
  // Own threads first: they may still send events or post blocking work.
  std::vector<OwnThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads_closed_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
  work_guard_.reset();
  io_.stop();
  for (auto& t : io_threads_)
    if (t.joinable()) t.join();
  workers_->stop();
  blocking_->stop();
  workers_->join();
  blocking_->join();
}

Result<std::filesystem::path> AppHandle::resolve_launcher_data_folder() const {
  std::function<Result<std::filesystem::path>()> fn;
  {
    std::lock_guard lock(data_folder_mutex_);
    fn = data_folder_;
  }
  if (!fn) return fail("The local application data folder could not be determined.");
  return fn();
}

void AppHandle::set_data_folder_resolver(std::function<Result<std::filesystem::path>()> fn) {
  std::lock_guard lock(data_folder_mutex_);
  data_folder_ = std::move(fn);
}

void AppHandle::spawn(std::function<void()> task) { workers_->post(std::move(task)); }

bool AppHandle::spawn_thread(std::function<void()> task) {
  std::lock_guard lock(threads_mutex_);
  if (threads_closed_) return false;
  // Threads that have ended are joined here, so a long session does not
  // keep one stack per finished game.
  std::erase_if(threads_, [](OwnThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([task = std::move(task), done] {
      try {
        task();
      } catch (...) {
        // Nothing may unwind out of a thread; the task reports its own failures.
      }
      done->store(true);
    });
    threads_.push_back(OwnThread{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void AppHandle::run_blocking(std::function<void()> task) { blocking_->post(std::move(task)); }

// ---- Call ------------------------------------------------------------------

namespace {
json::Value reparse(const json::Json& args) {
  auto doc = json::parse(args.dump(-1, ' ', false, json::Json::error_handler_t::replace));
  if (doc.has_value()) return doc->root();
  // Unreachable for a valid DOM; fall back to an empty object.
  return json::parse("{}")->root();
}
}  // namespace

Call::Call(std::string command, json::Value args, AppHandle& app, ChannelFactory channels)
    : command_(std::move(command)), args_(std::move(args)), app_(app), channels_(std::move(channels)) {}

Call::Call(std::string command, const json::Json& args, AppHandle& app, ChannelFactory channels)
    : Call(std::move(command), reparse(args), app, std::move(channels)) {}

Call::Call(const CommandEntry& entry, json::Value args, AppHandle& app, ChannelFactory channels)
    : Call(entry.name, std::move(args), app, std::move(channels)) {
  specs_ = entry.args;
}

Call::Call(const CommandEntry& entry, const json::Json& args, AppHandle& app, ChannelFactory channels)
    : Call(entry, reparse(args), app, std::move(channels)) {}

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::string: return "string";
    case ArgKind::boolean: return "boolean";
    case ArgKind::number: return "number";
    case ArgKind::object: return "object";
    case ArgKind::array: return "array";
    case ArgKind::any: return "any";
    case ArgKind::channel: return "channel";
  }
  return "any";
}

Status Call::declared(std::string_view key, ArgKind read_as) const {
  if (!specs_) return ok();
  for (const auto& spec : *specs_) {
    if (spec.key != key) continue;
    if (read_as == ArgKind::any || spec.kind == read_as) return ok();
    return fail(fmt::format("The command {} reads the argument {} as {}, but declares it as {}.", command_,
                            key, arg_kind_name(read_as), arg_kind_name(spec.kind)));
  }
  return fail(fmt::format("The command {} reads the undeclared argument {}.", command_, key));
}

Status Call::check_declared_arguments() const {
  if (!specs_) return ok();
  for (const auto& spec : *specs_) {
    // An optional key left out or sent as null is simply absent.
    if (spec.optional && !present(spec.key)) continue;
    // The same sentences as the typed readers: missing key, arguments that
    // are not an object, a repeated key.
    auto v = value(spec.key);
    if (!v.has_value()) return fail(v.error());
    const auto outcome = [](const auto& read) -> Status {
      if (!read.has_value()) return fail(read.error());
      return ok();
    };
    Status kind_ok = ok();
    switch (spec.kind) {
      case ArgKind::string: kind_ok = outcome(v->as_string()); break;
      case ArgKind::boolean: kind_ok = outcome(v->as_bool()); break;
      case ArgKind::number: kind_ok = outcome(v->as_number()); break;
      case ArgKind::object:
      case ArgKind::channel: kind_ok = outcome(v->as_record()); break;
      case ArgKind::array: kind_ok = outcome(v->as_array()); break;
      case ArgKind::any:
        if (v->is_null()) return fail(argument_error(spec.key, "invalid type: null, expected a value"));
        break;
    }
    if (!kind_ok.has_value()) return fail(argument_error(spec.key, kind_ok.error().message));
  }
  return ok();
}

Error Call::argument_error(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

bool Call::present(std::string_view key) const {
  if (!args_.is_object()) return false;
  auto v = args_.member(key);
  return v.has_value() && !v->is_null();
}

Result<json::Value> Call::value(std::string_view key) const {
  if (!args_.is_object() && !args_.is_null())
    return fail(argument_error(key, "the arguments must be a JSON object"));
  if (args_.is_null()) return fail(argument_error(key, fmt::format("command {} missing required key {}", command_, key)));
  auto rec = args_.as_record();
  if (!rec.has_value()) return fail(argument_error(key, rec.error().message));
  auto v = rec->req(key);
  if (!v.has_value())
    return fail(argument_error(key, fmt::format("command {} missing required key {}", command_, key)));
  return v;
}

namespace {
template <class T, class F>
Result<T> read_as(const Call& call, std::string_view key, Result<json::Value> v, F&& f) {
  if (!v.has_value()) return fail(v.error());
  auto out = f(*v);
  if (!out.has_value()) return fail(call.argument_error(key, out.error().message));
  return out;
}
template <class T, class F>
Result<std::optional<T>> read_opt(const Call& call, std::string_view key, F&& f) {
  if (!call.present(key)) return std::optional<T>{};
  auto r = f();
  if (!r.has_value()) return fail(r.error());
  return std::optional<T>(std::move(*r));
}
}  // namespace

Result<std::string> Call::string(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::string));
  return read_as<std::string>(*this, key, value(key), [](const json::Value& v) { return v.as_string(); });
}
Result<std::optional<std::string>> Call::opt_string(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::string));
  return read_opt<std::string>(*this, key, [&] { return string(key); });
}
Result<bool> Call::boolean(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::boolean));
  return read_as<bool>(*this, key, value(key), [](const json::Value& v) { return v.as_bool(); });
}
Result<std::optional<bool>> Call::opt_boolean(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::boolean));
  return read_opt<bool>(*this, key, [&] { return boolean(key); });
}
Result<std::uint8_t> Call::u8(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_as<std::uint8_t>(*this, key, value(key), [](const json::Value& v) { return v.as_u8(); });
}
Result<std::uint16_t> Call::u16(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_as<std::uint16_t>(*this, key, value(key), [](const json::Value& v) { return v.as_u16(); });
}
Result<std::uint32_t> Call::u32(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_as<std::uint32_t>(*this, key, value(key), [](const json::Value& v) { return v.as_u32(); });
}
Result<std::optional<std::uint32_t>> Call::opt_u32(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_opt<std::uint32_t>(*this, key, [&] { return u32(key); });
}
Result<std::uint64_t> Call::u64(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_as<std::uint64_t>(*this, key, value(key), [](const json::Value& v) { return v.as_u64(); });
}
Result<std::optional<std::uint64_t>> Call::opt_u64(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_opt<std::uint64_t>(*this, key, [&] { return u64(key); });
}
Result<std::int64_t> Call::i64(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_as<std::int64_t>(*this, key, value(key), [](const json::Value& v) { return v.as_i64(); });
}
Result<double> Call::number(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::number));
  return read_as<double>(*this, key, value(key), [](const json::Value& v) { return v.as_number(); });
}
Result<std::vector<std::string>> Call::string_list(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::array));
  return read_as<std::vector<std::string>>(*this, key, value(key),
                                           [](const json::Value& v) { return v.as_string_array(); });
}
Result<std::optional<std::vector<std::string>>> Call::opt_string_list(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::array));
  return read_opt<std::vector<std::string>>(*this, key, [&] { return string_list(key); });
}
Result<json::Json> Call::any(std::string_view key, bool allow_null) const {
  KELVO_TRY(declared(key, ArgKind::any));
  auto v = value(key);
  if (!v.has_value()) return fail(v.error());
  if (v->is_null() && !allow_null) return fail(argument_error(key, "invalid type: null, expected a value"));
  return v->to_json();
}
Result<json::Record> Call::record_value(std::string_view key) const {
  return read_as<json::Record>(*this, key, value(key), [](const json::Value& v) { return v.as_record(); });
}

Result<std::shared_ptr<Channel>> Call::channel(std::string_view key) const {
  KELVO_TRY(declared(key, ArgKind::channel));
  auto rec = record_value(key);
  if (!rec.has_value()) return fail(rec.error());
  auto id = rec->req_u64("__kelvoChannel");
  if (!id.has_value()) return fail(argument_error(key, "expected a channel"));
  if (!channels_) return fail(argument_error(key, "channels are not available here"));
  auto ch = channels_(*id);
  if (!ch) return fail(argument_error(key, "the channel is unknown"));
  return ch;
}

// ---- CommandTable ----------------------------------------------------------

void CommandTable::add(std::string name, CommandKind kind, std::vector<ArgSpec> args, Handler handler) {
  // Built in place: every start registers every command.
  std::string key = name;
  entries_.insert_or_assign(std::move(key), CommandEntry{std::move(name), kind, std::move(args), std::move(handler)});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, _] : entries_) out.push_back(k);
  return out;
}

std::vector<const CommandEntry*> CommandTable::entries() const {
  std::vector<const CommandEntry*> out;
  for (auto& [_, entry] : entries_) out.push_back(&entry);
  return out;
}

json::Json CommandTable::describe() const {
  json::Json out = json::Json::array();
  for (const auto* entry : entries()) {
    json::Json args = json::Json::object();
    for (const auto& spec : entry->args) {
      json::Json one = json::Json::object();
      one["kind"] = std::string(arg_kind_name(spec.kind));
      if (spec.optional) one["optional"] = true;
      args[spec.key] = std::move(one);
    }
    json::Json j = json::Json::object();
    j["name"] = entry->name;
    j["kind"] = entry->kind == CommandKind::sync ? "sync" : "async";
    j["args"] = std::move(args);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace kelvo

/*
 * Runs the application for feature tests, records the events it sends and calls its commands by
 * name. Events arrive through a transport on the handle, possibly from its worker threads, and are
 * stored under one mutex that the readers share. Commands go through a dispatcher over a table
 * built once per process, and their replies are turned back into results. The handle is shut down
 * before the log it writes to is destroyed.
 */
#include "support/app_world.hpp"

#include <utility>

#include "app/commands.hpp"
#include "platform/folders.hpp"

namespace kelvo::testing {

// ---- EventLog ----------------------------------------------------------------

void EventLog::record(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

Status EventLog::emit(std::string_view name, const json::Json& payload) {
  // The dumped text is stored as well, so an event emitted directly looks like one that came
  // through the transport.
  record({std::string(name), payload, payload.dump()});
  return ok();
}

void EventLog::attach(AppHandle& app) {
  app.events().add_transport([this](const std::string& name, const std::string& text) -> Status {
    // With exceptions turned off, text that is not JSON does not throw here, and the event is
    // still recorded with its raw text.
    record({name, json::Json::parse(text, nullptr, false), text});
    return ok();
  });
}

std::vector<EventLog::Event> EventLog::entries() const {
  // Readers get a copy made under the lock, so they can walk it while other threads go on
  // recording.
  std::lock_guard lock(mutex_);
  return events_;
}

bool EventLog::empty() const {
  std::lock_guard lock(mutex_);
  return events_.empty();
}

std::vector<std::string> EventLog::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.push_back(e.name);
  return out;
}

std::vector<json::Json> EventLog::payloads(std::string_view name) const {
  std::vector<json::Json> out;
  for (const auto& e : entries())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::vector<int> EventLog::progress(std::string_view id) const {
  std::vector<int> out;
  for (const auto& p : payloads("download-progress"))
    if (p["id"] == id) out.push_back(p["progress"].get<int>());
  return out;
}

std::vector<std::string> EventLog::progress_details(std::string_view id) const {
  std::vector<std::string> out;
  for (const auto& p : payloads("download-progress"))
    if (p["id"] == id) out.push_back(p["detail"].get<std::string>());
  return out;
}

json::Json EventLog::wait_for(const std::function<bool(const Event&)>& match,
                              std::chrono::milliseconds timeout) const {
  // The match function runs with this mutex held, so it must not call back into the log, which
  // would deadlock.
  std::unique_lock lock(mutex_);
  json::Json found;
  // The whole list is scanned before waiting and again on each wake-up, so an event recorded
  // before the call also counts. The earliest match wins, and on timeout found stays null.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (match(e)) {
        found = e.payload;
        return true;
      }
    return false;
  });
  return found;
}

void EventLog::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// ---- AppWorld ----------------------------------------------------------------

AppWorld::AppWorld(std::size_t worker_threads, std::size_t blocking_threads)
    : app_(std::make_unique<AppHandle>(worker_threads, blocking_threads)) {
  // As the program resolves it; the home's variables put it inside the home.
  app_->set_data_folder_resolver([] { return platform::launcher_data_folder(); });
  events_.attach(*app_);
}

// Stopping the threads first matters because the transport holds a bare pointer to events_. After
// that, app_ is destroyed before the log, being declared after it.
AppWorld::~AppWorld() { app_->shutdown(); }

// ---- CommandHarness ----------------------------------------------------------

namespace {
// The table is the same for every test; build it once.
std::shared_ptr<const CommandTable> application_table() {
  static const std::shared_ptr<const CommandTable> table = app::build_command_table();
  return table;
}
}  // namespace

CommandHarness::CommandHarness(AppHandle& app) : dispatcher_(app, application_table()) {}

app::Reply CommandHarness::reply(std::string_view name, const json::Json& args) {
  return dispatcher_.dispatch_and_wait(std::string(name), args);
}

Result<json::Json> CommandHarness::invoke(std::string_view name, const json::Json& args) {
  const CommandEntry* found = entry(name);
  // This marks the test as failed but does not end the call: the name is still dispatched, and the
  // caller gets the reply as an error.
  EXPECT_NE(found, nullptr) << name << " is not in the command table";
  if (found != nullptr && kind_.has_value()) {
    EXPECT_EQ(found->kind, *kind_) << name;
  }
  auto answer = reply(name, args);
  if (answer.ok) return std::move(answer.value);
  // The page's reading of an error value.
  if (answer.value.is_object() && answer.value.contains("code"))
    return fail_code(answer.value["code"].get<std::string>(), answer.value["message"].get<std::string>());
  if (answer.value.is_string()) return fail(answer.value.get<std::string>());
  // An error of another shape, such as an object without "code", is kept as its JSON text so that
  // the failure message still shows it.
  return fail(answer.value.dump());
}

}  // namespace kelvo::testing

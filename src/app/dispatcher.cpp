/*
 * Turns a command name and its JSON arguments into one Reply. Every way in leads to dispatch_on,
 * which looks the name up and picks the calling thread or the application's pool. run_entry then
 * checks the arguments, runs the handler and turns an error into a failed reply. The blocking
 * calls wait on a future that the `done` callback fills. Work on the pool uses this dispatcher and
 * an entry of its table, so the dispatcher must outlive what it spawned.
 */
#include "app/dispatcher.hpp"

#include <cstdio>
#include <future>

#include <fmt/format.h>

namespace kelvo::app {

json::Json error_value(const Error& e) {
  if (e.has_code()) {
    json::Json j = json::Json::object();
    j["code"] = e.code;
    j["message"] = e.message;
    return j;
  }
  return json::Json(e.message);
}

std::string failure_log_line(std::string_view command, const Error& e) {
  if (e.fields.empty()) return {};
  Error shown = e;
  if (shown.fields.url) {
    std::string& url = *shown.fields.url;
    // Cuts at whichever mark comes first: "a.jar?sig=1#top" is logged as "a.jar". Only the copy is
    // shortened; the error answered to the page keeps its fields.
    if (auto cut = url.find_first_of("?#"); cut != std::string::npos) url.resize(cut);
  }
  return fmt::format("kelvo-launcher: {} failed: {}", command, shown.describe());
}

std::string unhandled_command_message(const std::string& command) {
  return fmt::format("Unhandled command: {}", command);
}

Dispatcher::Dispatcher(AppHandle& app, std::shared_ptr<const CommandTable> table)
    : app_(app), table_(std::move(table)) {}

namespace {
Reply run_entry(const CommandEntry& entry, Call& call) {
  // The body sits in a lambda called on the spot, so an early return from KELVO_TRY lands in `r`
  // and still passes through the logging and the Reply below.
  Result<json::Json> r = [&]() -> Result<json::Json> {
    // The declared arguments are checked before the body, so no body starts
    // work (or sends events) for a call it would refuse part-way.
    KELVO_TRY(call.check_declared_arguments());
    try {
      return entry.handler(call);
    } catch (const std::exception& e) {
      // A body must not unwind through the command layer; an escape is a bug,
      // answered as the task's failure rather than taking the program down.
      return fail(fmt::format("The command {} failed unexpectedly: {}", entry.name, e.what()));
    }
  }();
  if (r.has_value()) return Reply{true, std::move(*r)};
  if (std::string line = failure_log_line(entry.name, r.error()); !line.empty()) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return Reply{false, error_value(r.error())};
}
}  // namespace

void Dispatcher::dispatch(const std::string& command, json::Value args,
                          Call::ChannelFactory channels, std::function<void(Reply)> done) {
  dispatch_on(command, std::move(args), std::move(channels), std::move(done), false);
}

void Dispatcher::dispatch_on(const std::string& command, json::Value args, Call::ChannelFactory channels,
                             std::function<void(Reply)> done, bool here) {
  // An unknown name is answered at once on the calling thread, before any choice between thread
  // and pool.
  const CommandEntry* entry = table_->find(command);
  if (entry == nullptr) {
    done(Reply{false, json::Json(unhandled_command_message(command))});
    return;
  }
  if (here || entry->kind == CommandKind::sync) {
    Call call(*entry, std::move(args), app_, std::move(channels));
    done(run_entry(*entry, call));
    return;
  }
  auto shared_done = std::make_shared<std::function<void(Reply)>>(std::move(done));
  // The closure is mutable because it moves its arguments and channels into the Call, so it is
  // good for one run.
  app_.spawn([this, entry, args = std::move(args), channels = std::move(channels),
              shared_done]() mutable {
    Call call(*entry, std::move(args), app_, std::move(channels));
    (*shared_done)(run_entry(*entry, call));
  });
}

Reply Dispatcher::wait_for(const std::string& command, const json::Json& args, Call::ChannelFactory channels,
                          bool here) {
  // Handlers read a parsed json::Value, so the arguments go through compact text first. Invalid
  // UTF-8 is replaced, since a strict dump would throw. `doc` stays in scope until the reply has
  // arrived.
  auto doc = json::parse(args.dump(-1, ' ', false, json::Json::error_handler_t::replace));
  if (!doc.has_value()) return Reply{false, json::Json(doc.error().message)};
  std::promise<Reply> promise;
  auto future = promise.get_future();
  // Capturing the promise by reference works because this frame cannot end before future.get() has
  // the reply.
  dispatch_on(command, doc->root(), std::move(channels),
              [&promise](Reply r) { promise.set_value(std::move(r)); }, here);
  return future.get();
}

Reply Dispatcher::dispatch_and_wait(const std::string& command, const json::Json& args,
                                    Call::ChannelFactory channels) {
  return wait_for(command, args, std::move(channels), false);
}

Reply Dispatcher::run_here(const std::string& command, const json::Json& args, Call::ChannelFactory channels) {
  return wait_for(command, args, std::move(channels), true);
}

}  // namespace kelvo::app

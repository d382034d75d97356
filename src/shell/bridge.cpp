/*
 * Carries traffic between one page and the application. handle() parses a page message and sends
 * it either to shell_command(), after the permission check, or to the dispatcher; answers return
 * through reply() and send(). Events come the other way through on_event(), which picks the
 * matching listeners. Callbacks handed to other components hold only a weak pointer, so they may
 * fire after the session is gone. `mutex_` guards the listener map and its counter, while
 * `closed_` is atomic and stops sending.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "shell/protocol.hpp"

namespace kelvo::shell {

namespace {
constexpr std::size_t kMaxEventName = 256;

// Gives the first member name that is not in `known`. Arguments that are not a map also give an
// empty string, so callers test as_record() first.
std::string strict_members(const json::Value& args, std::initializer_list<std::string_view> known) {
  auto members = args.as_map();
  if (!members.has_value()) return {};
  for (const auto& [name, value] : *members) {
    bool ok = false;
    for (auto k : known) ok = ok || name == k;
    if (!ok) return name;
  }
  return {};
}

std::string unavailable(std::string_view key) {
  return fmt::format("The shell command {} is not available in Kelvo Launcher.", key);
}
}  // namespace

std::shared_ptr<BridgeSession> BridgeSession::create(BridgeConfig config, Sender sender) {
  // The constructor is private, so make_shared cannot reach it. The session must be owned by a
  // shared_ptr, because handle() and the channels use weak_from_this().
  std::shared_ptr<BridgeSession> session(new BridgeSession(std::move(config), std::move(sender)));
  // A strong pointer in the transport would keep the session alive for as long as it is
  // registered, and the destructor that removes it would not run.
  std::weak_ptr<BridgeSession> weak = session;
  session->transport_id_ = session->config_.dispatcher->app().events().add_transport(
      [weak](const std::string& name, const std::string& payload) -> Status {
        auto s = weak.lock();
        if (!s || s->closed()) return fail("The window is closed.");
        s->on_event(name, payload);
        return ok();
      });
  return session;
}

BridgeSession::BridgeSession(BridgeConfig config, Sender sender)
    : config_(std::move(config)), sender_(std::move(sender)) {}

BridgeSession::~BridgeSession() { close(); }

void BridgeSession::close() {
  // Only the first call gets past this line, so an explicit close() followed by the destructor
  // removes the transport once. The flag is set before the removal, so an event arriving in
  // between is refused.
  if (closed_.exchange(true)) return;
  config_.dispatcher->app().events().remove_transport(transport_id_);
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::size_t BridgeSession::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void BridgeSession::send(std::string message) {
  if (closed()) return;
  sender_(std::move(message));
}

void BridgeSession::reply(std::uint64_t id, bool ok, const json::Json& value) {
  send(reply_message(id, ok, value));
}

void BridgeSession::on_event(const std::string& name, const std::string& payload) {
  // Ids are copied under the lock and sent after it is released, so the sender does not run under
  // `mutex_`. A listener removed in between may still get this event. Several listeners for one
  // name each get their own message.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, event] : listeners_)
      if (event == name) ids.push_back(id);
  }
  for (auto id : ids) send(event_message(id, name, payload));
}

Call::ChannelFactory BridgeSession::channel_factory() {
  std::weak_ptr<BridgeSession> weak = weak_from_this();
  // A channel can outlive the session; its sends then fail with a status. An id above
  // kMaxSafeInteger gets a null pointer in place of a channel.
  return [weak](std::uint64_t id) -> std::shared_ptr<Channel> {
    if (id > kMaxSafeInteger) return nullptr;
    return std::make_shared<Channel>(
        id, [weak](std::uint64_t channel, std::uint64_t index, const json::Json* message) -> Status {
          auto s = weak.lock();
          if (!s || s->closed()) return fail("The window is closed.");
          s->send(channel_message(channel, index, message));
          return ok();
        });
  };
}

void BridgeSession::handle(std::string_view text, const Caller& caller) {
  if (closed()) return;
  auto request = parse_page_message(text);
  if (!request.has_value()) {
    // Without an id there is nobody to answer.
    if (request.error().id.has_value()) reply(*request.error().id, false, request.error().message);
    return;
  }
  if (PermissionTable::is_shell_command(request->cmd)) {
    // The permission decision is made here only; shell_command() does not repeat it.
    if (!config_.context->permissions.allows(request->cmd, caller)) {
      reply(request->id, false, refusal_message(request->cmd));
      return;
    }
    shell_command(request->id, request->cmd, request->args);
    return;
  }
  std::weak_ptr<BridgeSession> weak = weak_from_this();
  auto id = request->id;
  // The answer may come after the page has gone: without a session it is dropped, and send() drops
  // it for a closed one.
  config_.dispatcher->dispatch(request->cmd, request->args, channel_factory(),
                               [weak, id](app::Reply r) {
                                 if (auto s = weak.lock()) s->reply(id, r.ok, r.value);
                               });
}

void BridgeSession::shell_command(std::uint64_t id, const std::string& key, const json::Value& args) {
  auto bar = key.find('|');
  // The facility runs from index 7 up to the bar and the command follows it: with the bar at index
  // 10, indexes 7 to 9 hold a name such as "app". Both are views into `key`.
  std::string_view facility = std::string_view(key).substr(7, bar - 7);
  std::string_view command = std::string_view(key).substr(bar + 1);
  // Captures this stack frame by reference, so it serves only answers given before the function
  // returns; the dialog callback carries its own `id` and weak pointer.
  auto answer = [&](Result<json::Json> r) {
    if (r.has_value()) reply(id, true, *r);
    else reply(id, false, r.error().message);
  };

  if (facility == "app") {
    if (command == "version" || command == "shell_version") return answer(json::Json(config_.context->version));
    if (command == "name") return answer(json::Json(config_.context->product_name));
    if (command == "identifier") return answer(json::Json(config_.context->identifier));
    if (command == "supports_multiple_windows") return answer(json::Json(false));
    return answer(fail(unavailable(key)));
  }
  if (facility == "event") {
    auto rec = args.as_record();
    if (!rec.has_value()) return answer(fail(rec.error().message));
    if (command == "listen") {
      if (auto extra = strict_members(args, {"event"}); !extra.empty())
        return answer(fail(fmt::format("The listen request has an unknown member `{}`.", cut_for_message(extra))));
      auto name = rec->req_string("event");
      if (!name.has_value() || name->empty() || name->size() > kMaxEventName)
        return answer(fail("The listen request needs an event name in `event`."));
      // Held until the reply is sent: on_event() waits for it, so the page learns the listener id
      // before the first event for it. The sender must therefore not call back into close() or
      // listener_count() on this thread.
      std::lock_guard lock(mutex_);
      // Ids count up and are not reused, so a late unlisten cannot remove a newer listener.
      auto listener = next_listener_++;
      listeners_[listener] = *name;
      return answer(json::Json(listener));
    }
    if (command == "unlisten") {
      if (auto extra = strict_members(args, {"event", "eventId"}); !extra.empty())
        return answer(fail(fmt::format("The unlisten request has an unknown member `{}`.", cut_for_message(extra))));
      auto name = rec->req_string("event");
      auto listener = rec->req_u64("eventId");
      if (!name.has_value() || !listener.has_value())
        return answer(fail("The unlisten request needs `event` and `eventId`."));
      std::lock_guard lock(mutex_);
      auto it = listeners_.find(*listener);
      // Id and name must both match. A mismatch or a repeated request removes nothing and is still
      // answered with null.
      if (it != listeners_.end() && it->second == *name) listeners_.erase(it);
      return answer(json::Json(nullptr));
    }
    return answer(fail(unavailable(key)));
  }
  if (facility == "window") return answer(config_.host->window_command(command));
  if (facility == "dialog") {
    DialogKind kind = command == "save" ? DialogKind::save : DialogKind::open;
    // Refuses other commands, for which the line above has already chosen `open`.
    if (command != "open" && command != "save") return answer(fail(unavailable(key)));
    auto options = read_dialog_options(kind, args);
    if (!options.has_value()) return answer(fail(options.error()));
    std::weak_ptr<BridgeSession> weak = weak_from_this();
    config_.host->file_dialog(kind, std::move(*options), [weak, id](Result<DialogAnswer> r) {
      auto s = weak.lock();
      if (!s) return;
      if (r.has_value()) s->reply(id, true, *r);
      else s->reply(id, false, r.error().message);
    });
    return;
  }
  if (facility == "deep-link" && command == "get_current") {
    return answer(config_.deep_links ? config_.deep_links->current_json() : json::Json(nullptr));
  }
  answer(fail(unavailable(key)));
}

}  // namespace kelvo::shell

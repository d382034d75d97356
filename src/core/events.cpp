/*
 * Turns one event into JSON text once and delivers that text to every registered transport and to
 * the listeners whose name matches. The bus guards its two lists with one mutex, and transports
 * and listeners draw their ids from the same counter. The recorder stores events under its own
 * mutex and hands out copies, so a reader's list does not change under it.
 */
#include "core/events.hpp"

#include <fmt/format.h>

namespace kelvo::events {

Status EventBus::emit(std::string_view name, const json::Json& payload) {
  std::string text;
  try {
    // Bytes that are not valid UTF-8 become replacement characters here instead of making dump
    // throw.
    text = payload.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(fmt::format("The event {} could not be serialised.", name));
  }
  std::vector<Transport> transports;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    // The functions are copied under the lock and called after it is released, so a handler may
    // register or remove others without deadlock. One removed meanwhile can still get this event.
    for (auto& t : transports_) transports.push_back(t.fn);
    for (auto& l : listeners_)
      if (l.name == name) listeners.push_back(l.fn);
  }
  std::string event_name(name);
  bool delivered = false;
  Error last_error("No window is open to receive the event.");
  for (auto& t : transports) {
    auto r = t(event_name, text);
    if (r.has_value()) delivered = true;
    else last_error = r.error();
  }
  for (auto& l : listeners) l(text);
  // One transport that succeeds is enough. If all fail, the last one's error is returned, but the
  // listeners have run by then.
  if (!delivered && !transports.empty()) return fail(last_error);
  if (transports.empty() && listeners.empty()) return fail(last_error);
  return ok();
}

std::uint64_t EventBus::add_transport(Transport t) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  transports_.push_back({id, std::move(t)});
  return id;
}

void EventBus::remove_transport(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(transports_, [&](const TransportEntry& e) { return e.id == id; });
}

std::uint64_t EventBus::listen(std::string name, Listener handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  listeners_.push_back({id, std::move(name), std::move(handler)});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const ListenerEntry& e) { return e.id == id; });
}

Status EventRecorder::emit(std::string_view name, const json::Json& payload) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::string(name), payload});
  return ok();
}

std::vector<EventRecorder::Entry> EventRecorder::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<json::Json> EventRecorder::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<json::Json> out;
  for (auto& e : entries_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

void EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace kelvo::events

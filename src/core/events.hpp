#pragma once
// Events to the window and application-wide listeners.
//
// `EventSink` is what features hold: emit(name, payload). `EventBus` is the
// application's sink: it serialises the payload once, hands it to every page
// transport (the window, the headless bridge, the terminal door) and to every
// listener registered for that name. Handlers may run on any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::events {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Fails when the payload cannot be serialised or no page can be reached.
  virtual Status emit(std::string_view name, const json::Json& payload) = 0;
};

using Transport = std::function<Status(const std::string& name, const std::string& payload_json)>;
using Listener = std::function<void(const std::string& payload_json)>;

class EventBus final : public EventSink {
 public:
  Status emit(std::string_view name, const json::Json& payload) override;

  // A page transport receives every event. Returns an id for removal.
  std::uint64_t add_transport(Transport t);
  void remove_transport(std::uint64_t id);
  // An application-wide listener for one event name, for the program's life
  // unless removed.
  std::uint64_t listen(std::string name, Listener handler);
  void unlisten(std::uint64_t id);

 private:
  struct TransportEntry {
    std::uint64_t id;
    Transport fn;
  };
  struct ListenerEntry {
    std::uint64_t id;
    std::string name;
    Listener fn;
  };
  std::mutex mutex_;
  std::vector<TransportEntry> transports_;
  std::vector<ListenerEntry> listeners_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Records every event, for tests and the terminal door.
class EventRecorder final : public EventSink {
 public:
  struct Entry {
    std::string name;
    json::Json payload;
  };
  Status emit(std::string_view name, const json::Json& payload) override;
  std::vector<Entry> entries() const;
  std::vector<json::Json> payloads(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kelvo::events

#pragma once
// The application as the features' tests meet it.
//
// `AppWorld` is one running application in a private home: a TempHome (its
// own XDG folders and HOME), an application handle whose launcher data folder
// is resolved the way the program resolves it (so it lies in that home), and
// an `EventLog` of every event the handle sends to its pages. Shared states
// are registered on the handle as the program's start-up would.
//
// `CommandHarness` calls a command by name with JSON arguments through the
// application's own command table and dispatcher, the way every door does,
// and answers the result or the error as the page would read it.
//
// `AppWorldTest` is the gtest fixture holding one world and one harness.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {

// Every event, in order: those the application sent to its pages (after
// `attach`) and those handed to it directly as a function's event sink.
class EventLog final : public events::EventSink {
 public:
  struct Event {
    std::string name;
    json::Json payload;  // null when the text sent was not JSON
    std::string text;    // the payload as the page received it
  };

  Status emit(std::string_view name, const json::Json& payload) override;
  // Records every event `app` sends to its pages from now on. The log must
  // outlive the handle.
  void attach(AppHandle& app);

  std::vector<Event> entries() const;
  bool empty() const;
  std::vector<std::string> names() const;
  std::vector<json::Json> payloads(std::string_view name) const;
  // The "download-progress" values and details sent for task `id`, in order.
  std::vector<int> progress(std::string_view id) const;
  std::vector<std::string> progress_details(std::string_view id) const;
  // Waits until an event matches; its payload, or null after `timeout`.
  json::Json wait_for(const std::function<bool(const Event&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  void clear();

 private:
  void record(Event event);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

class AppWorld {
 public:
  explicit AppWorld(std::size_t worker_threads = 2, std::size_t blocking_threads = 2);
  ~AppWorld();
  AppWorld(const AppWorld&) = delete;
  AppWorld& operator=(const AppWorld&) = delete;

  AppHandle& app() { return *app_; }
  EventLog& events() { return events_; }
  const EventLog& events() const { return events_; }
  TempHome& home() { return home_; }

  // The private home, the launcher data folder in it, and one instance.
  const std::filesystem::path& root() const { return home_.root(); }
  std::filesystem::path data() const { return home_.launcher_data(); }
  std::filesystem::path instance(std::string_view id) const { return data() / "instances" / std::string(id); }

  // Registers a shared state on the handle and answers it.
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> state) {
    app_->states().manage(state);
    return state;
  }

  // Stops the handle's threads (waiting for their work). A world whose fakes
  // are members of its own calls this first, so no task outlives them.
  void shutdown() { app_->shutdown(); }

 private:
  TempHome home_;
  EventLog events_;
  std::unique_ptr<AppHandle> app_;
};

class CommandHarness {
 public:
  // The application's own table, on `app`.
  explicit CommandHarness(AppHandle& app);
  // Every command called must be of `kind` (for features whose window
  // commands are all of one kind).
  void expect_kind(CommandKind kind) { kind_ = kind; }

  // Runs `name` as a door does and waits for it: the result, or the error
  // read back from what the page is sent ({"code","message"} or a sentence).
  // A name missing from the table fails the test.
  Result<json::Json> invoke(std::string_view name, const json::Json& args = json::Json::object());
  // The reply exactly as sent to the page, for any name.
  app::Reply reply(std::string_view name, const json::Json& args = json::Json::object());

  const CommandEntry* entry(std::string_view name) const { return dispatcher_.table().find(name); }
  const CommandTable& table() const { return dispatcher_.table(); }

 private:
  app::Dispatcher dispatcher_;
  std::optional<CommandKind> kind_;
};

// A world and a harness on it, for tests of one feature.
class AppWorldTest : public ::testing::Test {
 protected:
  AppHandle& app() { return world_.app(); }
  AppWorld& world() { return world_; }
  EventLog& events() { return world_.events(); }
  const std::filesystem::path& root() const { return world_.root(); }
  std::filesystem::path data() const { return world_.data(); }
  std::filesystem::path instance(std::string_view id) const { return world_.instance(id); }

  Result<json::Json> invoke(std::string_view name, const json::Json& args = json::Json::object()) {
    return commands_.invoke(name, args);
  }
  CommandHarness& commands() { return commands_; }

 private:
  AppWorld world_;
  CommandHarness commands_{world_.app()};
};

}  // namespace kelvo::testing

#include "app/dispatcher.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/system_commands.hpp"

namespace kelvo::app {
namespace {

// A table with probes that record whether their body ran and on which thread.
struct Probe {
  std::atomic<int> body_runs{0};
  std::thread::id thread;
};

std::shared_ptr<CommandTable> probe_table(Probe& probe) {
  auto table = std::make_shared<CommandTable>();
  table->add_sync("sync_probe", [&probe](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto mem, call.u8("memoryGb"));
    KELVO_ASSIGN_OR_RETURN(auto sync, call.opt_boolean("syncSettings"));
    probe.body_runs++;
    probe.thread = std::this_thread::get_id();
    json::Json j = json::Json::object();
    j["instanceId"] = id;
    j["memoryGb"] = mem;
    j["syncSettings"] = sync ? json::Json(*sync) : json::Json(nullptr);
    return j;
  });
  table->add_async("async_probe", [&probe](Call&) -> Result<json::Json> {
    probe.body_runs++;
    probe.thread = std::this_thread::get_id();
    return json::Json("done");
  });
  table->add_sync("coded_failure", [](Call&) -> Result<json::Json> {
    return fail_code("login_cancelled", "Sign-in was cancelled.");
  });
  table->add_sync("plain_failure", [](Call&) -> Result<json::Json> {
    return fail("The launcher data folder is unavailable.");
  });
  table->add_sync("throwing", [](Call&) -> Result<json::Json> {
    throw std::runtime_error("boom");
  });
  return table;
}

class DispatcherTest : public ::testing::Test {
 protected:
  AppHandle app;
  Probe probe;
  Dispatcher dispatcher{app, probe_table(probe)};
};

TEST_F(DispatcherTest, UnknownCommandIsUnhandled) {
  auto r = dispatcher.dispatch_and_wait("no_such_command", json::Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json::Json("Unhandled command: no_such_command"));
}

TEST_F(DispatcherTest, SyncCommandRunsOnCallingThreadWithTypedArguments) {
  json::Json args = {{"instanceId", "abc"}, {"memoryGb", 4}};
  auto r = dispatcher.dispatch_and_wait("sync_probe", args);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["instanceId"], "abc");
  EXPECT_TRUE(r.value["syncSettings"].is_null());
  EXPECT_EQ(probe.thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncCommandRunsOnWorkerThread) {
  auto r = dispatcher.dispatch_and_wait("async_probe", json::Json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "done");
  EXPECT_NE(probe.thread, std::this_thread::get_id());
}

// Each bad argument is refused before the body runs, naming the argument and
// the command.
TEST_F(DispatcherTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    std::string args;
    const char* argument;
  };
  const Case cases[] = {
      {"missing text", R"({"memoryGb":4})", "instanceId"},
      {"text as number", R"({"instanceId":5,"memoryGb":4})", "instanceId"},
      {"null text", R"({"instanceId":null,"memoryGb":4})", "instanceId"},
      {"u8 too large", R"({"instanceId":"a","memoryGb":256})", "memoryGb"},
      {"u8 negative", R"({"instanceId":"a","memoryGb":-1})", "memoryGb"},
      {"u8 fraction", R"({"instanceId":"a","memoryGb":4.5})", "memoryGb"},
      {"u8 as text", R"({"instanceId":"a","memoryGb":"4"})", "memoryGb"},
      {"bool as text", R"({"instanceId":"a","memoryGb":4,"syncSettings":"yes"})", "syncSettings"},
      {"repeated key", R"({"instanceId":"a","instanceId":"b","memoryGb":4})", "instanceId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::parse(c.args);
    ASSERT_TRUE(doc.has_value());
    std::promise<Reply> p;
    dispatcher.dispatch("sync_probe", doc->root(), {}, [&](Reply r) { p.set_value(r); });
    auto r = p.get_future().get();
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.value.is_string());
    auto text = r.value.get<std::string>();
    EXPECT_NE(text.find(c.argument), std::string::npos) << text;
    EXPECT_NE(text.find("sync_probe"), std::string::npos) << text;
  }
  EXPECT_EQ(probe.body_runs.load(), 0);
}

TEST_F(DispatcherTest, ErrorsAreSentAsStringOrCodedObject) {
  auto plain = dispatcher.dispatch_and_wait("plain_failure", json::Json::object());
  EXPECT_EQ(plain.value, json::Json("The launcher data folder is unavailable."));
  auto coded = dispatcher.dispatch_and_wait("coded_failure", json::Json::object());
  ASSERT_TRUE(coded.value.is_object());
  EXPECT_EQ(coded.value["code"], "login_cancelled");
  EXPECT_EQ(coded.value["message"], "Sign-in was cancelled.");
}

TEST_F(DispatcherTest, ABodyThatThrowsBecomesAnErrorNotACrash) {
  auto r = dispatcher.dispatch_and_wait("throwing", json::Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.is_string());
}

TEST(SystemCommandsTest, MemoryGigabytesRoundAndClamp) {
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_EQ(memory_gb_from_bytes(0), 1u);
  EXPECT_EQ(memory_gb_from_bytes(GiB / 3), 1u);
  EXPECT_EQ(memory_gb_from_bytes(GiB * 15 + GiB / 2), 16u);
  EXPECT_EQ(memory_gb_from_bytes(GiB * 15 + GiB / 2 - 1), 15u);
  EXPECT_EQ(memory_gb_from_bytes(GiB * 70000), 65535u);
}

TEST(SystemCommandsTest, MemoryInfoMembersInOrder) {
  auto j = to_json(SystemMemoryInfo{17179869184ull, 16});
  EXPECT_EQ(json::to_compact(j), R"({"totalMemoryBytes":17179869184,"totalMemoryGb":16})");
}

TEST(CommandTableTest, SystemCommandsAreRegistered) {
  auto table = build_command_table();
  for (auto name : {"get_system_memory_info", "open_hosting_tunnel_setup", "open_launcher_downloads"})
    EXPECT_NE(table->find(name), nullptr) << name;
}

}  // namespace
}  // namespace kelvo::app

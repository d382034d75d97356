/*
 * Drives a Dispatcher over a table of small probe commands and compares its replies with what the
 * page should receive. The probes note whether and on which thread their body ran, so a test can
 * tell a call refused beforehand from one that failed inside. Other probes fail on purpose, as
 * plain, coded, thrown and file errors, to check how each is answered and logged. The last tests
 * leave the probes aside: they check the memory figures, and the real command table both in this
 * process and as the built program prints it.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/commands.hpp"
#include "app/system_commands.hpp"

namespace kelvo::app {
namespace {

// A table with probes that record whether their body ran and on which thread.
struct Probe {
  // Atomic because an async body increments it on a worker thread while the test reads it on its
  // own.
  std::atomic<int> body_runs{0};
  // Not atomic: the tests read it only after the reply of the call that wrote it has arrived.
  std::thread::id thread;
};

// The bodies keep a reference to `probe`, so it must outlive the returned table.
std::shared_ptr<CommandTable> probe_table(Probe& probe) {
  auto table = std::make_shared<CommandTable>();
  table->add_sync("sync_probe",
                  {{"instanceId", ArgKind::string},
                   {"memoryGb", ArgKind::number},
                   {"syncSettings", ArgKind::boolean, true}},
                  [&probe](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
    // The table declares a plain number, so 256 or 4.5 passes the check by kind and is refused by
    // this narrower read.
    KELVO_ASSIGN_OR_RETURN(auto mem, call.u8("memoryGb"));
    KELVO_ASSIGN_OR_RETURN(auto sync, call.opt_boolean("syncSettings"));
    // Counted only after all three reads have succeeded, so a call refused by a reader inside the
    // body also leaves the count at 0.
    probe.body_runs++;
    probe.thread = std::this_thread::get_id();
    json::Json j = json::Json::object();
    j["instanceId"] = id;
    j["memoryGb"] = mem;
    // Answers null for an option left out, which lets a test tell it from an explicit false.
    j["syncSettings"] = sync ? json::Json(*sync) : json::Json(nullptr);
    return j;
  });
  // Declares one argument of each kind but reads none: only the check before
  // the body can refuse its calls.
  table->add_async("kinds_probe",
                   {{"text", ArgKind::string},
                    {"flag", ArgKind::boolean},
                    {"count", ArgKind::number},
                    {"options", ArgKind::object},
                    {"items", ArgKind::array},
                    {"payload", ArgKind::any},
                    {"onEvent", ArgKind::channel},
                    {"note", ArgKind::string, true}},
                   [&probe](Call&) -> Result<json::Json> {
                     probe.body_runs++;
                     return json::Json("ran");
                   });
  // Reads a key it never declared, and one as another kind than declared.
  table->add_sync("forgets_a_key", {{"instanceId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto section, call.opt_string("section"));
    return json::Json(id);
  });
  // The text "4" fits the declared kind and gets past the check before the body, so the mismatch
  // shows only when the body reads it as a number.
  table->add_sync("misreads_a_kind", {{"memoryGb", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto mem, call.u8("memoryGb"));
    return json::Json(mem);
  });
  table->add_async("async_probe", {}, [&probe](Call&) -> Result<json::Json> {
    probe.body_runs++;
    probe.thread = std::this_thread::get_id();
    return json::Json("done");
  });
  table->add_sync("coded_failure", {}, [](Call&) -> Result<json::Json> {
    return fail_code("login_cancelled", "Sign-in was cancelled.");
  });
  table->add_sync("plain_failure", {}, [](Call&) -> Result<json::Json> {
    return fail("The launcher data folder is unavailable.");
  });
  table->add_sync("throwing", {}, [](Call&) -> Result<json::Json> {
    throw std::runtime_error("boom");
  });
  table->add_async("file_failure", {}, [](Call&) -> Result<json::Json> {
    // The sentence is for the page; the context and the fields below are for the log. The sizes
    // 120 and 80 stand in both, and the log test looks for each form.
    Error e("A downloaded Minecraft file failed its integrity check.");
    e.add_context("size mismatch: /data/versions/1.20.1/1.20.1.jar: expected 120 bytes, received 80");
    ErrorFields f;
    f.path = "/data/versions/1.20.1/1.20.1.jar";
    // The query and the fragment are there so that the log test can see them cut off.
    f.url = "https://piston-data.mojang.com/v1/objects/ab/client.jar?sig=secret-token#part";
    f.expected_size = 120;
    f.actual_size = 80;
    f.expected_digest = "sha1:1111";
    f.actual_digest = "sha1:2222";
    return fail(e.with_fields(std::move(f)));
  });
  return table;
}

// Each test gets a new fixture, so the counts start at 0. The dispatcher is declared last because
// it is built from the other two, and it is therefore destroyed first, while the probe its
// commands refer to still exists.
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
  // Leaves out syncSettings, the one optional argument, which must come back as null.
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
  // Differing from the calling thread is all that is asked; which worker ran the body is left
  // open.
  EXPECT_NE(probe.thread, std::this_thread::get_id());
}

// Each bad argument is refused before the body runs, naming the argument and
// the command.
TEST_F(DispatcherTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    // Kept as raw JSON text so that a case can hold the same key twice.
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
    // dispatch() answers through a callback; the promise turns that into a reply the test can wait
    // for.
    std::promise<Reply> p;
    dispatcher.dispatch("sync_probe", doc->root(), {}, [&](Reply r) { p.set_value(r); });
    auto r = p.get_future().get();
    EXPECT_FALSE(r.ok);
    // Asserted first, because reading a value of another type as a string would throw instead of
    // giving a readable failure.
    ASSERT_TRUE(r.value.is_string());
    auto text = r.value.get<std::string>();
    EXPECT_NE(text.find(c.argument), std::string::npos) << text;
    EXPECT_NE(text.find("sync_probe"), std::string::npos) << text;
  }
  // One count over the whole loop: a single body that got past its reads would make it differ from
  // 0.
  EXPECT_EQ(probe.body_runs.load(), 0);
}

// The check before the body answers the very sentence the body's own reader
// would have: the window sees one argument error whichever step refuses.
TEST_F(DispatcherTest, TheCheckBeforeTheBodyAnswersTheReadersSentence) {
  const char* cases[] = {
      R"({"memoryGb":4})",
      R"({"instanceId":5,"memoryGb":4})",
      R"({"instanceId":null,"memoryGb":4})",
      R"({"instanceId":"a","memoryGb":"4"})",
      R"({"instanceId":"a","memoryGb":4,"syncSettings":"yes"})",
      R"([1,2])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value());
    // Built without a table entry, so the readers apply their own checks and not the
    // declaration's. This gives the sentence to compare with.
    Call plain("sync_probe", doc->root(), app);
    Result<json::Json> by_reader = [&]() -> Result<json::Json> {
      // Read in the order sync_probe declares its arguments, so that both sides stop at the same
      // one. memoryGb is read as a number and not as u8, since the declaration knows only the
      // kind.
      KELVO_TRY(plain.string("instanceId"));
      KELVO_TRY(plain.number("memoryGb"));
      KELVO_TRY(plain.opt_boolean("syncSettings"));
      return answer_null();
    }();
    // Guards the comparison: a case the readers accept would have no error message to compare.
    ASSERT_FALSE(by_reader.has_value());
    auto r = dispatcher.dispatch_and_wait("sync_probe", doc->json());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json::Json(by_reader.error().message));
  }
  EXPECT_EQ(probe.body_runs.load(), 0);
}

// Every declared kind: a required key missing, null or of another kind is
// refused before the body; optional keys may be left out or null; keys the
// command does not declare are ignored.
TEST_F(DispatcherTest, DeclaredArgumentsAreCheckedByKind) {
  // Holds a fitting value for each required key and leaves out the optional "note". Each case
  // changes one key, so a refusal can only come from that key.
  const json::Json good = json::Json::parse(R"({"text":"t","flag":true,"count":2.5,"options":{"a":1},
      "items":[1,"x"],"payload":[null],"onEvent":{"__kelvoChannel":3}})");
  struct Case {
    const char* name;
    const char* key;
    std::optional<json::Json> value;  // nullopt: the key is left out
    bool accepted;
  };
  const Case cases[] = {
      {"string missing", "text", std::nullopt, false},
      {"string as number", "text", json::Json(1), false},
      {"string null", "text", json::Json(nullptr), false},
      {"boolean as text", "flag", json::Json("true"), false},
      {"boolean missing", "flag", std::nullopt, false},
      {"number as text", "count", json::Json("2"), false},
      {"number negative fraction", "count", json::Json(-0.5), true},
      {"object as array", "options", json::Json::array(), false},
      {"object missing", "options", std::nullopt, false},
      {"array as object", "items", json::Json::object(), false},
      {"any null", "payload", json::Json(nullptr), false},
      {"any missing", "payload", std::nullopt, false},
      {"any text", "payload", json::Json("x"), true},
      {"channel as number", "onEvent", json::Json(3), false},
      {"optional left out", "note", std::nullopt, true},
      {"optional null", "note", json::Json(nullptr), true},
      {"optional of another kind", "note", json::Json(false), false},
      {"undeclared extra key", "fromTheWindow", json::Json(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json args = good;
    // A case with json::Json(nullptr) holds a value and sends an explicit null; only std::nullopt
    // removes the key. For "note", which is not in `good`, the removal changes nothing.
    if (c.value) args[c.key] = *c.value;
    else args.erase(c.key);
    // The probe is shared by all cases, so each one is judged by the difference: exactly one run
    // when accepted, none when refused.
    const int runs_before = probe.body_runs.load();
    auto r = dispatcher.dispatch_and_wait("kinds_probe", args);
    EXPECT_EQ(r.ok, c.accepted) << r.value.dump();
    EXPECT_EQ(probe.body_runs.load() - runs_before, c.accepted ? 1 : 0);
    if (!c.accepted) {
      ASSERT_TRUE(r.value.is_string());
      auto text = r.value.get<std::string>();
      // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
      // wording of the reason after it open.
      EXPECT_EQ(text.rfind(fmt::format("invalid args `{}` for command `kinds_probe`: ", c.key), 0), 0u) << text;
    }
  }
}

TEST_F(DispatcherTest, ReadingAnUndeclaredArgumentFails) {
  // Even when the window sends the key, and even for an optional read.
  auto r = dispatcher.dispatch_and_wait("forgets_a_key", json::Json{{"instanceId", "a"}, {"section", "mods"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json::Json("The command forgets_a_key reads the undeclared argument section."));
  // Without the key an optional read would normally give nothing and succeed. It must fail here
  // too, or a forgotten declaration would go unnoticed until the window sends the argument.
  r = dispatcher.dispatch_and_wait("forgets_a_key", json::Json{{"instanceId", "a"}});
  EXPECT_EQ(r.value, json::Json("The command forgets_a_key reads the undeclared argument section."));

  // The value is text, as declared, so this error comes from the reader. It names the kind
  // "number", although the body asked for a u8.
  r = dispatcher.dispatch_and_wait("misreads_a_kind", json::Json{{"memoryGb", "4"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            json::Json("The command misreads_a_kind reads the argument memoryGb as number, but declares it as string."));

  // A call made without a table entry has nothing to check against.
  Call plain("forgets_a_key", json::Json{{"instanceId", "a"}, {"section", "mods"}}, app);
  // value_or turns a failed read into an empty optional, which also differs from "mods", so one
  // comparison covers both failure and absence.
  EXPECT_EQ(plain.opt_string("section").value_or(std::nullopt), std::optional<std::string>("mods"));
}

// An error without a code arrives as a bare string, one with a code as an object, so the page can
// branch on the code without matching the sentence.
TEST_F(DispatcherTest, ErrorsAreSentAsStringOrCodedObject) {
  auto plain = dispatcher.dispatch_and_wait("plain_failure", json::Json::object());
  EXPECT_EQ(plain.value, json::Json("The launcher data folder is unavailable."));
  auto coded = dispatcher.dispatch_and_wait("coded_failure", json::Json::object());
  ASSERT_TRUE(coded.value.is_object());
  EXPECT_EQ(coded.value["code"], "login_cancelled");
  EXPECT_EQ(coded.value["message"], "Sign-in was cancelled.");
}

// The page gets the sentence alone; the launcher's log (standard error) keeps
// what a file failure was about, without the address's query, and nothing of
// other errors, whose context may hold what a service answered.
TEST_F(DispatcherTest, AFileFailureKeepsItsDetailInTheLogAndOnlyTheSentenceForThePage) {
  ::testing::internal::CaptureStderr();
  // All three failures run within one capture, so the same log shows that the file failure was
  // written and the other two were not.
  auto file = dispatcher.dispatch_and_wait("file_failure", json::Json::object());
  auto plain = dispatcher.dispatch_and_wait("plain_failure", json::Json::object());
  auto coded = dispatcher.dispatch_and_wait("coded_failure", json::Json::object());
  // Ends the capture, so it comes after the last dispatch whose output matters.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(file.value, json::Json("A downloaded Minecraft file failed its integrity check."));
  // The address is expected with a comma directly after "client.jar", which fits only if nothing
  // of the query or fragment follows the path.
  for (const char* part :
       {"kelvo-launcher: file_failure failed: A downloaded Minecraft file failed its integrity check.",
        "expected 120 bytes, received 80", "path=/data/versions/1.20.1/1.20.1.jar",
        "url=https://piston-data.mojang.com/v1/objects/ab/client.jar,", "expected=sha1:1111",
        "actual=sha1:2222", "expected_size=120", "actual_size=80"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << " not in: " << log;
  }
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
  EXPECT_EQ(log.find("#part"), std::string::npos) << log;
  EXPECT_EQ(log.find("plain_failure"), std::string::npos) << log;
  EXPECT_EQ(log.find("coded_failure"), std::string::npos) << log;
}

// Only a failed reply holding a string is required; its wording is left open.
TEST_F(DispatcherTest, ABodyThatThrowsBecomesAnErrorNotACrash) {
  auto r = dispatcher.dispatch_and_wait("throwing", json::Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.is_string());
}

// Rounds to the nearest GiB and keeps the result between 1 and 65535. A third of a GiB would round
// to 0 and becomes 1; 15.5 GiB gives 16, and one byte less gives 15; 70000 GiB is cut to 65535.
TEST(SystemCommandsTest, MemoryGigabytesRoundAndClamp) {
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_EQ(memory_gb_from_bytes(0), 1u);
  EXPECT_EQ(memory_gb_from_bytes(GiB / 3), 1u);
  EXPECT_EQ(memory_gb_from_bytes(GiB * 15 + GiB / 2), 16u);
  EXPECT_EQ(memory_gb_from_bytes(GiB * 15 + GiB / 2 - 1), 15u);
  EXPECT_EQ(memory_gb_from_bytes(GiB * 70000), 65535u);
}

// 17179869184 bytes are 16 times 2^30. Comparing the compact text instead of parsed values also
// fixes the order of the members.
TEST(SystemCommandsTest, MemoryInfoMembersInOrder) {
  auto j = to_json(SystemMemoryInfo{17179869184ull, 16});
  EXPECT_EQ(json::to_compact(j), R"({"totalMemoryBytes":17179869184,"totalMemoryGb":16})");
}

// `kelvo-launcher commands`: one JSON array sorted by name, each command with
// its kind and declared arguments ("optional" only when true).
TEST(CommandTableTest, TheProgramPrintsItsTableAsJson) {
  // Standard error is discarded so that only what the program writes to standard output is parsed.
  std::string cmd = std::string(KELVO_BINARY_PATH) + " commands 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose gives a wait status, not the exit code, so WIFEXITED has to hold before WEXITSTATUS
  // means anything.
  int status = ::pclose(f);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  auto doc = json::parse(out);
  ASSERT_TRUE(doc.has_value()) << out;
  // A reference into `doc`, which must stay alive for the rest of the test.
  const json::Json& table = doc->json();
  ASSERT_TRUE(table.is_array());
  std::vector<std::string> names;
  const std::set<std::string> kinds = {"string", "boolean", "number", "object", "array", "any", "channel"};
  for (const auto& entry : table) {
    ASSERT_TRUE(entry.is_object());
    // Exactly name, kind and args; a member added to the output has to be added here as well.
    EXPECT_EQ(entry.size(), 3u) << entry.dump();
    names.push_back(entry["name"].get<std::string>());
    EXPECT_TRUE(entry["kind"] == "sync" || entry["kind"] == "async") << entry.dump();
    ASSERT_TRUE(entry["args"].is_object()) << entry.dump();
    for (const auto& [key, spec] : entry["args"].items()) {
      EXPECT_TRUE(kinds.contains(spec["kind"].get<std::string>())) << entry.dump();
      if (spec.contains("optional")) {
        EXPECT_EQ(spec["optional"], json::Json(true)) << entry.dump();
      }
      // A spec is either the kind alone or the kind with "optional": true. Together with the check
      // above this rules out an "optional": false being printed.
      EXPECT_EQ(spec.size(), spec.contains("optional") ? 2u : 1u) << entry.dump();
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Compares the printed names with the table built in this process, so a command missing from
  // either side is noticed.
  EXPECT_EQ(names, build_command_table()->names());

  auto launch = std::find_if(table.begin(), table.end(), [](const json::Json& e) { return e["name"] == "launch_instance"; });
  ASSERT_NE(launch, table.end());
  // The exact text pins the order of the arguments, which a comparison of parsed objects might not
  // show.
  EXPECT_EQ(json::to_compact(*launch),
            R"({"name":"launch_instance","kind":"async","args":{"instanceId":{"kind":"string"},)"
            R"("gameVersion":{"kind":"string"},"loader":{"kind":"string"},"memoryGb":{"kind":"number"},)"
            R"("syncSettings":{"kind":"boolean","optional":true}}})");
  auto memory = std::find_if(table.begin(), table.end(), [](const json::Json& e) { return e["name"] == "get_system_memory_info"; });
  ASSERT_NE(memory, table.end());
  // A command without arguments still prints an empty "args" object, so readers of the table need
  // no special case.
  EXPECT_EQ(json::to_compact(*memory), R"({"name":"get_system_memory_info","kind":"async","args":{}})");
}

TEST(CommandTableTest, SystemCommandsAreRegistered) {
  auto table = build_command_table();
  for (auto name : {"get_system_memory_info", "open_hosting_tunnel_setup", "open_launcher_downloads"})
    EXPECT_NE(table->find(name), nullptr) << name;
}

}  // namespace
}  // namespace kelvo::app

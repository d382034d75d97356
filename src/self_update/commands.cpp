#include "self_update/commands.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>

#include <unistd.h>

#include "core/app_version.hpp"
#include "core/text.hpp"
#include "self_update/check.hpp"
#include "self_update/download.hpp"
#include "self_update/handoff.hpp"

namespace kelvo::self_update {

namespace {

std::mutex g_exit_mutex;
std::function<void()> g_exit_request;
std::atomic<bool> g_terminal_door{false};
std::atomic<bool> g_handed_off{false};

void request_exit() {
  std::function<void()> request;
  {
    std::lock_guard lock(g_exit_mutex);
    request = g_exit_request;
  }
  if (request) request();
  else ::kill(::getpid(), SIGTERM);
}

// This process's arguments after the program name.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// check_launcher_update {} → LauncherUpdateManifest | null
Result<json::Json> check(Call&) {
  if (is_store_install(install_kind(InstallFacts::current()))) return answer_null();
#ifdef KELVO_BUILD_TESTS
  // A test build only ever talks to the loopback fakes: without the test
  // network it has no release service to ask.
  if (!http::test_network().has_value()) return answer_null();
#endif
  http::global_init();
  const auto client = make_check_client(core::running_version());
  KELVO_ASSIGN_OR_RETURN(auto offered, check_launcher_update(client, build_settings(), core::running_version()));
  if (!offered.has_value()) return answer_null();
  return write_manifest(*offered);
}

// download_launcher_update {update, onEvent} → installer path
Result<json::Json> download(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto manifest, call.record<LauncherUpdateManifest>("update", read_manifest));
  KELVO_ASSIGN_OR_RETURN(auto channel, call.channel("onEvent"));
  const auto settings = build_settings();
  // Nothing is fetched or written for a manifest that does not verify.
  KELVO_TRY(verify_update_manifest(manifest, settings));
  KELVO_ASSIGN_OR_RETURN(auto folder, prepare_update_folder());
  http::global_init();
  const auto client = make_download_client();
  DownloadOptions options;
  options.folder = folder;
  // A page that went away leaves its messages undelivered; the download goes on.
  auto events = [&](const json::Json& message) { (void)channel->send(message); };
  KELVO_ASSIGN_OR_RETURN(auto path, download_launcher_update(client, manifest, settings, options, events));
  return json::Json(text::lossy_utf8(path.string()));
}

// install_launcher_update {installerPath} → null, then the application exits
Result<json::Json> install(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto installer, call.string("installerPath"));
  const auto facts = InstallFacts::current();
  const auto kind = install_kind(facts);
  HandoffPaths paths;
  if (auto folder = update_folder(); folder.has_value()) paths.folder = *folder;
  paths.program = facts.program;
  // A terminal session answers and ends as usual: a SIGTERM would end it
  // without its answer, and a launcher started again from there would try to
  // open a window where there may be no display.
  const bool terminal = g_terminal_door.load();
  paths.restart = !terminal;
  if (!terminal) paths.restart_args = restart_arguments(own_arguments());
  KELVO_TRY(install_launcher_update(installer, paths, kind));
  if (terminal) g_handed_off.store(true);
  else request_exit();
  return answer_null();
}

// take_launcher_update_result {} → {success, message} | null
Result<json::Json> take(Call&) {
  auto folder = update_folder();
  if (!folder.has_value()) return answer_null();
  auto result = take_launcher_update_result(*folder);
  if (!result.has_value()) return answer_null();
  json::Json j = json::Json::object();
  j["success"] = result->success;
  j["message"] = result->message;
  return j;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add_async("check_launcher_update", {}, check);
  table.add_async("download_launcher_update",
                  {{"update", ArgKind::object}, {"onEvent", ArgKind::channel}}, download);
  table.add_sync("install_launcher_update", {{"installerPath", ArgKind::string}}, install);
  table.add_sync("take_launcher_update_result", {}, take);
}

void set_terminal_door() { g_terminal_door.store(true); }
bool update_handed_off() { return g_handed_off.load(); }

void set_exit_request_for_testing(std::function<void()> request) {
  std::lock_guard lock(g_exit_mutex);
  g_exit_request = std::move(request);
}

}  // namespace kelvo::self_update

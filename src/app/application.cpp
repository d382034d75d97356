#include "app/application.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/features.hpp"
#include "bridge/server.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "modpack_updates/update_paths.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "platform/folders.hpp"
#include "self_update/commands.hpp"

namespace kelvo::app {

namespace {
std::mutex g_registrar_mutex;
std::function<Status()> g_registrar;
}  // namespace

void set_scheme_registrar(std::function<Status()> fn) {
  std::lock_guard lock(g_registrar_mutex);
  g_registrar = std::move(fn);
}

Application::Application() : handle_(std::make_unique<AppHandle>()) {
  // No curl_global_init here: the first client or download makes it (once,
  // thread-safe), so a start that fetches nothing never loads libcurl.
  if (auto seam = http::configure_test_network_from_environment(); !seam.has_value())
    std::fprintf(stderr, "kelvo-launcher: %s\n", seam.error().message.c_str());
  handle_->set_data_folder_resolver([] { return platform::launcher_data_folder(); });
  table_ = build_command_table();
  dispatcher_ = std::make_unique<Dispatcher>(*handle_, table_);
}

Application::~Application() {
  // Features stop before the runtime is joined (a sign-in still waiting for
  // its browser callback would otherwise hold a worker and delay exit).
  const auto all = features();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->stop) it->stop(*handle_);
  handle_->shutdown();
}

Status Application::setup(bool register_scheme) {
  if (register_scheme) {
    std::function<Status()> registrar;
    {
      std::lock_guard lock(g_registrar_mutex);
      registrar = g_registrar;
    }
    if (registrar) KELVO_TRY(registrar());
  }
  auto data = handle_->resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  KELVO_TRY(platform::ensure_private_folder(*data));
  // The folder holds the account store and its key: an existing folder left
  // wider by an older install or a copy is narrowed before anything is read.
  KELVO_TRY(platform::narrow_to_private_folder(*data));
  std::error_code ec;
  std::filesystem::create_directories(*data / "skins", ec);
  if (ec) return fail(fmt::format("The skins folder could not be created: {}", ec.message()));
  for (const Feature& feature : features())
    if (feature.start) KELVO_TRY(feature.start(*handle_));
  return ok();
}

std::size_t sweep_launcher_temporaries(const std::filesystem::path& data, std::chrono::seconds min_age) {
  // Deep enough for a library's folder (libraries/org/lwjgl/lwjgl/3.3.1) and a
  // runtime's (runtime/<component>/lib/...).
  constexpr unsigned kGameFolderDepth = 12;
  std::size_t removed = fs::sweep_old_temporaries(data, 0, min_age);
  removed += fs::sweep_old_temporaries(data / "minecraft", kGameFolderDepth, min_age);
  removed += fs::sweep_old_temporaries(data / "instances", 2, min_age);
  // A pack job's staging folder can hold gigabytes: it goes at the first
  // start after the crash, once it is clearly not a job's fresh folder.
  removed += modpacks::sweep_stale_staging_folders(data / "instances",
                                                   std::min(min_age, modpacks::kStagingSweepMinAge));
  // A modpack update's preview that no apply or cancel ended.
  removed += modpack_updates::sweep_stale_update_staging(data / "instances", min_age);
  // Every feature's own staging: what no live job holds goes now.
  for (const Feature& feature : features())
    if (feature.staging) removed += fs::sweep_staging_places(data, feature.staging(), min_age);
  return removed;
}

void Application::sweep_leftovers_in_background() {
  auto data = handle_->resolve_launcher_data_folder();
  if (!data.has_value()) return;
  handle_->run_blocking([folder = *data] { sweep_launcher_temporaries(folder, std::chrono::hours(24)); });
}

// ---- The terminal door -----------------------------------------------------

namespace {
void print_line(const json::Json& j) {
  std::string line = json::to_compact(j);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// One line of standard input without its end; nothing once the input has
// ended. Read with stdio rather than std::cin: <iostream> would construct the
// standard streams and their locale at every start of the program, also for
// a single command that reads no input.
std::optional<std::string> read_input_line() {
  std::string line;
  bool any = false;
  for (int c = std::getc(stdin); c != EOF; c = std::getc(stdin)) {
    any = true;
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  return line;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelvo-launcher invoke NAME ['JSON']\n"
               "       kelvo-launcher invoke -\n"
               "  NAME is a command name, JSON its arguments object (default {}).\n"
               "  With \"-\", one application reads commands from standard input, one\n"
               "  \"NAME JSON\" per line, answering each in turn, until the input ends.\n");
  return 2;
}
}  // namespace

int run_invoke(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2 || args[0].empty()) return usage();
  // "-": a session of commands from standard input in one application, for
  // what lives in memory between commands (a hosted world and its console).
  const bool session = args[0] == "-";
  if (session && args.size() != 1) return usage();
  std::string text = args.size() == 2 ? args[1] : "{}";
  auto doc = json::parse(text);
  if (!doc.has_value()) {
    std::fprintf(stderr, "invoke: the arguments are not valid JSON: %s\n", doc.error().message.c_str());
    return 2;
  }
  if (!doc->json().is_object()) {
    std::fprintf(stderr, "invoke: the arguments must be a JSON object\n");
    return 2;
  }

  // Declared first so it outlives the application: work that outlives the
  // command (a game's monitor) still prints its events while the
  // application's runtime is joined on the way out.
  std::mutex out_mutex;
  self_update::set_terminal_door();
  Application application;
  application.handle().events().add_transport(
      [&out_mutex](const std::string& name, const std::string& payload) -> Status {
        json::Json line = json::Json::object();
        line["event"] = name;
        auto p = json::parse(payload);
        line["payload"] = p.has_value() ? p->json() : json::Json(payload);
        std::lock_guard lock(out_mutex);
        print_line(line);
        return ok();
      });
  // One command from the terminal serves no client mod, and its start must
  // not replace the announcement of a launcher that is running. A session
  // (`invoke -`) lives on and listens like the window.
  if (!session)
    application.handle().states().manage(std::make_shared<bridge::BridgeOptions>(bridge::BridgeOptions{.listen = false}));
  if (auto s = application.setup(false); !s.has_value()) {
    json::Json line = json::Json::object();
    line["error"] = error_value(s.error());
    print_line(line);
    return 1;
  }

  // Channels print their messages as they arrive.
  Call::ChannelFactory channels = [&out_mutex](std::uint64_t id) {
    return std::make_shared<Channel>(
        id, [&out_mutex](std::uint64_t cid, std::uint64_t index, const json::Json* message) -> Status {
          json::Json line = json::Json::object();
          line["channel"] = cid;
          line["index"] = index;
          if (message) line["message"] = *message;
          else line["end"] = true;
          std::lock_guard lock(out_mutex);
          print_line(line);
          return ok();
        });
  };

  // One command runs on this thread, which would only wait for it; a
  // session's commands go to the pool as the window's do.
  auto answer = [&](const std::string& name, const json::Json& arguments, bool named) {
    Reply reply = named ? application.dispatcher().dispatch_and_wait(name, arguments, channels)
                        : application.dispatcher().run_here(name, arguments, channels);
    json::Json line = json::Json::object();
    if (named) line["command"] = name;
    if (reply.ok) line["result"] = reply.value;
    else line["error"] = reply.value;
    std::lock_guard lock(out_mutex);
    print_line(line);
    return reply.ok;
  };
  // The installer of an update waits for this process to end.
  const auto update_note = [] {
    std::fprintf(stderr,
                 "invoke: the update installs once this session has ended; start Kelvo Launcher again "
                 "when it has finished.\n");
  };
  if (!session) {
    const bool done = answer(args[0], doc->json(), false);
    if (self_update::update_handed_off()) update_note();
    return done ? 0 : 1;
  }

  bool all_ok = true;
  while (const auto read = read_input_line()) {
    const std::string& input = *read;
    const auto trimmed = text::trim_ascii(input);
    if (trimmed.empty()) continue;
    const auto space = trimmed.find(' ');
    const std::string name(trimmed.substr(0, space));
    const std::string_view rest = space == std::string_view::npos ? std::string_view("{}") : trimmed.substr(space + 1);
    auto arguments = json::parse(rest);
    if (!arguments.has_value() || !arguments->json().is_object()) {
      json::Json line = json::Json::object();
      line["command"] = name;
      line["error"] = "invoke: the arguments must be a JSON object";
      std::lock_guard lock(out_mutex);
      print_line(line);
      all_ok = false;
      continue;
    }
    all_ok = answer(name, arguments->json(), true) && all_ok;
    if (self_update::update_handed_off()) {
      update_note();
      break;
    }
  }
  return all_ok ? 0 : 1;
}

}  // namespace kelvo::app

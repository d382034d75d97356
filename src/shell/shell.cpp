#include "shell/shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>

#include "app/application.hpp"
#include "core/stopping.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/context.hpp"
#include "shell/deep_link.hpp"
#include "shell/dialogs.hpp"
#include "shell/headless.hpp"
#include "shell/scheme.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_module.hpp"

namespace kelvo::shell {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

struct Options {
  bool headless = false;
  std::uint16_t port = 0;
  std::vector<std::string> args;  // the whole command line after the program name
};

int usage(const std::string& problem) {
  std::fprintf(stderr,
               "kelvo-launcher: %s\n"
               "usage: kelvo-launcher [--headless [--port N]] [kelvo:LINK]\n"
               "       kelvo-launcher invoke NAME ['JSON']\n",
               problem.c_str());
  return 2;
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// What the single-instance listener reaches once the application runs.
struct Running {
  std::mutex mutex;
  events::EventSink* events = nullptr;
  std::function<void()> present;
  // Gives up being the running copy. Called when the event loop ends, before
  // the application winds down: a game still being watched keeps this
  // process alive until it exits, and a new start meanwhile must open a
  // window of its own rather than hand its command line to one that has none.
  std::function<void()> release_instance;
};

void release_running_instance(Running& running) {
  std::function<void()> release;
  {
    std::lock_guard lock(running.mutex);
    running.events = nullptr;
    running.present = nullptr;
    release = std::move(running.release_instance);
  }
  if (release) release();
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
std::shared_ptr<const AppContext> build_context_on_big_stack() {
  struct Job {
    std::shared_ptr<const AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr,
                     [](void* data) -> void* {
                       auto* j = static_cast<Job*>(data);
                       try {
                         j->context = build_app_context(AssetTable(embedded_asset_entries()));
                       } catch (const std::exception& e) {
                         j->error = e.what();
                       } catch (...) {
                         j->error = "unknown failure";
                       }
                       return nullptr;
                     },
                     &job) != 0) {
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "kelvo-launcher: the application context could not be built: %s\n", job.error.c_str());
    std::exit(1);
  }
  return job.context;
}

int fail_start(const Error& e) {
  std::fprintf(stderr, "kelvo-launcher: %s\n", e.message.c_str());
  return 1;
}

int run_headless(const Options& options, std::shared_ptr<const AppContext> context,
                 std::shared_ptr<DeepLinks> deep_links, std::unique_ptr<ScriptedDialogs> scripted,
                 Running& running) {
  app::Application application;
  if (auto s = application.setup(true); !s.has_value()) return fail_start(s.error());
  application.sweep_leftovers_in_background();
  std::optional<AssetScope> scope;
  if (auto data = application.handle().resolve_launcher_data_folder(); data.has_value())
    scope.emplace(*data, context->security.asset_scope);

  HeadlessHost host(std::move(scripted));
  HeadlessServer server(application.dispatcher(), context, deep_links, scope, host);
  auto port = server.start(HeadlessOptions{options.port, {}});
  if (!port.has_value()) {
    std::fprintf(stderr, "error while running Kelvo Launcher: %s\n", port.error().message.c_str());
    return 1;
  }
  {
    std::lock_guard lock(running.mutex);
    running.events = &application.handle().events();
  }
  std::printf("KELVO_HEADLESS_URL=%s\n", server.url().c_str());
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  int sig = 0;
  sigwait(&set, &sig);

  // Downloads, child processes and server requests still running end now
  // and clean up, instead of holding the exit until they finish.
  begin_stopping();
  release_running_instance(running);
  server.stop();
  return 0;
}

int run_window(std::shared_ptr<const AppContext> context, std::shared_ptr<DeepLinks> deep_links,
               std::unique_ptr<ScriptedDialogs> scripted, Running& running) {
  WindowStart start;
  start.context = std::move(context);
  start.deep_links = std::move(deep_links);
  start.scripted = std::move(scripted);
  start.running = [&running](events::EventSink& events, std::function<void()> present) {
    std::lock_guard lock(running.mutex);
    running.events = &events;
    running.present = std::move(present);
  };
  start.closed = [&running] {
    // The window is gone: long work still running ends now and cleans up.
    begin_stopping();
    release_running_instance(running);
  };
  return run_window_module(start);
}

}  // namespace

int run_window_module(WindowStart& start) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "kelvo-launcher: the launcher's own program could not be found to open the window.\n");
    return 1;
  }
  auto module = self.parent_path() / kWindowModuleFile;
  // Never unloaded: GTK and WebKit keep threads and handlers to the end.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "kelvo-launcher: the window module %s could not be loaded: %s\n",
                 module.c_str(), why != nullptr ? why : "unknown failure");
    return 1;
  }
  auto entry = reinterpret_cast<WindowEntry>(::dlsym(handle, kWindowModuleEntry));
  if (entry == nullptr) {
    std::fprintf(stderr, "kelvo-launcher: the window module %s has no entry %s\n", module.c_str(),
                 kWindowModuleEntry);
    return 1;
  }
  return entry(&start);
}

int run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  for (std::size_t i = 0; i < options.args.size(); ++i) {
    const std::string& a = options.args[i];
    if (a == "--headless") {
      options.headless = true;
    } else if (a == "--port" || a.starts_with("--port=")) {
      std::string value = a == "--port" ? (i + 1 < options.args.size() ? options.args[++i] : "") : a.substr(7);
      auto port = parse_port(value);
      if (!port.has_value()) return usage("--port needs a number from 0 to 65535");
      options.port = *port;
    } else if (a.starts_with("--")) {
      return usage(fmt::format("unknown option {}", a));
    }
  }

  if (options.headless) {
    // Every thread made from here on inherits the mask, so the signals wait
    // for sigwait in run_headless.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // The single-instance facility first: a second start hands over its
  // command line and ends here.
  auto deep_links = std::make_shared<DeepLinks>(std::vector<std::string>{std::string(kDeepLinkScheme)});
  auto running = std::make_shared<Running>();
  auto folder = single_instance_folder();
  if (!folder.has_value()) return fail_start(folder.error());
  std::vector<std::string> full_argv;
  full_argv.emplace_back(argc > 0 ? argv[0] : "kelvo-launcher");
  full_argv.insert(full_argv.end(), options.args.begin(), options.args.end());
  auto instance = SingleInstance::acquire(
      *folder, full_argv, [running, deep_links](std::vector<std::string> later) {
        std::vector<std::string> rest(later.begin() + (later.empty() ? 0 : 1), later.end());
        std::lock_guard lock(running->mutex);
        if (running->events != nullptr) deep_links->handle_command_line(rest, *running->events);
        else if (auto link = deep_links->link_from_args(rest)) deep_links->set_current(*link);
        if (running->present) running->present();
      });
  if (!instance.has_value()) return fail_start(instance.error());
  if (std::holds_alternative<SingleInstance::Forwarded>(*instance)) return 0;
  auto guard = std::move(std::get<std::unique_ptr<SingleInstance>>(*instance));
  running->release_instance = [&guard] { guard.reset(); };

  // The deep-link facility: this start's own link is the current one.
  if (auto link = deep_links->link_from_args(options.args)) deep_links->set_current(*link);

  // The file-dialog facility (a scripted stand-in in test builds).
  auto scripted = ScriptedDialogs::from_environment();
  if (!scripted.has_value()) return fail_start(scripted.error());

  auto context = build_context_on_big_stack();

  app::set_scheme_registrar([] { return register_deep_link_scheme(kDeepLinkScheme); });

  int status = options.headless
                   ? run_headless(options, context, deep_links, std::move(*scripted), *running)
                   : run_window(context, deep_links, std::move(*scripted), *running);
  guard.reset();
  return status;
}

}  // namespace kelvo::shell

/*
 * Builds the launcher's GTK window around one WebKit view and joins the page to the native side.
 * The page and its local files are served through two custom URI schemes. Page messages arrive
 * through a keyed script handler and go to the current BridgeSession, whose replies are queued
 * from any thread and run as JavaScript on the main thread. Each committed load starts a new
 * session, and destroying the window closes it and ends the GTK main loop. Window commands, file
 * dialogs, edge resizing and navigation rules live here too, as do a probe and a line driver for
 * test builds.
 */
#include "shell/window.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/url.hpp"
#include "platform/desktop.hpp"
#include "platform/folders.hpp"
#include "shell/assets.hpp"
#include "shell/content_policy.hpp"
#include "shell/test_tunnel.hpp"
#ifdef KELVO_BUILD_TESTS
#include "core/http.hpp"
#endif

namespace kelvo::shell {

namespace {

constexpr int kResizeBorder = 6;
constexpr const char* kHandlerName = "kelvo";
// The closing slash matters to the starts_with tests: without it an address whose host merely
// begins with the same text would match. kAssetPrefix has none because path_after checks the next
// character itself.
const std::string kAppPrefix = std::string(kAppOrigin) + "/";
const std::string kAssetPrefix = std::string(kAssetScheme) + "://localhost";

// The page's bridge object: top frame of the application's origin only. The
// key proves to the native side that a message comes from this script, so a
// frame of another origin cannot use the handler.
std::string bridge_script(const std::string& key) {
  // Doubled braces are fmt escapes for single ones. Messages delivered before the page registers a
  // listener wait in `queue`, and the first onMessage call receives them in order; later listeners
  // get only what comes after. The key stays in the closure and is not a property of the bridge
  // object.
  return fmt::format(R"JS((function () {{
  if (window.top !== window || location.protocol !== "{0}:" || location.host !== "localhost") return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{1};
  if (!handler) return;
  var key = "{2}";
  var listeners = [];
  var queue = [];
  Object.defineProperty(window, "__KELVO_BRIDGE__", {{
    value: Object.freeze({{
      transport: "webkit",
      assetBase: "{3}://localhost/",
      send: function (text) {{ handler.postMessage(key + text); }},
      onMessage: function (fn) {{ listeners.push(fn); while (queue.length) fn(queue.shift()); }},
      deliver: function (msg) {{
        if (!listeners.length) {{ queue.push(msg); return; }}
        for (var i = 0; i < listeners.length; i++) listeners[i](msg);
      }}
    }}),
    writable: false, configurable: false, enumerable: false
  }});
}})();)JS",
                     kAppScheme, kHandlerName, key, kAssetScheme);
}

// GDK_WINDOW_EDGE_NORTH_WEST is 0, so "no edge" needs a negative value, and callers must compare
// with kNone rather than test for zero.
enum ResizeEdge { kNone = -1 };

// Which edge of the window (x, y) lies on, as a GdkWindowEdge, or -1.
int edge_at(int width, int height, double x, double y) {
  // In an 800 by 600 view, (2, 3) is both left and top, and x = 794 is the first column of the
  // right band, since 800 - 6 = 794. Corners are tested before sides, otherwise (2, 3) would
  // answer plain north and corners could not be grabbed.
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return kNone;
}

// Maps an edge to its CSS cursor name. kNone and unknown values give null, so callers should ask
// only for a real edge.
const char* cursor_name(int edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    default: return nullptr;
  }
}

// "*.[zZ][iI][pP]": GTK's patterns are case-sensitive.
std::string caseless_pattern(const std::string& ext) {
  // The "any file" extension stays a bare star; as "*.*" it would hide files without a dot.
  if (ext == "*") return "*";
  std::string out = "*.";
  // "7z" becomes "*.7[zZ]": a letter turns into a set of both cases, and other characters are
  // copied. The loop variable is unsigned because isalpha and tolower are undefined for negative
  // char values, which bytes of UTF-8 text can be.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // A pattern character inside brackets stands for itself, so an extension "a?" gives
      // "*.[aA][?]" and matches a real question mark only.
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int size) {
  // Four bytes per pixel, so size 64 needs exactly 16384 bytes; anything else gives null, which
  // callers treat as "leave the icon alone". The cast comes first so that the product is computed
  // in size_t and not in int.
  if (rgba.size() != static_cast<std::size_t>(size) * size * 4) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's vector. The
  // pixbuf keeps its own reference to the bytes, and the caller owns the returned pixbuf.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  return pb;
}

// Ends the request as a failed load rather than with an HTTP status, so a fetch in the page
// rejects instead of seeing a 404. `forbidden` changes only the error code.
void finish_not_found(WebKitURISchemeRequest* request, const std::string& message, bool forbidden = false) {
  GError* error = g_error_new_literal(G_IO_ERROR, forbidden ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_NOT_FOUND,
                                      message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// `cors`: a local file the page may also fetch; `policy`: the page's
// Content-Security-Policy, for the application's own files.
void finish_body(WebKitURISchemeRequest* request, std::string body, std::string_view mime,
                 bool cors, const std::string* policy = nullptr) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes wraps the string without a copy, and its free function deletes the string
  // once the last reference is gone.
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(heap->size()));
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  if (cors || policy != nullptr) {
    // Headers given here are the whole set the page sees: the type goes in
    // again, or a fetch of the file reads no Content-Type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    if (cors) soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    if (policy != nullptr) {
      soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
      // Tells WebKit to keep to the declared type, so a wrong mime from the asset table makes a
      // script or style fail to load instead of being guessed right.
      soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  // The request and the stream hold what they still need, so the references made here can be
  // dropped at once. `heap` must not be used after the last unref, since it may be deleted by
  // then.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The path part of `uri` after `prefix`, without query or fragment.
std::optional<std::string> path_after(std::string_view uri, std::string_view prefix) {
  if (!uri.starts_with(prefix)) return std::nullopt;
  auto rest = uri.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  auto cut = rest.find_first_of("?#");
  // With no query or fragment `cut` is npos, and substr then takes the whole rest. The result is
  // still percent-encoded.
  return std::string(rest.substr(0, cut));
}

}  // namespace

// Holds the state behind Window and is the user data of the signal handlers and scheme callbacks.
// Its address must therefore stay the same while they are connected, which is why it lives behind
// a unique_ptr and is never moved. GTK and WebKit calls belong on the main thread; only the
// outbox, the scope and `alive` are set up for use from others.
struct Window::Impl final : public ShellHost {
  app::Application& application;
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<DeepLinks> deep_links;
  std::unique_ptr<ScriptedDialogs> scripted;
  // Empty until set_asset_scope is called; until then serve_local_file refuses each request.
  // Guarded by scope_mutex.
  std::optional<AssetScope> scope;
  std::mutex scope_mutex;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Made once per window, so it stays the same over reloads. It is built into the injected script
  // and expected at the front of each page message.
  std::string key = hash::random_token(32);
  std::shared_ptr<BridgeSession> session;
  // The Content-Security-Policy of every file of the application's origin.
  std::string policy;

  // The last button press on the page, for the drag that the page starts.
  struct Press {
    // 0 means that no press is on record; GDK numbers real buttons from 1. start_dragging depends
    // on this.
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press;
  // Both are copies of the last window-state event, so they change when the window manager reports
  // the change and not when it is asked for.
  bool minimized = false, fullscreen = false;
  std::optional<std::pair<std::string, std::string>> probe;  // test builds: out file, value
  bool probe_started = false;
  // Test builds: the line driver on standard input (see run_test_driver).
  bool driver = false;
  // Set by the first finished load under the driver and never cleared, so a "loaded" request after
  // a reload is answered at once.
  bool loaded = false;
  std::string driver_input;
  // Ids of "loaded" requests that came too early; on_load_changed answers them.
  std::vector<json::Json> waiting_for_load;
  int outside_drag_motions = 0, outside_drops = 0;

  // Messages to the page, queued from any thread and delivered in order on
  // the main thread.
  std::mutex out_mutex;
  std::deque<std::string> outbox;
  // True from the moment an idle callback is queued until that callback has taken the batch. It is
  // read and written only under out_mutex.
  bool drain_scheduled = false;
  // Shared, so that a callback which may run after this object is gone can hold the flag itself
  // and test it before touching the object.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  Impl(app::Application& a, std::shared_ptr<const AppContext> c, std::shared_ptr<DeepLinks> d,
       std::unique_ptr<ScriptedDialogs> s)
      : application(a), context(std::move(c)), deep_links(std::move(d)), scripted(std::move(s)) {}

  // ---- the outbox ----
  void enqueue(std::string message) {
    // Only the first message of a batch schedules a drain: three messages queued before the main
    // loop turns lead to one idle callback and one script. g_idle_add_full may be called from any
    // thread, and default priority keeps replies from waiting behind ordinary idle work.
    std::lock_guard lock(out_mutex);
    outbox.push_back(std::move(message));
    if (drain_scheduled) return;
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain_cb, this, nullptr);
  }

  static gboolean drain_cb(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::string> batch;
    {
      // Taking the batch and clearing the flag happen under one lock. A message queued just after
      // it finds the flag false and schedules its own drain, so none is left behind. The script is
      // built outside the lock, so senders do not wait for it.
      std::lock_guard lock(self->out_mutex);
      batch.swap(self->outbox);
      self->drain_scheduled = false;
    }
    // The destroy handler sets `view` to null, so a drain that runs later drops its batch.
    if (self->view == nullptr || batch.empty()) return G_SOURCE_REMOVE;
    std::string script = "(function(b){if(!b)return;";
    // Each message is pasted in as a JavaScript expression, so it must be valid JSON text:
    // {"id":1} becomes b.deliver({"id":1}); and arrives as an object. A single malformed message
    // would stop the whole batch from parsing. A document without the bridge returns at the top.
    for (auto& m : batch) {
      script += "b.deliver(";
      script += m;
      script += ");";
    }
    script += "})(window.__KELVO_BRIDGE__);";
    webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  // A new document gets a new session: the old page's listeners, replies
  // and channels are dropped.
  void new_session() {
    // The old session is closed before its replacement exists, so replies of the old page are not
    // mixed into the new one.
    if (session) session->close();
    BridgeConfig config{&application.dispatcher(), context, deep_links, this};
    auto flag = alive;
    // The lambda keeps its own share of the flag, so testing it does not read `this`. The session
    // may call it from any thread; enqueue does the locking.
    session = BridgeSession::create(config, [this, flag](std::string m) {
      if (flag->load()) enqueue(std::move(m));
    });
  }

  bool on_app_origin() const {
    // The address is null before the first load, which counts as not being on the origin.
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(kAppPrefix);
  }

  // ---- ShellHost ----
  Result<json::Json> window_command(std::string_view command) override {
    // Actions answer null and queries answer a value. An action only asks the window manager, so
    // its null reply means "requested"; a query made straight afterwards can still give the old
    // state.
    GtkWindow* w = GTK_WINDOW(window);
    if (command == "minimize") {
      gtk_window_iconify(w);
      return json::Json(nullptr);
    }
    if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return json::Json(nullptr);
    }
    if (command == "close") {
      gtk_window_close(w);
      return json::Json(nullptr);
    }
    if (command == "start_dragging") {
      // GTK needs the button, root position and time of the press that began the drag.
      // on_button_press stores them and on_button_release clears the button, so a request that
      // arrives after the release fails here.
      if (last_press.button == 0) return fail("The window can only be dragged while a button is held.");
      gtk_window_begin_move_drag(w, static_cast<gint>(last_press.button), last_press.x_root,
                                 last_press.y_root, last_press.time);
      return json::Json(nullptr);
    }
    int scale = gtk_widget_get_scale_factor(window);
    if (command == "is_maximized") return json::Json(static_cast<bool>(gtk_window_is_maximized(w)));
    if (command == "is_minimized") return json::Json(minimized);
    if (command == "is_fullscreen") return json::Json(fullscreen);
    if (command == "is_focused") return json::Json(static_cast<bool>(gtk_window_is_active(w)));
    if (command == "is_visible") return json::Json(static_cast<bool>(gtk_widget_get_visible(window)));
    if (command == "is_decorated") return json::Json(static_cast<bool>(gtk_window_get_decorated(w)));
    if (command == "is_resizable") return json::Json(static_cast<bool>(gtk_window_get_resizable(w)));
    // Fixed answers: these do not look at the window, so they stay true even where is_resizable is
    // false.
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
        command == "is_enabled")
      return json::Json(true);
    if (command == "is_always_on_top") return json::Json(false);
    if (command == "title") return json::Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    if (command == "scale_factor") return json::Json(static_cast<double>(scale));
    if (command == "inner_size" || command == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      // GTK counts in logical pixels while the page is given physical ones: 1280 by 720 at scale 2
      // is answered as 2560 by 1440. Inner and outer size are the same number here.
      return json::Json{{"width", width * scale}, {"height", height * scale}};
    }
    if (command == "inner_position" || command == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return json::Json{{"x", x * scale}, {"y", y * scale}};
    }
    return fail(fmt::format("The shell command plugin:window|{} is not available in Kelvo Launcher.", command));
  }

  // Carries the callback from file_dialog to the response handler. A raw pointer owns it until the
  // response arrives.
  struct DialogRun {
    std::function<void(Result<DialogAnswer>)> done;
    bool multiple = false;
  };

  void file_dialog(DialogKind kind, DialogOptions options,
                   std::function<void(Result<DialogAnswer>)> done) override {
    // Scripted answers call `done` before file_dialog returns, whereas a real dialog calls it
    // later from the main loop. Callers have to cope with both.
    if (scripted) {
      done(scripted->answer(kind, options));
      return;
    }
    GtkFileChooserAction action = kind == DialogKind::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : options.directory      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.title.value_or(kind == DialogKind::save ? "Save File" : "Open File");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window), action, kind == DialogKind::save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (kind == DialogKind::save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (kind == DialogKind::open && options.multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (options.default_path && !options.default_path->empty()) {
      std::filesystem::path p(*options.default_path);
      std::error_code ec;
      if (kind == DialogKind::save) {
        // For "/home/u/Pictures/skin.png" the dialog opens in Pictures with "skin.png" filled in.
        // A relative "skin.png" sets the name only. The error_code overload makes an unreadable
        // folder count as "not a folder" instead of throwing.
        if (p.is_absolute() && std::filesystem::is_directory(p.parent_path(), ec))
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else if (p.is_absolute() && std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      }
    }
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, caseless_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // `multiple` is recorded for open dialogs only, so a save dialog answers a single path even
    // when the option is set.
    auto* run = new DialogRun{std::move(done), kind == DialogKind::open && options.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       // Takes the DialogRun back into a smart pointer, so it is freed on each way
                       // out. This relies on one response per dialog; a second would use freed
                       // memory.
                       std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
                       GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
                       json::Json answer(nullptr);
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_files(chooser);
                         json::Json paths = json::Json::array();
                         for (GSList* it = files; it != nullptr; it = it->next) {
                           char* path = g_file_get_path(G_FILE(it->data));
                           // g_file_get_path gives null for a file without a local path, such as
                           // one on a remote mount; those are left out of the answer.
                           if (path != nullptr) paths.push_back(std::string(path));
                           g_free(path);
                         }
                         g_slist_free_full(files, g_object_unref);
                         // With `multiple`, one chosen file still answers an array, ["/a.zip"];
                         // without it the answer is the text "/a.zip". Cancelling, or choosing
                         // nothing that has a local path, answers null in both cases.
                         if (run->multiple) answer = paths.empty() ? json::Json(nullptr) : paths;
                         else if (!paths.empty()) answer = paths[0];
                       }
                       run->done(answer);
                       // Drops the reference from gtk_file_chooser_native_new, which has kept the
                       // dialog alive since file_dialog returned.
                       g_object_unref(d);
                     }),
                     run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- signal handlers ----
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge's send always posts a string, so other value types did not come through it and
    // are dropped without an answer.
    if (!jsc_value_is_string(value) || !self->session) return;
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    // The length test goes first so that a full key's worth of text is there to compare. The
    // comparison takes equal time wherever the first difference lies. A wrong key is ignored
    // without a reply.
    if (text.size() < self->key.size() ||
        !hash::constant_time_equal(std::string_view(text).substr(0, self->key.size()), self->key))
      return;
    // The origin is looked up for each message, so the session judges by where the view is now and
    // not by where it was when the session began.
    Caller caller{self->context->window.label, self->context->window.label, self->on_app_origin()};
    self->session->handle(std::string_view(text).substr(self->key.size()), caller);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Committed is the point where the new document replaces the old one, so the session changes
    // here. Waiting for the finished event would give the new page's first calls to the old
    // session.
    if (event == WEBKIT_LOAD_COMMITTED) self->new_session();
    if (event == WEBKIT_LOAD_FINISHED && self->probe.has_value() && !self->probe_started) {
      // Set before the probe starts, so another finished load while it is running does not start
      // it twice.
      self->probe_started = true;
      self->start_probe();
    }
    if (event == WEBKIT_LOAD_FINISHED && self->driver) {
      self->loaded = true;
      // The list is taken out and emptied before the first answer is written, so each id is
      // answered once.
      auto waiting = std::move(self->waiting_for_load);
      self->waiting_for_load.clear();
      for (auto& id : waiting) self->driver_answer(id, true, json::Json(nullptr));
    }
  }

  void start_probe();
  void start_driver();
  void driver_line(const std::string& line);
  void driver_answer(const json::Json& id, bool ok, json::Json value);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Response decisions return FALSE, which leaves them to WebKit's own handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // Only navigations inside the view may proceed. A request for a new window falls through even
    // for an application address, so the page cannot open a second one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri.starts_with(kAppPrefix) || uri == "about:blank")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Off the application's origin: a web address the user clicked opens in
    // the browser; nothing else leaves the page.
    if ((uri.starts_with("https://") || uri.starts_with("http://")) &&
        webkit_navigation_action_is_user_gesture(action))
      (void)platform::open_url(uri);
    // Ignoring the decision leaves the current page where it is, whether or not the browser was
    // asked to open the address.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // GDK sends extra events for double and triple clicks after the plain press; skipping them
    // keeps the record to plain presses.
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    // Recorded before the edge test and for each button, because start_dragging arrives later as a
    // page message, when this event is long gone. Root coordinates are kept, as GTK's move drag
    // expects them.
    self->last_press = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                        event->time};
    GtkWindow* w = GTK_WINDOW(self->window);
    // A maximized or fullscreen window has no free edge, so clicks there go to the page. on_motion
    // uses the same condition, and the two must agree or the cursor would promise a resize that
    // does not start.
    if (event->button == 1 && !gtk_window_is_maximized(w) && !self->fullscreen) {
      int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
      int edge = edge_at(width, height, event->x, event->y);
      if (edge != kNone) {
        gtk_window_begin_resize_drag(w, static_cast<GdkWindowEdge>(edge), static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                     event->time);
        // TRUE stops the event, so the page does not take a click on the border as its own.
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Impl*>(data)->last_press.button = 0;
    return FALSE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // The widget has no GdkWindow until it is realized, and the cursor is set on that window.
    if (gdk_window == nullptr) return FALSE;
    int edge = kNone;
    if (!gtk_window_is_maximized(GTK_WINDOW(self->window)) && !self->fullscreen)
      edge = edge_at(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                     event->x, event->y);
    if (edge != kNone) {
      GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), cursor_name(edge));
      gdk_window_set_cursor(gdk_window, cursor);
      // The cursor may be null when the theme lacks the name; GDK then uses the parent window's
      // cursor. The GdkWindow keeps its own reference, so this one can go.
      if (cursor) g_object_unref(cursor);
      return TRUE;  // the page gets no hover at the very edge
    }
    return FALSE;
  }

  // Files dragged onto the window are the shell's: the page's drop handlers
  // get nothing from outside the program.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    // A source widget means that the drag began inside this program, so it is left to WebKit and
    // the page's own drag and drop goes on working.
    if (gtk_drag_get_source_widget(ctx) != nullptr) return FALSE;
    ++static_cast<Impl*>(data)->outside_drag_motions;
    // Action 0 tells the source that nothing would be accepted here. TRUE keeps WebKit's handler
    // from answering otherwise.
    gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    if (gtk_drag_get_source_widget(ctx) != nullptr) return FALSE;
    ++static_cast<Impl*>(data)->outside_drops;
    // The first FALSE reports a failed drop and the second tells the source not to delete its
    // data, so a refused move leaves the file where it was.
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    (void)event;
    return FALSE;  // no zoom is bound to the wheel; the page scrolls as usual
  }

  // A page's own file input (<input type="file">). WebKit opens GTK's chooser
  // by itself; in test builds with scripted dialogs the script answers it
  // instead, like the shell's own file dialogs, and the request is logged
  // with the input's accepted types as its one filter.
  static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // FALSE lets WebKit open its usual chooser. The paths below finish the request themselves and
    // so return TRUE.
    if (!self->scripted) return FALSE;
    DialogOptions options;
    options.multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    DialogFilter accepted{"Accepted types", {}};
    // The list ends with a null pointer and is itself null when the input accepts any type; no
    // filter is added then.
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request))
      for (const gchar* const* t = types; *t != nullptr; ++t) accepted.extensions.emplace_back(*t);
    if (!accepted.extensions.empty()) options.filters.push_back(std::move(accepted));
    DialogAnswer answer = self->scripted->answer(DialogKind::open, options);
    std::vector<std::string> paths;
    if (answer.is_string()) paths.push_back(answer.get<std::string>());
    if (answer.is_array())
      for (const auto& p : answer)
        if (p.is_string()) paths.push_back(p.get<std::string>());
    // A null or empty scripted answer stands for the user cancelling. It also ensures that there
    // is a first path to keep in the resize below.
    if (paths.empty()) {
      webkit_file_chooser_request_cancel(request);
      return TRUE;
    }
    if (!options.multiple) paths.resize(1);
    // The array points into the strings of `paths`, so `paths` must not change from here until
    // select_files has returned. WebKit expects a closing null.
    std::vector<const gchar*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, list.data());
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // The reload commits a new document, and on_load_changed then opens a new session. Replies
    // still owed to the crashed page are dropped with the old one.
    webkit_web_view_reload(view);
  }

  static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Runs for each address of the application's scheme. Another host fails path_after, and a
    // query or fragment plays no part in finding the asset.
    auto path = path_after(uri ? uri : "", kAppOrigin);
    if (!path.has_value()) return finish_not_found(request, "Not found.");
    auto asset = self->context->assets.serve(*path);
    if (!asset.has_value()) return finish_not_found(request, "Not found.");
    // The policy goes out with every asset and not just with the HTML page. It is set in create
    // before any load can begin.
    finish_body(request, std::move(asset->body), asset->mime, false, &self->policy);
  }

  static void serve_local_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = path_after(uri ? uri : "", kAssetPrefix);
    if (!path.has_value() || path->empty()) return finish_not_found(request, "Not found.");
    // The scope is copied under the lock and the file read without it, so a slow disk does not
    // hold up set_asset_scope. A request already under way finishes with the scope it copied.
    std::optional<AssetScope> scope;
    {
      std::lock_guard lock(self->scope_mutex);
      scope = self->scope;
    }
    if (!scope.has_value()) return finish_not_found(request, "Not found.");
    // The page puts the whole encoded path after the slash: "/%2Fhome%2Fu%2Fa.png" loses its first
    // character and decodes to "/home/u/a.png". Decoding comes before scope->read, so the scope
    // judges the path that will really be opened. The empty check above makes substr(1) valid.
    auto file = scope->read(url::percent_decode(std::string_view(*path).substr(1)));
    if (!file.has_value())
      return finish_not_found(request, file.error().message, file.error().kind == AssetRefusal::forbidden);
    // The CORS header lets the page fetch this file although its scheme, and so its origin,
    // differs from the page's.
    finish_body(request, std::move(file->body), file->mime, true);
  }
};

void Window::Impl::start_probe() {
#ifdef KELVO_BUILD_TESTS
  // Runs as the body of an async function with `value` as an argument. `previous` is what the last
  // run stored, or null, so two runs show whether local storage outlives the process. Ids start at
  // 1000000000 to stay clear of the page client's own. Rendering is polled every 50 ms for up to
  // 30 seconds and reported as false after that.
  static constexpr const char* kBody = R"JS(
    const previous = localStorage.getItem("kelvo-window-probe");
    localStorage.setItem("kelvo-window-probe", value);
    const bridge = window.__KELVO_BRIDGE__;
    if (!bridge) return JSON.stringify({ previous, desktop: false });
    // The page's own client keeps its listener; replies to other ids are
    // ignored by each side.
    const waiting = new Map();
    let next = 1000000000;
    bridge.onMessage((m) => {
      if (m.kind === "reply" && waiting.has(m.id)) waiting.get(m.id)(m);
    });
    const call = (cmd, args) => new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      bridge.send(JSON.stringify({ kind: "invoke", id, cmd, args: args || {} }));
    });
    const memory = await call("get_system_memory_info");
    const refused = await call("plugin:window|set_size", { width: 10, height: 10 });
    const version = await call("plugin:app|version");
    // The embedded UI's module script ran and rendered into #root.
    let rendered = false;
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline) {
      const root = document.getElementById("root");
      if (root && root.childElementCount > 0) { rendered = true; break; }
      await new Promise((r) => setTimeout(r, 50));
    }
    return JSON.stringify({ previous, desktop: true, memory, refused, version, rendered, origin: location.origin });
  )JS";
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  // The dictionary's keys become the script's variable names, so the text needs no quoting or
  // escaping. The resulting variant is floating, and the call below takes it over.
  g_variant_dict_insert(&dict, "value", "s", probe->second.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(
      view, kBody, -1, args, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        // A script that throws gives no value and sets `error`; the file then holds an object with
        // just that message, so a reader can tell it from a normal result.
        if (value != nullptr && jsc_value_is_string(value)) {
          char* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
        } else {
          json::Json j = json::Json::object();
          j["error"] = error ? error->message : "no answer";
          text = json::to_compact(j);
        }
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        (void)fs::write_atomic(self->probe->first, text);
        // The path lives inside `probe`, so the reset has to follow the write. The window closes
        // last, so the output has been written before the program begins to shut down.
        self->probe.reset();
        if (self->window) gtk_window_close(GTK_WINDOW(self->window));
      },
      this);
#endif
}

#ifdef KELVO_BUILD_TESTS
// The test driver: one JSON request per line on standard input, one answer
// per line on standard output ("KELVO_DRIVER " and {id, ok, value|error}).
//   {op:"loaded"}                      answers once the first page has loaded
//   {op:"eval", body}                  runs `body` as an async function in the page;
//                                      its value must survive JSON.stringify
//   {op:"resize", width, height}       asks for a new inner size (logical pixels)
//   {op:"geometry"}                    the window's position on the screen and size
//   {op:"snapshot", path}              writes the visible page as PNG
//   {op:"drags"}                       drags from other programs seen so far
//   {op:"uri"}                         the web view's current address
//   {op:"unfocus"}                     a second window takes the focus
//   {op:"close"}                       closes the window
void Window::Impl::driver_answer(const json::Json& id, bool ok, json::Json value) {
  // One line per answer, for example KELVO_DRIVER {"id":7,"ok":true,"value":null}. The prefix lets
  // the reader pick answers out of other output, and the flush is needed because stdout to a pipe
  // is held back in a buffer.
  json::Json out = json::Json::object();
  out["id"] = id;
  out["ok"] = ok;
  out[ok ? "value" : "error"] = std::move(value);
  std::string line = "KELVO_DRIVER " + json::to_compact(out) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Window::Impl::start_driver() {
  // The watch runs on the GTK main loop, so driver_line may call GTK and WebKit directly.
  g_unix_fd_add(
      0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
          // The test went away: nothing drives this window any more.
          if (self->window) gtk_window_close(GTK_WINDOW(self->window));
          return G_SOURCE_REMOVE;
        }
        // A read can end in the middle of a line or hold several. Whole lines are handled in order
        // and the remainder waits here for the next read.
        self->driver_input.append(buffer, static_cast<std::size_t>(n));
        std::size_t cut;
        while ((cut = self->driver_input.find('\n')) != std::string::npos) {
          std::string line = self->driver_input.substr(0, cut);
          // Removed before the line is handled, and with its newline, so each request runs once.
          self->driver_input.erase(0, cut + 1);
          if (!line.empty()) self->driver_line(line);
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

void Window::Impl::driver_line(const std::string& line) {
  auto doc = json::parse(line);
  // An unreadable line has no usable id, so the answer carries a null one.
  if (!doc.has_value()) return driver_answer(nullptr, false, "not JSON");
  json::Json request = doc->json();
  json::Json id = request.value("id", json::Json(nullptr));
  std::string op = request.value("op", "");
  if (op == "loaded") {
    if (loaded) return driver_answer(id, true, nullptr);
    waiting_for_load.push_back(id);
    return;
  }
  if (op == "eval") {
    // A body "return 1 + 1" yields the text "2" and is answered as the number 2. The line break
    // before the closing brace keeps a body that ends in a // comment from swallowing it.
    std::string body = "return JSON.stringify(await (async () => {\n" + request.value("body", "") + "\n})());";
    // The answer comes after driver_line has returned, so the id travels in a heap object that the
    // callback frees.
    struct Pending {
      Impl* self;
      json::Json id;
    };
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr && jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            auto parsed = json::parse(s ? std::string_view(s) : std::string_view("null"));
            g_free(s);
            pending->self->driver_answer(pending->id, parsed.has_value(),
                                         parsed.has_value() ? parsed->json() : json::Json("unreadable answer"));
          } else if (value != nullptr && jsc_value_is_undefined(value)) {
            // A body that returns nothing makes JSON.stringify give undefined, which is a success
            // with a null value and not an error.
            pending->self->driver_answer(pending->id, true, nullptr);
          } else {
            // Reached when the body throws or its promise is rejected; the message comes from
            // WebKit's error.
            pending->self->driver_answer(pending->id, false, error ? error->message : "no answer");
          }
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
        },
        new Pending{this, id});
    return;
  }
  GtkWindow* w = GTK_WINDOW(window);
  if (op == "resize") {
    gtk_window_resize(w, request.value("width", 0), request.value("height", 0));
    return driver_answer(id, true, nullptr);
  }
  if (op == "geometry") {
    int x = 0, y = 0, width = 0, height = 0;
    // The origin is in root coordinates. Before the window is realized there is no GdkWindow, and
    // x and y stay 0.
    if (GdkWindow* g = gtk_widget_get_window(window)) gdk_window_get_origin(g, &x, &y);
    gtk_window_get_size(w, &width, &height);
    return driver_answer(id, true, json::Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}});
  }
  if (op == "drags")
    return driver_answer(id, true, json::Json{{"motions", outside_drag_motions}, {"drops", outside_drops}});
  if (op == "uri") {
    const char* uri = webkit_web_view_get_uri(view);
    return driver_answer(id, true, std::string(uri ? uri : ""));
  }
  if (op == "snapshot") {
    struct Pending {
      Impl* self;
      json::Json id;
      std::string path;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            pending->self->driver_answer(pending->id, false, error ? error->message : "no snapshot");
          } else {
            // Cairo writes the file itself. Its status decides between success and its error text,
            // so a path that cannot be written is reported to the test.
            auto status = cairo_surface_write_to_png(surface, pending->path.c_str());
            pending->self->driver_answer(pending->id, status == CAIRO_STATUS_SUCCESS,
                                         status == CAIRO_STATUS_SUCCESS ? json::Json(nullptr)
                                                                        : json::Json(cairo_status_to_string(status)));
            cairo_surface_destroy(surface);
          }
          if (error) g_error_free(error);
        },
        new Pending{this, id, request.value("path", "")});
    return;
  }
  if (op == "unfocus") {
    // Another window of this program takes the focus, as when the player
    // turns to another program.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 40, 40);
    gtk_window_move(GTK_WINDOW(other), 0, 0);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    return driver_answer(id, true, nullptr);
  }
  if (op == "close") {
    // Answered before closing, because the close leads to the end of the main loop.
    driver_answer(id, true, nullptr);
    gtk_window_close(w);
    return;
  }
  driver_answer(id, false, "unknown op");
}
#endif

void set_default_window_icon(const std::vector<std::uint8_t>& rgba, int size) {
  // Pixels of the wrong length give null, and the earlier default icon stays. GTK takes its own
  // reference, so the one made here is dropped.
  if (GdkPixbuf* pb = pixbuf_from_rgba(rgba, size)) {
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }
}

// Builds from the inside out, because each part is handed to the next when it is made: data
// manager, web context with its schemes, content manager with the bridge script, view, then
// window. The policy, schemes and script must be in place before a load starts. Nothing is loaded
// or shown here; show() does that.
std::unique_ptr<Window> Window::create(app::Application& application, std::shared_ptr<const AppContext> context,
                                       std::shared_ptr<DeepLinks> deep_links,
                                       std::unique_ptr<ScriptedDialogs> scripted) {
  auto impl = std::make_unique<Impl>(application, std::move(context), std::move(deep_links), std::move(scripted));
  // Stays valid after `impl` is moved into the Window below, since only the pointer's owner
  // changes. The signal handlers keep this address.
  Impl* self = impl.get();
  const AppContext& ctx = *self->context;

  // Where the web view keeps local storage and its other data: fixed
  // folders named by the identifier, so they stay from run to run and
  // across updates.
  std::string data_dir, cache_dir;
  PolicySources policy_sources;
  // Without a data folder `data_dir` stays empty and WebKit is given null, which selects its own
  // default place. The policy is then built without a social origin.
  if (auto base = platform::launcher_data_folder(); base.has_value()) {
    data_dir = (*base / "webview").string();
    policy_sources.social_origin = social_backend_origin(*base);
  }
  self->policy = content_security_policy(policy_sources);
  if (const char* c = g_get_user_cache_dir()) cache_dir = (std::filesystem::path(c) / ctx.identifier / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
#ifdef KELVO_BUILD_TESTS
  // With the network seam set (test builds only), the page's own https
  // connections go to the seam's loopback fake as the program's do: through
  // a local tunnel that ends every connection at the fake, so the fake's
  // test certificate is accepted and no other host is ever reached.
  if (auto seam = http::test_network()) {
    if (auto port = start_test_tunnel(seam->connect_host, seam->connect_port)) {
      std::string proxy = fmt::format("http://127.0.0.1:{}", *port);
      WebKitNetworkProxySettings* proxy_settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy_settings);
      webkit_network_proxy_settings_free(proxy_settings);
      webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    }
  }
#endif
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One local page of our own: no browser-sized caches.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure gives pages of these schemes the standing of https, so they avoid mixed-content limits.
  // CORS-enabled lets the page make cross-origin requests to them, which the header set in
  // finish_body then permits.
  for (auto scheme : {kAppScheme, kAssetScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  // The temporary string lives until the call is over. No destroy function is given, so WebKit
  // does not free `self`; it must outlive the requests.
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), &Impl::serve_app, self, nullptr);
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(), &Impl::serve_local_file,
                                         self, nullptr);

  self->content = webkit_user_content_manager_new();
  // The part after "::" limits the signal to this one handler name. It is connected before the
  // name is registered, so no message can arrive unheard.
  g_signal_connect(self->content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&Impl::on_script_message), self);
  webkit_user_content_manager_register_script_message_handler(self->content, kHandlerName);
  // Injected at document start, so the bridge exists before any script of the page runs. The
  // content manager keeps the script and adds it again to each new document, which is why a reload
  // needs no work here.
  std::string script = bridge_script(self->key);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(self->content, user_script);
  webkit_user_script_unref(user_script);
#ifdef KELVO_BUILD_TESTS
  // A window under the test driver gets the frame's end-to-end hooks, as the
  // browser tests' pages do, so a test can show a page no library entry
  // reaches (FiveM's).
  if (const char* driver = std::getenv("KELVO_TEST_WINDOW_DRIVER"); driver != nullptr && *driver == '1') {
    WebKitUserScript* hooks = webkit_user_script_new("window.__KELVO_E2E__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self->content, hooks);
    webkit_user_script_unref(hooks);
  }
#endif

  // Both properties can be set only at construction, hence g_object_new instead of a setter
  // afterwards.
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", self->content, nullptr));
  g_object_unref(web_context);
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_enable_html5_database(settings, TRUE);
  // What the UI never uses costs memory and start-up time: media (and with
  // it GStreamer), audio, the page cache of back/forward navigation,
  // developer extras.
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Painted without the GPU compositor: with no GPU at hand (a virtual
  // machine, a remote display) every frame of a running animation was a
  // software composite of the whole window, several cores' worth while the
  // news strip scrolls, and the compositor's buffers about doubled the web
  // process. WebGL (the skin preview) still works.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_set_zoom_level(self->view, 1.0);
  // The frame's own background from the first moment, before the page
  // has painted anything.
  GdkRGBA background{0x09 / 255.0, 0x09 / 255.0, 0x0b / 255.0, 1.0};
  webkit_web_view_set_background_color(self->view, &background);

  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), self);
  g_signal_connect(self->view, "run-file-chooser", G_CALLBACK(&Impl::on_run_file_chooser), self);
  // The view fills the window, so the pointer events that matter for moving and resizing arrive
  // here and not at the window. Connected handlers run before the widget's own, so their TRUE
  // keeps an event from the page.
  g_signal_connect(self->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), self);
  g_signal_connect(self->view, "button-release-event", G_CALLBACK(&Impl::on_button_release), self);
  g_signal_connect(self->view, "motion-notify-event", G_CALLBACK(&Impl::on_motion), self);
  g_signal_connect(self->view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), self);
  g_signal_connect(self->view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), self);
  g_signal_connect(self->view, "scroll-event", G_CALLBACK(&Impl::on_scroll), self);

  const WindowRecord& w = ctx.window;
  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(self->window);
  gtk_window_set_title(gw, w.title.c_str());
  gtk_window_set_default_size(gw, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  // Sets the lower limit only; the window manager enforces it during edge drags as well.
  gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(gw, w.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(gw, w.resizable);
  gtk_window_set_decorated(gw, w.decorated);
  gtk_window_set_accept_focus(gw, TRUE);
  gtk_window_set_focus_on_map(gw, TRUE);
  // The container takes over the view's floating reference, so destroying the window destroys the
  // view too.
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "window-state-event", G_CALLBACK(&Impl::on_window_state), self);
  // Runs however the window goes: by the user, a close command or ~Window. The flag is cleared
  // first so that late replies and queued calls stop before the session closes. The null `view`
  // makes drain_cb do nothing and keeps ~Window from destroying the window a second time.
  g_signal_connect(self->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->alive->store(false);
                     if (self->session) self->session->close();
                     self->view = nullptr;
                     gtk_main_quit();
                   }),
                   self);
  gtk_widget_add_events(GTK_WIDGET(self->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                                    GDK_BUTTON_RELEASE_MASK);
  // Gives the window a session before any page exists; the first commit replaces it.
  self->new_session();
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// When the window still exists, gtk_widget_destroy runs the destroy handler from here, while impl_
// is still alive. The flag and the session are then dealt with twice, so BridgeSession::close has
// to bear a second call.
Window::~Window() {
  impl_->alive->store(false);
  if (impl_->session) impl_->session->close();
  if (impl_->window != nullptr && impl_->view != nullptr) gtk_widget_destroy(impl_->window);
}

void Window::set_icon(const std::vector<std::uint8_t>& rgba, int size) {
  if (GdkPixbuf* pb = pixbuf_from_rgba(rgba, size)) {
    gtk_window_set_icon(GTK_WINDOW(impl_->window), pb);
    g_object_unref(pb);
  }
}

void Window::set_asset_scope(AssetScope scope) {
  // The new scope replaces the old one whole and holds for requests that copy it from now on. The
  // lock allows a call from another thread.
  std::lock_guard lock(impl_->scope_mutex);
  impl_->scope = std::move(scope);
}

void Window::show() {
  std::string first = std::string(kAppOrigin) + "/" + impl_->context->window.first_page;
  // Starting the load first lets it get under way while GTK maps the window; the background colour
  // set in create fills the view until the page paints.
  webkit_web_view_load_uri(impl_->view, first.c_str());
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

#ifdef KELVO_BUILD_TESTS
void Window::run_test_probe(std::string out_file, std::string value) {
  // Only stores the request. start_probe runs at the next finished load and closes the window when
  // the result is written.
  impl_->probe.emplace(std::move(out_file), std::move(value));
}

void Window::run_test_driver() {
  // The flag must be set before the first page has finished loading, because on_load_changed
  // records `loaded` only while it is set.
  impl_->driver = true;
  impl_->start_driver();
}
#endif

// Nothing of GTK is touched on the calling thread. The idle callback runs on the main thread,
// frees the payload through its unique_ptr, and tests the shared flag before it follows the raw
// Impl pointer, since the window may have gone in between. The Window must still exist when this
// is called.
void Window::present_from_any_thread() {
  auto flag = impl_->alive;
  auto* self = impl_.get();
  auto* payload = new std::pair<std::shared_ptr<std::atomic<bool>>, Impl*>(flag, self);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::pair<std::shared_ptr<std::atomic<bool>>, Impl*>> p(
            static_cast<std::pair<std::shared_ptr<std::atomic<bool>>, Impl*>*>(data));
        if (p->first->load() && p->second->window != nullptr) gtk_window_present(GTK_WINDOW(p->second->window));
        return G_SOURCE_REMOVE;
      },
      payload, nullptr);
}

}  // namespace kelvo::shell

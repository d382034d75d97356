/*
 * Checks what the player pasted about a hosting panel, proves it against the panel and over SFTP,
 * and stores it with the saved server. Linking and unlinking both hold the server's operation lock
 * from the first read of the record to its replacement, and change only a local copy until then.
 * That copy is written back whole, so another holder of the operation lock cannot slip a change in
 * between.
 */
#include "servers/server_panel.hpp"

#include <algorithm>

#include <boost/url.hpp>

#include "core/text.hpp"
#include "servers/panel_client.hpp"
#include "servers/server_lock.hpp"
#include "servers/ssh_connection.hpp"

namespace kelvo::servers {

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kFolderType = 0040000;

constexpr std::string_view kExampleMessage =
    "Paste the HTTPS server page URL, for example https://panel.example.com/server/95dd8701.";

// A text made only of slashes, such as "/", comes back empty, so callers that store the result
// must restore the root themselves.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Judges the folder as text, before the server is asked to resolve it. "/" has an empty last part
// and passes; "/srv/mods/" ends in "mods" once trimmed and does not.
bool is_root_folder_input(std::string_view folder) {
  if (folder.empty() || folder.size() > 500 || folder.front() != '/') return false;
  if (folder.find('\\') != std::string_view::npos || has_control_character(folder) || has_dot_component(folder))
    return false;
  auto rest = without_trailing_slashes(folder);
  auto slash = rest.rfind('/');
  auto last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return last != "mods";
}

}  // namespace

Result<PanelInput> read_panel_input(const json::Record& rec) {
  PanelInput in;
  KELVO_ASSIGN_OR_RETURN(in.serverUrl, rec.req_string("serverUrl"));
  KELVO_ASSIGN_OR_RETURN(in.apiKey, rec.req_string("apiKey"));
  KELVO_ASSIGN_OR_RETURN(in.serverFolder, rec.opt_string("serverFolder"));
  return in;
}

Result<PanelCredentials> parse_panel_input(const PanelInput& input) {
  const std::string& raw = input.serverUrl;
  // Percent escapes may use either case, so "%2E" is lowered to "%2e" before the search. The
  // search runs on the pasted text itself, ahead of any URL parsing.
  const std::string lowered = text::ascii_lower(raw);
  if (raw.find("/../") != std::string::npos || raw.find("/./") != std::string::npos ||
      lowered.find("%2e") != std::string::npos)
    return fail("Invalid panel server path.");
  // The parsed URL and the pieces cut from it below are views into `input.serverUrl`, which must
  // outlive them; the returned credentials hold their own strings.
  const std::string_view trimmed = text::trim(raw);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed.has_value()) return fail("Paste the HTTPS URL of this server in your panel.");
  const auto& u = *parsed;
  auto origin = panel_origin(trimmed);
  if (!origin || u.has_userinfo() || u.has_query() || u.has_fragment()) return fail(std::string(kExampleMessage));
  std::string_view path = u.encoded_path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = without_trailing_slashes(path);
  // "/server/95dd8701/" has by now become "server/95dd8701", which gives exactly two parts.
  // Anything deeper, such as a page below the server, gives three or more and is refused.
  auto parts = text::split(path, "/");
  if (parts.size() != 2 || parts[0] != "server" || !is_panel_server_id(parts[1]))
    return fail(std::string(kExampleMessage));
  const std::string_view key = text::trim(input.apiKey);
  // The range '!' to '~' is printable ASCII without the space, so a key with a space or line break
  // inside it fails, while white space around it was trimmed above.
  if (key.size() < 16 || key.size() > 512 ||
      !std::all_of(key.begin(), key.end(), [](char c) { return c >= '!' && c <= '~'; }))
    return fail("Enter a valid Client API key from your panel account.");
  return PanelCredentials{*origin, std::string(parts[1]), std::string(key)};
}

Result<ServerConnection> configure_server_panel(AppHandle& app, std::string_view server_id, const PanelInput& input,
                                                const ServerTimings& timings) {
  // The operation lock comes before the store's own lock, which the load and the replacement below
  // each take and release for themselves.
  KELVO_ASSIGN_OR_RETURN(auto guard, lock_server_operation(app, server_id));
  KELVO_ASSIGN_OR_RETURN(auto saved, load_saved_server(app, server_id));
  const std::string folder = input.serverFolder ? *input.serverFolder : saved.connection.folder;
  KELVO_ASSIGN_OR_RETURN(auto credentials, parse_panel_input(input));
  {
    KELVO_ASSIGN_OR_RETURN(auto client, open_panel_client(credentials, timings));
    KELVO_TRY(verify_panel_server(client, saved));
  }
  if (!is_root_folder_input(folder)) return fail("Use the absolute server root folder (usually '/'), not '/mods'.");

  std::string new_folder;
  {
    KELVO_ASSIGN_OR_RETURN(auto session, open_sftp_session(saved, timings));
    auto canonical = session->realpath(folder);
    if (!canonical.has_value()) return fail("The server root could not be opened.");
    auto root = session->realpath("/");
    if (!root.has_value()) return fail("The SFTP root could not be checked.");
    // Both sides are canonical paths from the same session, and trimming makes "/srv/" equal to
    // "/srv" and "/" equal to "//".
    if (without_trailing_slashes(*canonical) != without_trailing_slashes(*root))
      return fail("Automatic panel deployment uses the server's SFTP root. Set the folder to '/'.");
    const std::string& c = *canonical;
    if (c.empty() || c.front() != '/' || c.size() > 1000 || has_dot_component(c))
      return fail("The SFTP server returned an invalid root folder.");
    auto attrs = session->lstat(c);
    if (!attrs.has_value()) return fail("The server root could not be inspected.");
    if (!attrs->permissions || (*attrs->permissions & kTypeMask) != kFolderType)
      return fail("The server root must be a directory.");
    // A path of several slashes trims to nothing, so the next line turns it back into "/".
    new_folder = c == "/" ? c : std::string(without_trailing_slashes(c));
    if (new_folder.empty()) new_folder = "/";
  }

  // From here on the checks have passed. The connection's panelUrl and the credentials' url are
  // set together, because the connection is what callers get back, without the key.
  saved.connection.folder = new_folder;
  saved.connection.panelUrl = credentials.url;
  saved.panel = credentials;
  return replace_saved_server(app, saved);
}

Result<ServerConnection> disconnect_server_panel(AppHandle& app, std::string_view server_id) {
  KELVO_ASSIGN_OR_RETURN(auto guard, lock_server_operation(app, server_id));
  KELVO_ASSIGN_OR_RETURN(auto saved, load_saved_server(app, server_id));
  saved.connection.panelUrl.reset();
  saved.panel.reset();
  return replace_saved_server(app, saved);
}

}  // namespace kelvo::servers

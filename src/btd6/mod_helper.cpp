/*
 * Downloads the newest helper DLL, compares it with what its release announces, and puts it in a
 * game's Mods folder with a stamp that ties it to a game build. The install runs in one direction:
 * release lookup, choice of the asset, download, size and digest comparison, a temporary file in
 * quarantine, then scan, copy and stamp. The stamp file is the state the install and the later
 * check share: the install writes it last, and the check compares it with the DLL on disk and the
 * present build. A stamp that is missing or does not match makes the check answer false rather
 * than fail.
 */
#include "btd6/mod_helper.hpp"

#include "btd6/managed_runtime.hpp"
#include "btd6/mod_scan.hpp"
#include "core/fs.hpp"
#include "core/staging.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/file_checks.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return fs::stringify_error(ec).value_or(ec.message()); }

struct HelperAsset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;
  std::uint64_t size = 0;
};

// The latest release, of which only `assets` is read:
//   {"tag_name": "3.4.0", "assets": [{"name": "Btd6ModHelper.dll",
//     "browser_download_url": "https://github.com/gurrenm3/BTD-Mod-Helper/releases/download/3.4.0/Btd6ModHelper.dll",
//     "digest": "sha256:…", "size": 1234567}]}
Result<std::vector<HelperAsset>> read_helper_release(const json::Value& root) {
  // An asset lacking its name, address or size fails the whole list, even when it is not the
  // helper.
  KELVO_ASSIGN_OR_RETURN(auto record, root.as_record_of({"assets"}));
  KELVO_ASSIGN_OR_RETURN(auto assets, record.req_array("assets"));
  std::vector<HelperAsset> out;
  for (const auto& value : assets) {
    KELVO_ASSIGN_OR_RETURN(auto a, value.as_record_of({"name", "browser_download_url", "digest", "size"}));
    HelperAsset asset;
    KELVO_ASSIGN_OR_RETURN(asset.name, a.req_string("name"));
    KELVO_ASSIGN_OR_RETURN(asset.browser_download_url, a.req_string("browser_download_url"));
    // The digest may be absent here, so another asset without one does not spoil the lookup; the
    // install refuses only when the chosen asset lacks it.
    KELVO_ASSIGN_OR_RETURN(asset.digest, a.opt_string("digest"));
    KELVO_ASSIGN_OR_RETURN(asset.size, a.req_u64("size"));
    out.push_back(std::move(asset));
  }
  return out;
}

// Limits a setting to one URL path segment, because it is joined into addresses unescaped: "a/b"
// would add a path level. "." and ".." consist of allowed characters, so they are refused by name
// first.
bool is_safe_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// The order matters: the scan must pass before the Mods folder is touched, and the stamp follows
// the copy. If the copy fails, no new stamp claims a helper that was never put in place.
Status install_staged_helper(const AppHandle& app, const stdfs::path& game_dir, const stdfs::path& staged,
                             const std::string& digest) {
  KELVO_TRY(scan_btd6_mod_file(app, staged));
  const stdfs::path mods = game_dir / std::string(kModsFolder);
  std::error_code ec;
  stdfs::create_directories(mods, ec);
  if (ec) return fail(error_text(ec));
  if (auto put = fs::copy_file_over(staged, mods / std::string(kModHelperFile)); !put.has_value())
    return fail("BTD6 Mod Helper could not be installed: " + put.error().message);
  const auto installation = find_btd6_installation();
  KELVO_ASSIGN_OR_RETURN(auto record_path, btd6_helper_build_record_path(app));
  // Without a known build the stamp holds null, which is_mod_helper_current treats as not current.
  // The digest is the one computed from the downloaded bytes, not the release's own spelling of
  // it.
  Btd6HelperStamp stamp{installation.buildId, digest};
  std::error_code mk;
  stdfs::create_directories(record_path.parent_path(), mk);
  if (auto w = fs::write_atomic(record_path, write_helper_stamp(stamp)); !w.has_value())
    return fail("The BTD6 Mod Helper build record could not be saved: " + w.error().message);
  return ok();
}

}  // namespace

std::string write_helper_stamp(const Btd6HelperStamp& stamp) {
  json::Json out = json::Json::object();
  out["game_build_id"] = json::text_or_null(stamp.game_build_id);
  out["sha256"] = stamp.sha256;
  return json::to_compact(out);
}

Result<Btd6HelperStamp> read_helper_stamp(const json::Record& record) {
  Btd6HelperStamp out;
  KELVO_ASSIGN_OR_RETURN(out.game_build_id, record.opt_string("game_build_id"));
  KELVO_ASSIGN_OR_RETURN(out.sha256, record.req_string("sha256"));
  return out;
}

Status install_btd6_mod_helper(const AppHandle& app, const stdfs::path& game_dir) {
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  const CodeHostSettings host = code_host_settings(data);
  // An address that does not parse becomes an empty host, which the next check refuses before any
  // request is made.
  const std::string api_host = url::parse(host.api_base).has_value() ? url::parse(host.api_base)->host : "";
  if (api_host.empty() || !is_safe_segment(host.mod_helper_owner))
    return fail("BTD6 Mod Helper could not be checked: the code host's settings are invalid.");

  http::ClientConfig config;
  config.user_agent = std::string(kCodeHostUserAgent);
  const http::Client client(config);
  http::Request lookup;
  lookup.url = host.api_base + "/repos/" + host.mod_helper_owner + "/BTD-Mod-Helper/releases/latest";
  // The lookup trusts the API's own host only; the download further down has its separate list of
  // hosts.
  lookup.trusted_hosts = {api_host};
  lookup.headers = {{"accept", "application/vnd.github+json"}};
  lookup.redirects.max_hops = 5;
  lookup.max_body_bytes = 8u * 1024u * 1024u;
  auto assets = client.get_json_as(lookup, read_helper_release);
  if (!assets.has_value()) {
    const auto& e = assets.error();
    if (e.kind == http::Failure::bad_status)
      return fail("The official BTD6 Mod Helper release could not be read: " + e.describe());
    if (e.kind == http::Failure::invalid_answer || e.kind == http::Failure::too_large ||
        e.kind == http::Failure::truncated)
      return fail("The BTD6 Mod Helper release response was invalid: " + e.describe());
    return fail("BTD6 Mod Helper could not be checked: " + e.describe());
  }
  // Points into the assets list, which has to stay alive and unchanged until the last use of
  // asset. The first name that matches wins, whatever its letter case.
  const HelperAsset* asset = nullptr;
  for (const auto& a : *assets)
    if (text::ascii_iequals(a.name, kModHelperFile)) {
      asset = &a;
      break;
    }
  if (asset == nullptr) return fail("The official release does not contain Btd6ModHelper.dll.");
  const std::string prefix = host.site_base + "/" + host.mod_helper_owner + "/BTD-Mod-Helper/releases/download/";
  if (!asset->browser_download_url.starts_with(prefix) || !prefix.starts_with("https://") || asset->size < 1 ||
      asset->size > kMaxModHelperBytes)
    return fail("The official BTD6 Mod Helper asset failed Kelvo's allowlist checks.");
  if (!asset->digest || !asset->digest->starts_with("sha256:"))
    return fail("The official BTD6 Mod Helper release has no SHA-256 digest.");
  // Drops the seven characters of "sha256:" and keeps the hex digits.
  const std::string expected = asset->digest->substr(7);

  http::Request download;
  download.url = asset->browser_download_url;
  download.trusted_hosts = host.download_hosts;
  download.redirects.max_hops = 10;
  // One byte more than announced is enough to tell a longer body.
  download.max_body_bytes = asset->size + 1;
  auto body = client.send(download);
  if (!body.has_value()) {
    const auto& e = body.error();
    if (e.kind == http::Failure::bad_status) return fail("BTD6 Mod Helper download failed: " + e.describe());
    if (e.kind == http::Failure::too_large)
      return fail("The BTD6 Mod Helper download size did not match its release metadata.");
    if (e.kind == http::Failure::unreachable || e.kind == http::Failure::untrusted)
      return fail("BTD6 Mod Helper could not be downloaded: " + e.describe());
    return fail(e.describe());
  }
  // The cap on the body catches only longer answers. With 1000 bytes announced, a body of 999
  // stays under the cap of 1001 and is refused here.
  if (body->body.size() != asset->size)
    return fail("The BTD6 Mod Helper download size did not match its release metadata.");
  const std::string digest = hash::sha256_hex(body->body);
  // Letter case is ignored because the release may write its hex digits in upper case.
  if (digest.size() != expected.size() || !text::ascii_iequals(digest, expected))
    return fail("BTD6 Mod Helper failed SHA-256 verification.");

  KELVO_ASSIGN_OR_RETURN(auto quarantine, quarantine_dir(app));
  std::error_code ec;
  stdfs::create_directories(quarantine, ec);
  if (ec) return fail(error_text(ec));
  // The bytes go to quarantine first, since the scan reads a file by path; the Mods folder gets
  // its copy only after that scan.
  const stdfs::path staged = fs::unique_sibling(quarantine / "btd6-helper", "dll");
  if (auto w = fs::write_atomic(staged, body->body); !w.has_value()) return std::unexpected(w.error());
  auto installed = install_staged_helper(app, game_dir, staged, digest);
  // Runs whether the install succeeded or not, and its error is ignored, so the caller gets the
  // result of the install itself.
  stdfs::remove(staged, ec);
  return installed;
}

Result<bool> is_mod_helper_current(const AppHandle& app, const Btd6Installation& installation,
                                   const stdfs::path& game_dir) {
  KELVO_ASSIGN_OR_RETURN(auto record_path, btd6_helper_build_record_path(app));
  auto doc = json::parse_file(record_path);
  // An unreadable file, a root that is not a record or a malformed stamp means "not current", so
  // the caller can simply install again.
  if (!doc.has_value()) return false;
  auto record = doc->root().as_record();
  if (!record.has_value()) return false;
  auto stamp = read_helper_stamp(*record);
  if (!stamp.has_value()) return false;
  // Hashes the DLL as it is now, so a helper replaced or deleted after the install no longer
  // counts as current.
  auto digest = platform::hash_file_sha256(game_dir / std::string(kModsFolder) / std::string(kModHelperFile));
  if (!digest.has_value()) return false;
  // Two unknown builds do not count as equal. A stamp for "15770385" also stops matching once the
  // game reports another build, even if the DLL is unchanged.
  if (!installation.buildId || !stamp->game_build_id || *installation.buildId != *stamp->game_build_id) return false;
  return stamp->sha256 == *digest;
}

}  // namespace kelvo::btd6

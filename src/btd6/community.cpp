/*
 * Checks a signed storage address and installs one shared mod through a private copy.
 * install_btd6_community_mod refuses bad names, digests and addresses first, then downloads to a
 * unique file in the quarantine folder. It hands that file to install_verified_community_mod,
 * which hashes it, scans it and places it in the Mods folder under its enabled or disabled name.
 * The order matters: the digest and the scan apply to the file on disk that is then installed, so
 * nothing may write to it in between.
 */
#include "btd6/community.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "btd6/installation.hpp"
#include "btd6/mod_scan.hpp"
#include "core/download.hpp"
#include "core/fs.hpp"
#include "core/staging.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/file_checks.hpp"
#include "social/storage_url.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

// Prefers the wording of the core file helpers and falls back to the system's own message when
// they have none for this code.
std::string error_text(const std::error_code& ec) { return fs::stringify_error(ec).value_or(ec.message()); }

// The address with its dot segments resolved, as it is requested, so the
// path check sees the path the storage is asked for.
Result<url::Url> parse_resolved(std::string_view address) {
  // Parsed twice: once to reject malformed text, and again after normalizing so that every field
  // describes the resolved address. For example
  // ".../object/sign/btd6-mod-submissions/../other/x.dll" resolves to
  // ".../object/sign/other/x.dll", which no longer holds the bucket's path text and is refused.
  auto first = url::parse(address);
  if (!first.has_value()) return first;
  // Boost.URL reports some failures by throwing; they become an ordinary failed Result here, so
  // callers need no handler.
  try {
    auto view = boost::urls::parse_uri(first->text);
    if (!view) return fail("invalid");
    boost::urls::url u(*view);
    u.normalize_path();
    return url::parse(u.buffer());
  } catch (const std::exception&) {
    return fail("invalid");
  }
}

// Shared by both address checks, which differ in the path text and the two messages. The parser's
// own error is dropped for `unparsable`; every later condition gives `refused`, without saying
// which one failed. The resolved address is returned, and callers should request that one, not
// their input.
Result<url::Url> check_signed_url(std::string_view address, std::string_view path_text, std::string_view unparsable,
                                  std::string_view refused) {
  auto parsed = parse_resolved(address);
  if (!parsed.has_value()) return fail(std::string(unparsable));
  if (parsed->scheme != "https" || parsed->host.empty() || !social::is_approved_host(parsed->host) ||
      parsed->path.find(path_text) == std::string::npos || !social::has_token_parameter(*parsed))
    return fail(std::string(refused));
  return *parsed;
}

bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

Result<url::Url> check_btd6_download_url(std::string_view address) {
  return check_signed_url(address, "/storage/v1/object/sign/btd6-mod-submissions/", "The download URL is invalid.",
                          "The download does not come from the approved Kelvo BTD6 storage.");
}

// The upload path has "upload/" before "sign/", so neither path text contains the other and an
// ordinary address for one direction fails the check for the other.
Result<url::Url> check_btd6_upload_url(std::string_view address) {
  return check_signed_url(address, "/storage/v1/object/upload/sign/btd6-mod-submissions/",
                          "The upload URL is invalid.",
                          "The upload destination is not an approved Kelvo BTD6 submission URL.");
}

Status install_btd6_community_mod(const AppHandle& app, const CommunityModRequest& request) {
  KELVO_ASSIGN_OR_RETURN(auto name, validate_mod_file_name(request.file_name));
  // The name must end in ".dll" itself, so "Foo.dll.disabled" is refused: the suffix is added
  // later from `enabled`.
  if (!text::ascii_lower(name).ends_with(".dll") || is_mod_helper_file_name(name))
    return fail("The community download does not contain a valid BTD6 mod name.");
  if (!hash::is_hex_digest(hash::Algorithm::sha256, request.expected_sha256))
    return fail("The community mod has no valid SHA-256 identity.");
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return fail("Install Bloons TD 6 through Steam first.");
  KELVO_ASSIGN_OR_RETURN(auto address, check_btd6_download_url(request.signed_url));

  KELVO_ASSIGN_OR_RETURN(auto quarantine, quarantine_dir(app));
  std::error_code ec;
  stdfs::create_directories(quarantine, ec);
  if (ec) return fail(error_text(ec));
  // A launcher temporary's name, so a killed download's copy is swept.
  const stdfs::path copy = fs::unique_sibling(quarantine / "btd6-community", "dll");

  download::Job job;
  job.request.url = address.text;
  // Redirects stay on https and on the storage host the address named.
  job.request.trusted_hosts = {address.host};
  job.request.redirects.max_hops = 10;
  job.request.max_body_bytes = kMaxCommunityModBytes;
  job.request.stall_timeout = std::chrono::seconds(60);
  job.target = copy;
  // A fresh, non-empty file is required: an existing target is an error, and the parent folder was
  // already created above.
  job.reuse_existing = false;
  job.create_parent = false;
  job.refuse_empty = true;
  job.placement = download::Placement::refuse_existing;
  auto fetched = download::fetch_to_file(http::Client(), job);
  if (!fetched.has_value()) {
    const auto& e = fetched.error();
    // Only Failure::http leaves this switch; the other kinds return here, so the second switch
    // reads e.http just when the request itself failed.
    switch (e.kind) {
      case download::Failure::size_mismatch:
        return fail("The downloaded community mod has an invalid size.");
      case download::Failure::io:
      case download::Failure::unsafe_path:
      case download::Failure::target_exists:
        return fail("The mod could not be quarantined: " + e.detail);
      case download::Failure::cancelled:
      case download::Failure::digest_mismatch:
        return fail("The community mod download was interrupted.");
      case download::Failure::http:
        break;
    }
    switch (e.http.kind) {
      case http::Failure::untrusted:
      case http::Failure::unreachable:
        return fail("The community mod download could not reach Kelvo storage.");
      case http::Failure::bad_status:
        return fail("The community mod download returned HTTP " + social::status_text(e.http.status) + ".");
      case http::Failure::too_large:
        return fail("The community mod exceeds Kelvo's 256 MB safety limit.");
      case http::Failure::io:
        return fail("The mod could not be quarantined: " + e.http.detail);
      default:
        return fail("The community mod download was interrupted.");
    }
  }
  auto installed = install_verified_community_mod(app, *installation.game_dir, copy, request.expected_sha256, name,
                                                  request.enabled);
  // Runs whether the install succeeded or failed. The removal's error is ignored, so the caller
  // gets the install's own outcome.
  stdfs::remove(copy, ec);
  return installed;
}

Status install_verified_community_mod(const AppHandle& app, const stdfs::path& game_dir, const stdfs::path& quarantined,
                                      std::string_view expected_sha256, std::string_view file_name, bool enabled) {
  KELVO_ASSIGN_OR_RETURN(auto digest, platform::hash_file_sha256(quarantined));
  if (!text::ascii_iequals(digest, text::trim(expected_sha256)))
    return fail("The downloaded mod failed its SHA-256 verification.");
  KELVO_TRY(scan_btd6_mod_file(app, quarantined));
  const stdfs::path mods = game_dir / std::string(kModsFolder);
  std::error_code ec;
  stdfs::create_directories(mods, ec);
  if (ec) return fail(error_text(ec));
  const std::string name(file_name);
  const std::string disabled = name + std::string(kDisabledSuffix);
  // The first name is the one to install, the second the same mod in its other state. With
  // "Foo.dll" and `enabled` false, the target is "Foo.dll.disabled" and the older copy is
  // "Foo.dll"; without the second name both could remain side by side.
  return install_mod_copy(quarantined, mods, enabled ? name : disabled, enabled ? disabled : name,
                          "The verified community mod could not be installed: ",
                          "The older mod version could not be replaced: ");
}

}  // namespace kelvo::btd6

/*
 * Takes a player's mod from a chosen file to the community storage, and sends icons there as well.
 * A mod passes through two separate calls: preparation leaves a scanned copy in the staging
 * folder, and its path and digest come back later as input to the upload or the discard. Because
 * that path returns from outside, both resolve it again before touching the file. An icon has no
 * staging step: it is checked, scanned and sent in one call, and the player's file stays where it
 * is. Both uploads share one PUT helper and judge the returned status themselves.
 */
#include "btd6/submissions.hpp"

#include "btd6/community.hpp"
#include "btd6/installation.hpp"
#include "btd6/mod_scan.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "platform/file_checks.hpp"
#include "social/storage_url.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return fs::stringify_error(ec).value_or(ec.message()); }

// Trimming is only for this test: a key of blanks counts as no session, but the values are sent as
// they were given.
bool has_session(std::string_view api_key, std::string_view access_token) {
  return !text::trim(api_key).empty() && !text::trim(access_token).empty();
}

// One PUT of `bytes` to the signed address. A redirect is an answer, never
// followed: the bytes and the session's headers go to the address checked.
Result<long> put_bytes(const url::Url& address, std::string bytes, std::string_view content_type,
                       std::string_view api_key, std::string_view access_token) {
  http::Request req;
  req.method = "PUT";
  req.url = address.text;
  req.trusted_hosts = {address.host};
  req.redirects.max_hops = 0;
  req.headers = {{"apikey", std::string(api_key)},
                 {"authorization", "Bearer " + std::string(access_token)},
                 {"content-type", std::string(content_type)},
                 {"x-upsert", "false"}};
  req.body = std::move(bytes);
  // A refusal such as 403 comes back as a plain status instead of an error, so the callers can
  // name the number in their message.
  req.accept_any_status = true;
  req.max_body_bytes = 1024 * 1024;
  auto res = http::Client().send(req);
  if (!res.has_value()) {
    // An answer that broke off after its status line: the status decides.
    if (res.error().status != 0) return res.error().status;
    // This text is not shown to the player: both callers replace it with a sentence of their own.
    return fail("unreachable");
  }
  return res->status;
}

std::string status_sentence(std::string_view lead, long status) {
  return std::string(lead) + social::status_text(status) + ".";
}

}  // namespace

json::Json to_json(const Btd6UploadPreparation& p) {
  json::Json out = json::Json::object();
  out["stagedPath"] = p.stagedPath;
  out["fileName"] = p.fileName;
  out["displayName"] = p.displayName;
  out["sizeBytes"] = p.sizeBytes;
  out["sha256"] = p.sha256;
  out["riskSignals"] = p.riskSignals;
  return out;
}

Result<stdfs::path> btd6_submission_staging_dir(const AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  const stdfs::path dir = data / "btd6-submissions";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(error_text(ec));
  return dir;
}

// Both paths are made canonical before they are compared, which resolves links and "..". A path
// like btd6-submissions/../x.dll ends up with the data folder as its parent and is refused, as is
// a link in the staging folder that points elsewhere. The file must exist, since canonical fails
// otherwise.
Result<stdfs::path> resolve_staged_upload(const AppHandle& app, std::string_view staged_path) {
  KELVO_ASSIGN_OR_RETURN(auto dir, btd6_submission_staging_dir(app));
  std::error_code ec;
  const auto folder = stdfs::canonical(dir, ec);
  if (ec) return fail("The BTD6 upload staging folder is unavailable.");
  const auto canonical = stdfs::canonical(stdfs::path(std::string(staged_path)), ec);
  if (ec) return fail("The scanned upload file no longer exists.");
  // The parent must be the staging folder itself, so a file in a subfolder of it is refused too.
  if (!canonical.has_parent_path() || canonical.parent_path() != folder)
    return fail("Only BTD6 files prepared by Kelvo can be uploaded.");
  return canonical;
}

// Checks the source by type and name, copies it, and from then on works only with the copy. On
// success the copy stays in the staging folder until it is uploaded or discarded.
Result<Btd6UploadPreparation> prepare_btd6_mod_upload(const AppHandle& app, const stdfs::path& source) {
  std::error_code ec;
  const std::string ext = extension_of(source);
  if (!stdfs::is_regular_file(source, ec) || ext.size() != 3 || !text::ascii_iequals(ext, "dll"))
    return fail("Choose a valid BTD6 .dll mod.");
  const std::string name = source.filename().string();
  if (!text::is_valid_utf8(name) || name.empty()) return fail("The mod has no valid file name.");
  if (is_mod_helper_file_name(name)) return fail("The official BTD6 Mod Helper cannot be submitted as a community mod.");
  KELVO_ASSIGN_OR_RETURN(auto dir, btd6_submission_staging_dir(app));
  // A fresh uuid keeps two mods of the same name apart and leaves the player's file name out of
  // the staged path. Should the name exist after all, copy_options::none makes the copy fail
  // instead of overwriting.
  const stdfs::path staged = dir / (hash::uuid_v4() + ".dll");
  stdfs::copy_file(source, staged, stdfs::copy_options::none, ec);
  if (ec) return fail("The mod could not be copied into upload quarantine: " + error_text(ec));

  // The steps that can fail after the copy sit in one lambda, because the macro's early return
  // then leaves only the lambda and the cleanup below still runs.
  auto build = [&]() -> Result<Btd6UploadPreparation> {
    KELVO_ASSIGN_OR_RETURN(auto record, scan_btd6_mod_file(app, staged));
    std::error_code size_ec;
    const auto size = stdfs::file_size(staged, size_ec);
    if (size_ec) return fail(error_text(size_ec));
    Btd6UploadPreparation out;
    out.stagedPath = text::lossy_utf8(staged.string());
    // The names come from the source, since the staged file is called after its uuid.
    out.fileName = name;
    const std::string stem = source.stem().string();
    out.displayName = text::is_valid_utf8(stem) && !stem.empty() ? stem : "BTD6 Mod";
    out.sizeBytes = size;
    out.sha256 = record.sha256;
    out.riskSignals = record.riskSignals;
    return out;
  };
  auto prepared = build();
  // The result of this removal is ignored, so the caller sees why the preparation failed and not a
  // cleanup error.
  if (!prepared.has_value()) stdfs::remove(staged, ec);
  return prepared;
}

Status discard_btd6_mod_upload(const AppHandle& app, std::string_view staged_path) {
  KELVO_ASSIGN_OR_RETURN(auto staged, resolve_staged_upload(app, staged_path));
  std::error_code ec;
  // remove returns false without an error when the file vanished after it was resolved, hence the
  // separate "it is gone" text.
  if (!stdfs::remove(staged, ec) || ec)
    return fail("The temporary upload could not be removed: " + (ec ? error_text(ec) : std::string("it is gone")));
  return ok();
}

// The order matters: session, staged path, DLL check, size, digest and scanner must all pass
// before the address is checked and a byte is sent. A failure at any point up to the HTTP status
// leaves the staged copy in place, so the upload can be tried again or discarded.
Status upload_btd6_mod_submission(const AppHandle& app, const SubmissionUpload& upload) {
  if (!has_session(upload.api_key, upload.access_token))
    return fail("An active Kelvo Social session is required to submit a mod.");
  KELVO_ASSIGN_OR_RETURN(auto staged, resolve_staged_upload(app, upload.staged_path));
  KELVO_TRY(platform::check_dll_file(staged));
  std::error_code ec;
  const auto size = stdfs::file_size(staged, ec);
  if (ec) return fail(error_text(ec));
  // Refuses by size before reading. The capped read and the empty test below repeat the limits on
  // the bytes actually read, as the file may have changed size in between.
  if (size == 0 || size > kMaxModBytes) return fail("The prepared mod has an invalid size.");
  // The file is read once: the bytes hashed are the bytes sent, with their
  // own length, so a copy changed after this read cannot be sent instead.
  auto bytes = fs::read_capped(staged, kMaxModBytes);
  if (!bytes.has_value()) {
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("The prepared mod has an invalid size.");
    return fail("The scanned mod could not be read for upload.");
  }
  if (bytes->empty()) return fail("The prepared mod has an invalid size.");
  // The expected digest may carry surrounding blanks or upper-case hex digits and still match.
  if (!text::ascii_iequals(hash::sha256_hex(*bytes), text::trim(upload.expected_sha256)))
    return fail("The mod changed after its security scan. Upload blocked.");
  const auto scan = scan_settings_of(app);
  // The scanner runs again here; a clean verdict at preparation does not replace this one.
  KELVO_TRY(platform::scan_file_with_scanner(platform::find_configured_scanner(scan), staged, scan.file_time_limit));
  // Checked before put_bytes, which attaches the access token to the request.
  KELVO_ASSIGN_OR_RETURN(auto address, check_btd6_upload_url(upload.signed_url));
  auto status = put_bytes(address, std::move(*bytes), "application/x-msdownload", upload.api_key, upload.access_token);
  if (!status.has_value()) return fail("The BTD6 mod submission could not reach Kelvo storage.");
  if (*status < 200 || *status > 299) return fail(status_sentence("The BTD6 mod submission returned HTTP ", *status));
  // The mod is already stored at this point, so this error concerns only the leftover copy and its
  // sentence says so.
  if (!stdfs::remove(staged, ec) || ec)
    return fail("The upload succeeded, but its temporary scanned copy could not be removed.");
  return ok();
}

// The extension picks the expected signature and the leading bytes must agree, so a PNG renamed to
// .jpg is refused. Only these first bytes are examined; the image is not decoded.
Result<CheckedIcon> check_submission_icon(const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) return fail("The selected icon is unavailable.");
  // Anything but a regular file, a folder for instance, counts as size 0 and is refused by the
  // next line. The limit itself is allowed: 5242880 bytes pass, 5242881 do not.
  const auto size = stdfs::is_regular_file(st) ? stdfs::file_size(path, ec) : 0;
  if (ec || size < 1 || size > kMaxIconBytes) return fail("Choose an icon smaller than 5 MB.");
  auto bytes = fs::read_capped(path, kMaxIconBytes);
  if (!bytes.has_value()) return fail("The selected icon could not be read.");
  const std::string ext = text::ascii_lower(extension_of(path));
  const std::string& b = *bytes;
  const auto wrong = [] { return fail("The icon must be a valid PNG, JPG, or WEBP image."); };
  if (ext == "png") {
    // The length test comes first, so a shorter file is refused before its bytes are compared.
    if (b.size() < 8 || b.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return wrong();
    return CheckedIcon{"image/png", std::move(*bytes)};
  }
  if (ext == "jpg" || ext == "jpeg") {
    if (b.size() < 3 || b.compare(0, 3, "\xff\xd8\xff") != 0) return wrong();
    return CheckedIcon{"image/jpeg", std::move(*bytes)};
  }
  if (ext == "webp") {
    // A RIFF container holds its tag in bytes 0 to 3, a length in 4 to 7 and the form type in 8 to
    // 11, so at least 12 bytes are needed; the length field is not checked.
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WEBP") != 0) return wrong();
    return CheckedIcon{"image/webp", std::move(*bytes)};
  }
  return wrong();
}

Status upload_btd6_submission_icon(const AppHandle& app, const IconUpload& upload) {
  if (!has_session(upload.api_key, upload.access_token))
    return fail("An active Kelvo Social session is required to upload an icon.");
  const stdfs::path path(upload.source_path);
  KELVO_ASSIGN_OR_RETURN(auto icon, check_submission_icon(path));
  const auto scan = scan_settings_of(app);
  // The scanner gets the player's own file, because no staged copy of an icon exists.
  KELVO_TRY(platform::scan_file_with_scanner(platform::find_configured_scanner(scan), path, scan.file_time_limit));
  KELVO_ASSIGN_OR_RETURN(auto address, check_btd6_upload_url(upload.signed_url));
  // The bytes checked for their signature are the bytes sent.
  auto status = put_bytes(address, std::move(icon.bytes), icon.content_type, upload.api_key, upload.access_token);
  if (!status.has_value()) return fail("The BTD6 mod icon could not reach Kelvo storage.");
  if (*status < 200 || *status > 299) return fail(status_sentence("The BTD6 mod icon upload returned HTTP ", *status));
  return ok();
}

}  // namespace kelvo::btd6

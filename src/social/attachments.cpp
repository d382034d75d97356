/*
 * Moves chat files to and from signed storage addresses and keeps the folder of received modpacks.
 * An upload passes the kind and file check, then the address and credential checks, and only then
 * is the file read into memory and sent in one PUT. A download goes through the shared downloader,
 * whose failures are turned into sentences for the player; the modpack import builds on it with a
 * target path of its own making. Nothing is kept between calls except the files on disk. Failures
 * come back as a Result or Status carrying the sentence to show.
 */
#include "social/attachments.hpp"

#include <algorithm>
#include <fstream>

#include "core/download.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "social/storage_url.hpp"

namespace kelvo::social {

namespace stdfs = std::filesystem;

namespace {

// The text after the last dot of the final component, lower case; empty
// for none (".zip" has none) or for a name that is not valid UTF-8.
std::string extension_of(const stdfs::path& path) {
  // Only the last dot counts: "Pack.tar.ZIP" gives "zip", while "pack." gives an empty text, which
  // no kind accepts.
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

struct KindRule {
  std::string_view kind;
  std::uint64_t limit;
  std::string_view wrong_extension;
};

// Limits are in bytes and whole multiples of 1048576 (250, 16 and 12 MiB), so the division in
// size_sentence loses nothing. A kind added here also needs a branch in mime_for, or each file of
// that kind is refused with its wrong_extension sentence.
constexpr KindRule kKinds[] = {
    {"modpack", 262144000, "Choose a ZIP or MRPACK modpack archive."},
    {"modpack-code", 16777216, "This chat attachment type is not supported."},
    {"screenshot", 12582912, "Choose a PNG, JPG, JPEG, or WebP screenshot."},
};

// Compares exactly, so ext has to come from extension_of: lower case and without the dot.
std::optional<std::string> mime_for(std::string_view kind, std::string_view ext) {
  if (kind == "modpack") {
    if (ext == "zip") return "application/zip";
    if (ext == "mrpack") return "application/octet-stream";
  } else if (kind == "modpack-code") {
    if (ext == "zip") return "application/zip";
  } else if (kind == "screenshot") {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
  }
  return std::nullopt;
}

// At most `cap` + 1 bytes of the file: one more than the cap shows that it
// grew past it since its size was checked.
std::optional<std::string> read_up_to(const stdfs::path& path, std::uint64_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  std::string chunk(1 << 20, '\0');
  while (out.size() <= cap) {
    // The last read shrinks so that the total stops at cap + 1. With a cap of 16777216, sixteen
    // full chunks of 1048576 bytes are followed by a read of 1 byte, which ends the loop if it
    // succeeds.
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), cap + 1 - out.size());
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    const auto got = in.gcount();
    if (got > 0) out.append(chunk.data(), static_cast<std::size_t>(got));
    // A short last read sets the fail bit along with the end-of-file bit, so its bytes are
    // appended before this test, and only a failure without end of file counts as an error.
    if (!in) {
      if (in.eof()) break;
      return std::nullopt;
    }
  }
  return out;
}

std::string display_name(const stdfs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return "attachment";
  return name;
}

std::string size_sentence(std::uint64_t limit) {
  return "This file is larger than " + std::to_string(limit / 1048576) + " MB.";
}

}  // namespace

Result<AttachmentCheck> check_chat_attachment_file(const stdfs::path& path, std::string_view kind) {
  const KindRule* rule = nullptr;
  for (const auto& k : kKinds)
    if (k.kind == kind) rule = &k;
  if (!rule) return fail("This chat attachment type is not supported.");
  auto mime = mime_for(kind, extension_of(path));
  if (!mime) return fail(std::string(rule->wrong_extension));
  std::error_code ec;
  const auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) return fail("The selected file is unavailable.");
  if (!stdfs::is_regular_file(st)) return fail("The selected path is not a file.");
  const auto size = stdfs::file_size(path, ec);
  if (ec) return fail("The selected file is unavailable.");
  if (size == 0) return fail("Empty files cannot be shared.");
  if (size > rule->limit) return fail(size_sentence(rule->limit));
  return AttachmentCheck{*mime, size, rule->limit};
}

Result<ChatAttachmentUpload> upload_chat_attachment(const http::Client& client, const UploadRequest& request) {
  KELVO_ASSIGN_OR_RETURN(auto checked, check_chat_attachment_file(request.source_path, request.kind));
  KELVO_ASSIGN_OR_RETURN(auto address, check_social_storage_url(request.signed_url, "upload/sign"));
  // The prefix ends in a slash, so a bucket whose name merely starts with modpack-codes does not
  // pass.
  if (request.kind == "modpack-code" && !address.path.starts_with("/storage/v1/object/upload/sign/modpack-codes/"))
    return fail("Code snapshots must target the private modpack-codes bucket.");
  if (!has_token_parameter(address)) return fail("The signed upload token is missing.");
  if (text::trim(request.api_key).empty()) return fail("The Supabase publishable key is missing.");
  if (text::trim(request.access_token).empty())
    return fail("The Kelvo Social session has expired. Reopen Friends and try again.");

  // The bytes sent are the bytes read, with their own length: a file that
  // changed since the check is sent as it is now, or refused when it grew
  // past the cap.
  auto bytes = read_up_to(request.source_path, checked.limit);
  if (!bytes) return fail("The selected file could not be opened.");
  // read_up_to stops one byte past the limit, so a longer file shows here as limit + 1 bytes and
  // is refused instead of being sent cut off.
  if (bytes->size() > checked.limit) return fail(size_sentence(checked.limit));
  if (bytes->empty()) return fail("Empty files cannot be shared.");

  http::Request req;
  req.method = "PUT";
  req.url = address.text;
  req.trusted_hosts = {address.host};
  // With x-upsert false, storage refuses to overwrite an object that already has this name.
  req.headers = {{"apikey", request.api_key},
                 {"authorization", "Bearer " + request.access_token},
                 {"content-type", checked.mime_type},
                 {"cache-control", "max-age=3600"},
                 {"x-upsert", "false"}};
  req.body = std::move(*bytes);
  req.connect_timeout = std::chrono::seconds(15);
  req.total_timeout = std::chrono::seconds(120);
  req.accept_any_status = true;
  req.max_body_bytes = 1024 * 1024;
  // Counted after the move into req.body, because bytes no longer holds the content; this is the
  // size reported to the caller, not the one measured by the first check.
  const std::uint64_t sent = req.body.size();
  auto res = client.send(req);
  if (!res.has_value()) {
    // These two kinds are tested before the status, so an untrusted or unreachable failure is
    // never taken for a success, whatever status it carries.
    if (res.error().kind == http::Failure::unreachable || res.error().kind == http::Failure::untrusted)
      return fail("The attachment upload could not reach storage.");
    // The answer broke off after its status: the status decides.
    if (res.error().status >= 200 && res.error().status <= 299)
      return ChatAttachmentUpload{display_name(request.source_path), checked.mime_type, sent};
    if (res.error().status == 0) return fail("The attachment upload could not reach storage.");
    // A refusal whose body broke off becomes a response with an empty body and goes through the
    // handling below: a 413 for modpack-code still gives the storage limit sentence.
    res = http::Response{res.error().status, {}, {}, {}};
  }
  if (res->status >= 200 && res->status <= 299)
    return ChatAttachmentUpload{display_name(request.source_path), checked.mime_type, sent};
  const std::string body = text::lossy_utf8(res->body);
  if (request.kind == "modpack-code" &&
      (res->status == 413 || body.find("EntityTooLarge") != std::string::npos ||
       body.find("Payload too large") != std::string::npos))
    return fail("This code snapshot exceeds the storage limit. Reduce configs or use Save to PC. No code was published.");
  return fail(describe_social_storage_error(res->status, body));
}

namespace {

// The downloader writes a temporary beside the destination and moves it over
// whatever is there only once the whole body is flushed; each step that can
// fail on the player's disk has its own sentence.
const char* describe_save_failure(const download::DownloadError& e, const stdfs::path& destination) {
  switch (e.io_step) {
    case download::IoStep::flush:
      return "The attachment could not be saved.";
    case download::IoStep::place: {
      // Something at the destination that the move could not take the place
      // of (a folder, a file the system will not let go) is the existing
      // file; with nothing there the move itself failed.
      std::error_code ec;
      // symlink_status looks at the entry itself, so a link whose target is gone still counts as
      // something in the way.
      if (stdfs::exists(stdfs::symlink_status(destination, ec))) return "The existing destination file could not be replaced.";
      return "The downloaded attachment could not be finalized.";
    }
    case download::IoStep::none:
    case download::IoStep::open:
    case download::IoStep::write:
      break;
  }
  return "The attachment could not be written.";
}

}  // namespace

Status download_signed_attachment(const http::Client& client, std::string_view signed_url, const stdfs::path& destination,
                                  std::uint64_t limit) {
  KELVO_ASSIGN_OR_RETURN(auto address, check_social_storage_url(signed_url, "sign"));
  if (!has_token_parameter(address)) return fail("The signed download token is missing.");
  // A limit of 0 becomes 1 and 300000000 becomes 262144000; the clamped value is what the
  // request's body cap gets.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxAttachmentBytes);
  const auto name = destination.filename();
  if (name.empty() || name == "." || name == "..") return fail("Choose a valid destination file.");

  download::Job job;
  job.request.url = address.text;
  // Redirects stay on https and on the storage host the address named.
  job.request.trusted_hosts = {address.host};
  job.request.redirects.max_hops = 10;
  job.request.max_body_bytes = limit;
  // A refusal comes back with its body, which the sentence quotes.
  job.request.accept_any_status = true;
  job.target = destination;
  job.reuse_existing = false;
  job.create_parent = false;
  job.refuse_empty = true;
  job.placement = download::Placement::replace;
  auto done = download::fetch_to_file(client, job);
  if (done.has_value()) return ok();
  const auto& e = done.error();
  switch (e.kind) {
    // The job states no expected size, so with refuse_empty set a size mismatch is taken to mean
    // an empty body.
    case download::Failure::size_mismatch:
      return fail("The attachment is empty.");
    case download::Failure::io:
      return fail(describe_save_failure(e, destination));
    case download::Failure::unsafe_path:
    case download::Failure::target_exists:
      return fail("The attachment could not be written.");
    case download::Failure::cancelled:
      return fail("The attachment download was interrupted.");
    case download::Failure::digest_mismatch:
      return fail("The attachment download was interrupted.");
    case download::Failure::http:
      break;
  }
  switch (e.http.kind) {
    case http::Failure::untrusted:
    case http::Failure::unreachable:
      return fail("The attachment download could not reach storage.");
    case http::Failure::bad_status:
      return fail(describe_social_storage_error(e.http.status, text::lossy_utf8(e.answer_body)));
    case http::Failure::too_large:
      return fail("The attachment exceeds the allowed download size.");
    case http::Failure::io:
      return fail("The attachment could not be written.");
    case http::Failure::truncated:
    case http::Failure::invalid_answer:
    case http::Failure::cancelled:
      return fail("The attachment download was interrupted.");
  }
  return fail("The attachment download was interrupted.");
}

// Download and removal both take the folder from here, so a file stored by one is accepted by the
// other.
stdfs::path chat_modpack_cache(const stdfs::path& data_folder) { return data_folder / "chat-modpacks"; }

Status check_chat_modpack_name(std::string_view file_name) {
  const std::string ext = extension_of(stdfs::path(std::string(file_name)));
  if (ext != "zip" && ext != "mrpack") return fail("Only ZIP and MRPACK chat attachments can be installed.");
  return ok();
}

Result<stdfs::path> download_chat_modpack_for_import(const http::Client& client, const stdfs::path& data_folder,
                                                     std::string_view signed_url, std::string_view file_name) {
  KELVO_TRY(check_chat_modpack_name(file_name));
  // The given name supplies nothing but this extension, already known to be zip or mrpack; the
  // rest of the file name is made here, so two modpacks of the same name get separate files.
  const std::string ext = extension_of(stdfs::path(std::string(file_name)));
  const auto cache = chat_modpack_cache(data_folder);
  std::error_code ec;
  stdfs::create_directories(cache, ec);
  if (ec || !stdfs::is_directory(cache, ec)) return fail("The chat modpack cache could not be created.");
  const auto target = cache / ("received-" + hash::uuid_v4() + "." + ext);
  KELVO_TRY(download_signed_attachment(client, signed_url, target, kMaxAttachmentBytes));
  return target;
}

Status remove_cached_chat_attachment(const stdfs::path& data_folder, const stdfs::path& source_path) {
  const auto parent = source_path.parent_path();
  // A root path is its own parent, and a path ending in a slash has no file name; neither names an
  // entry to remove.
  if (source_path.empty() || parent == source_path || !source_path.has_filename())
    return fail("The cached attachment path is invalid.");
  std::error_code ec;
  const auto cache = stdfs::canonical(chat_modpack_cache(data_folder), ec);
  if (ec) return fail("The chat modpack cache is unavailable.");
  // The parent is resolved, not the source itself, so a link lying in the cache is judged by where
  // it lies. Links and ".." in the folder's path are resolved on both sides before the comparison,
  // and a file in a subfolder of the cache is refused.
  const auto folder = stdfs::canonical(parent, ec);
  if (ec || parent.empty()) return fail("The cached attachment folder is unavailable.");
  if (folder != cache) return fail("Only cached chat attachments can be removed.");
  // Only a plain file goes; a link in the cache is removed as a link, never
  // followed.
  const auto st = stdfs::symlink_status(source_path, ec);
  if (ec || !stdfs::exists(st) || stdfs::is_directory(st)) return ok();
  // remove answers false without an error when the entry vanished after the status check, which
  // counts as done.
  if (!stdfs::remove(source_path, ec) && ec) return fail("The cached chat attachment could not be removed.");
  return ok();
}

}  // namespace kelvo::social

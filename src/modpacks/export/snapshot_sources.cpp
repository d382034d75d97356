/*
 * Settles which provider release each file comes from and writes the answer into `files` in place.
 * Files are handled in batches: Modrinth is asked by SHA-512 first, and those it does not confirm
 * go to CurseForge if their records claim it. One deadline spans all requests. A failed request
 * ends the run at once, whereas a file without a source is only noted, so the final message can
 * cover files from all batches.
 */
#include "modpacks/export/snapshot_sources.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "modpacks/export/snapshot_match.hpp"
#include "modpacks/job_progress.hpp"
#include "modpacks/pack_manifest.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::modpacks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "Source checks timed out. Retry; nothing was uploaded.";

// What is left of the deadline as a request limit: at most `cap`, at least
// one second (the client counts whole seconds); nothing once it passed.
std::optional<std::chrono::seconds> time_left(Clock::time_point deadline, std::chrono::seconds cap) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  // Rounding up keeps a short remainder usable: 200 ms becomes 1 s and 2.3 s becomes 3 s. A
  // request may therefore outlast the deadline by less than a second.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  return std::clamp(seconds, std::chrono::seconds(1), cap);
}

// Sends `request` within the deadline; no answer at all is `no_answer`, or
// the time-out sentence when the deadline is what ended it.
Result<json::Document> ask(const SnapshotSourceClient& client, http::Request request, Clock::time_point deadline,
                           std::string_view no_answer) {
  const auto limit = time_left(deadline, kSnapshotLookupTimeout);
  if (!limit.has_value()) return fail(std::string(kTimedOut));
  // These replace the limits set when the request was built, because the time left shrinks from
  // one batch to the next.
  request.total_timeout = *limit;
  request.stall_timeout = *limit;
  request.connect_timeout = std::min(*limit, kSnapshotConnectTimeout);
  auto answer = client.http().send(request);
  // Only an unreachable host after the deadline is reported as a time-out. Other failures keep
  // their own sentence from read_provider_metadata, however late they arrive.
  if (!answer.has_value() && answer.error().kind == http::Failure::unreachable && Clock::now() >= deadline)
    return fail(std::string(kTimedOut));
  return read_provider_metadata(answer, no_answer);
}

// Covers the half-open range from `from` up to but not including `to`, which must not exceed the
// list's size.
std::string json_hex_list(const std::vector<SnapshotFile>& files, std::size_t from, std::size_t to) {
  json::Json hashes = json::Json::array();
  for (std::size_t i = from; i < to; ++i) hashes.push_back(files[i].sha512);
  json::Json body = json::Json::object();
  body["hashes"] = std::move(hashes);
  body["algorithm"] = "sha512";
  return json::to_compact(body);
}

}  // namespace

Result<SnapshotSourceClient> build_snapshot_source_client() {
  auto pool = http::ConnectionPool::create();
  if (!pool.has_value()) return fail("The content client could not be prepared.");
  http::ClientConfig config;
  config.user_agent = std::string(kSnapshotUserAgent);
  config.connections = std::move(*pool);
  return SnapshotSourceClient{PackDownloadClient{http::Client(std::move(config))}};
}

http::Request snapshot_api_request(std::string_view method, std::string_view base, std::string_view path,
                                   std::chrono::seconds total) {
  http::Request r;
  r.method = std::string(method);
  r.url = std::string(base) + std::string(path);
  if (auto host = api_host(base); !host.empty()) r.trusted_hosts.push_back(std::move(host));
  // An API host's redirect is its answer: lookups never leave it.
  r.redirects.max_hops = 0;
  // Error statuses have to arrive as ordinary answers, since read_provider_metadata judges them
  // itself and puts the number in its sentence.
  r.accept_any_status = true;
  r.max_body_bytes = kProviderMetadataLimit;
  r.connect_timeout = std::min(total, kSnapshotConnectTimeout);
  r.stall_timeout = total;
  r.total_timeout = total;
  return r;
}

// Checks in order the transfer, the status and the JSON, so an error page is reported by its
// status and never parsed. As redirects are not followed, a 3xx status also lands among the
// failures.
Result<json::Document> read_provider_metadata(const http::HttpResult<http::Response>& answer,
                                              std::string_view no_answer) {
  if (!answer.has_value()) {
    switch (answer.error().kind) {
      case http::Failure::too_large:
        return fail("Provider metadata exceeded its safety limit.");
      case http::Failure::bad_status:
        return fail(fmt::format(
            "A content source could not be checked (HTTP {}). Retry without re-uploading mod binaries.",
            answer.error().status));
      case http::Failure::truncated:
      case http::Failure::invalid_answer:
      case http::Failure::io:
        return fail("Provider metadata was interrupted.");
      // What remains is treated as no answer: the caller's sentence is shown, and the client's
      // description is attached as context.
      default: {
        Error e{std::string(no_answer)};
        e.add_context(answer.error().describe());
        return fail(std::move(e));
      }
    }
  }
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("A content source could not be checked (HTTP {}). Retry without re-uploading mod binaries.",
                            answer->status));
  auto doc = json::parse(answer->body, json::Limits{kProviderMetadataLimit + 1, json::kDefaultMaxDepth});
  // With a repeated name it would be open which value counts, so such an answer is refused whole
  // instead of one value being picked.
  if (!doc.has_value() || !doc->root().repeated_names().empty())
    return fail("A content source returned invalid metadata.");
  return std::move(*doc);
}

// Files pinned before a failure keep their new provider and ids, so after an error the list may be
// partly rewritten.
Status resolve_snapshot_sources(const SnapshotSourceClient& client, std::vector<SnapshotFile>& files,
                                const PinningOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.time;
  const auto& endpoints = endpoints::current();
  std::vector<std::string> unresolved;
  std::vector<bool> listed(files.size(), false);  // already in `unresolved`
  // A file can be reported twice, once for a bad pin and again when no CurseForge record confirms
  // it. The flag keeps its path and the final count single.
  const auto unresolve = [&](std::size_t i) {
    if (listed[i]) return;
    listed[i] = true;
    unresolved.push_back(files[i].path);
  };

  for (std::size_t begin = 0, batch = 0; begin < files.size(); begin += kSnapshotLookupBatch, ++batch) {
    const std::size_t end = std::min(files.size(), begin + kSnapshotLookupBatch);
    if (options.progress) options.progress(pinning_batch_percent(batch, files.size()));

    auto request = snapshot_api_request("POST", endpoints.modrinth_api, "/version_files");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json_hex_list(files, begin, end);
    KELVO_ASSIGN_OR_RETURN(const json::Document modrinth,
                           ask(client, std::move(request), deadline,
                               "Content lookup timed out. Retry; no mod binaries were uploaded."));

    std::vector<std::size_t> curseforge;
    for (std::size_t i = begin; i < end; ++i) {
      SnapshotFile& file = files[i];
      // The answer is an object keyed by SHA-512. A confirmed match overrides whatever the
      // instance's records claimed, so a file recorded as CurseForge is pinned to Modrinth when
      // Modrinth has the same bytes.
      if (const auto version = modrinth.root().member(file.sha512); version.has_value()) {
        if (auto pinned = parse_pinned_modrinth_version(file, *version); pinned.has_value()) {
          file.provider = "Modrinth";
          file.projectId = std::move(pinned->project_id);
          file.releaseId = std::move(pinned->version_id);
          continue;
        }
      }
      if (file.provider == "CurseForge") {
        curseforge.push_back(i);
        // Sent all the same (a bad id as 0), but it cannot be pinned.
        if (!validate_snapshot_file(file)) unresolve(i);
        continue;
      }
      unresolve(i);
    }
    // Leaving here means that a key is required only when a batch really has files for CurseForge.
    if (curseforge.empty()) continue;

    const auto key = resolve_curseforge_api_key(options.data_folder);
    if (!key.has_value() || !is_sendable_header_value(*key))
      return fail(
          "Some files need CurseForge source verification. Configure CurseForge access or use Save to PC; no files "
          "were uploaded.");
    json::Json ids = json::Json::array();
    // An unreadable id is sent as 0, which keeps one id per file in the request; the file itself
    // is already noted as unresolved.
    for (std::size_t i : curseforge) ids.push_back(curseforge_pin_id(files[i].releaseId).value_or(0));
    json::Json body = json::Json::object();
    body["fileIds"] = std::move(ids);
    auto cf_request = snapshot_api_request("POST", endpoints.curseforge_api, "/mods/files");
    cf_request.headers.emplace_back("Content-Type", "application/json");
    cf_request.headers.emplace_back("x-api-key", *key);
    cf_request.body = json::to_compact(body);
    KELVO_ASSIGN_OR_RETURN(const json::Document answer,
                           ask(client, std::move(cf_request), deadline,
                               "CurseForge source verification timed out. No mod binaries were uploaded."));
    // Without a "data" array the list stays empty, so each CurseForge file of the batch ends up
    // unresolved instead of the answer being rejected.
    std::vector<json::Value> data;
    if (const auto d = answer.root().member("data"); d.has_value() && d->is_array())
      data = d->as_array().value_or(std::vector<json::Value>{});
    for (std::size_t i : curseforge) {
      // Each file is compared with all the records, so the answer may come in another order or
      // leave files out.
      const bool verified = std::any_of(data.begin(), data.end(),
                                        [&](const json::Value& record) { return parse_pinned_curseforge_file(files[i], record); });
      if (!verified) unresolve(i);
    }
  }

  if (unresolved.empty()) return ok();
  std::string shown;
  // Names at most eight files but reports the full count: with 11 unresolved files the message
  // says 11 and lists the first 8.
  for (std::size_t i = 0; i < unresolved.size() && i < 8; ++i) shown += (i == 0 ? "" : ", ") + unresolved[i];
  return fail(fmt::format(
      "Code sharing cannot resolve {} local or modified file(s): {}. Install their catalog versions or use Save to PC; "
      "nothing was omitted or uploaded.",
      unresolved.size(), shown));
}

}  // namespace kelvo::modpacks

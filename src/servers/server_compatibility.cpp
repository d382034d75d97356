/*
 * Looks up on Modrinth which side a mod belongs to, using the exact content of its file. Local
 * files are hashed again first, then their SHA-512 values are sent in batches, and a release
 * counts only when its game version, loader and file hash all fit. The side comes from the release
 * itself or, failing that, from its project, and is handed to a callback. The lookup is best
 * effort: files and batches that give no answer are passed over without an error. The blocking
 * work can be run on the app's pool while the caller waits.
 */
#include "servers/server_compatibility.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <map>

#include "core/endpoints.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kelvo::servers {

namespace {

constexpr std::string_view kUserAgent = "KelvoLauncher/0.8.0 (server compatibility)";
constexpr std::size_t kBlock = 64 * 1024;

// The body of a 2xx answer of at most 4 MiB as JSON, or nothing.
std::optional<json::Document> read_response_body_limited(const http::HttpResult<http::Response>& answer) {
  // A transport failure, another status, an oversized body and broken JSON all become nothing,
  // because the lookup treats them alike.
  if (!answer.has_value()) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) return std::nullopt;
  if (answer->body.size() > kLookupBodyLimit) return std::nullopt;
  auto doc = json::parse(answer->body, json::Limits{kLookupBodyLimit, json::kDefaultMaxDepth});
  if (!doc.has_value()) return std::nullopt;
  return std::move(*doc);
}

http::Request modrinth_request(std::string method, std::string url, const std::string& host) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = {{"Accept", "application/json"}};
  r.trusted_hosts = {host};
  r.max_body_bytes = kLookupBodyLimit;
  r.connect_timeout = std::chrono::seconds(12);
  r.stall_timeout = std::chrono::seconds(12);
  r.total_timeout = std::chrono::seconds(12);
  return r;
}

bool array_holds(const std::optional<json::Value>& list, const std::function<bool(const std::string&)>& match) {
  // A missing, malformed or empty list counts as no match, so a release that does not name its
  // versions or loaders is not accepted.
  if (!list || !list->is_array()) return false;
  auto items = list->as_array();
  if (!items.has_value() || items->empty()) return false;
  for (const auto& item : *items)
    if (item.is_string() && match(*item.as_string())) return true;
  return false;
}

// The answer is keyed by hash, but the release must also list a file with that same hash before
// its side is used for the mod.
bool lists_file(const json::Value& release, const std::string& sha512) {
  auto files = release.member("files");
  if (!files || !files->is_array()) return false;
  auto items = files->as_array();
  if (!items.has_value() || items->empty()) return false;
  for (const auto& f : *items) {
    auto hashes = f.member("hashes");
    if (!hashes) continue;
    auto h = hashes->member("sha512");
    if (h && h->is_string() && *h->as_string() == sha512) return true;
  }
  return false;
}

}  // namespace

std::vector<ExactFileHash> hash_unknown_side_mods(const std::vector<UnknownSideMod>& mods) {
  std::vector<ExactFileHash> out;
  std::vector<char> buffer(kBlock);
  for (const auto& mod : mods) {
    int fd = ::open(mod.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    hash::Hasher sha256(hash::Algorithm::sha256);
    // Both digests are fed from the same blocks in one pass. The SHA-256 shows that the file is
    // still the listed one, and the SHA-512 sent to the API therefore describes those very bytes.
    hash::Hasher sha512(hash::Algorithm::sha512);
    std::uint64_t total = 0;
    bool usable = true;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (errno == EINTR) continue;
        usable = false;
        break;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // Counted while reading, so a file that grows is caught too. The loop is left with break,
      // never return, so that the descriptor is closed below.
      if (total > kLookupFileLimit) {
        usable = false;
        break;
      }
      std::string_view block(buffer.data(), static_cast<std::size_t>(n));
      sha256.update(block);
      sha512.update(block);
    }
    ::close(fd);
    if (!usable || sha256.final_hex() != mod.sha256) continue;  // unreadable, too big, or changed since listed
    // Skipped mods leave no gap, so the result can be shorter than the input. The index, not the
    // position, ties a hash to its mod.
    out.push_back({mod.index, sha512.final_hex()});
  }
  return out;
}

std::vector<std::string> collect_lookup_project_ids(const json::Value& answer, const ModrinthSides& sides) {
  std::vector<std::string> ids;
  auto members = answer.as_map();
  // An answer that is not an object gives no ids, and then no project request is sent.
  if (!members.has_value()) return ids;
  for (const auto& [hash, release] : *members) {
    if (auto id = sides.project_to_ask(release)) ids.push_back(std::move(*id));
  }
  return ids;
}

void lookup_exact_files(const std::vector<ExactFileHash>& hashes, std::string_view game_version,
                        std::string_view loader, const ModrinthSides& sides,
                        std::chrono::steady_clock::time_point deadline,
                        const std::function<void(std::uint64_t, std::string_view)>& resolved) {
  // Without hashes or either of the two side functions there is nothing to ask or to decide, so no
  // request is made.
  if (hashes.empty() || !sides.declared_side || !sides.project_to_ask) return;
  const std::string base = endpoints::current().modrinth_api;
  auto parsed = url::parse(base);
  if (!parsed.has_value()) return;
  const std::string host = parsed->host;
  http::ClientConfig config;
  config.user_agent = std::string(kUserAgent);
  http::Client client(config);

  for (std::size_t start = 0; start < hashes.size(); start += kLookupBatch) {
    // The deadline is read only between batches. One that starts just before it still sends up to
    // two requests of at most 12 s each, so the call can end about 24 s late.
    if (std::chrono::steady_clock::now() >= deadline) return;
    const std::size_t end = std::min(hashes.size(), start + kLookupBatch);
    json::Json body = json::Json::object();
    body["algorithm"] = "sha512";
    body["hashes"] = json::Json::array();
    for (std::size_t i = start; i < end; ++i) body["hashes"].push_back(hashes[i].sha512);
    auto request = modrinth_request("POST", base + "/version_files", host);
    request.body = json::to_compact(body);
    request.headers.emplace_back("Content-Type", "application/json");
    auto releases = read_response_body_limited(client.send(request));
    if (!releases) return;  // later batches are not sent
    const json::Value answer = releases->root();

    // Filled anew for each batch, from the projects whose releases the first answer held.
    std::map<std::string, std::string, std::less<>> project_sides;
    const auto ids = collect_lookup_project_ids(answer, sides);
    if (!ids.empty()) {
      json::Json list = json::Json::array();
      for (const auto& id : ids) list.push_back(id);
      auto projects = read_response_body_limited(client.send(modrinth_request(
          "GET", base + "/projects?" + url::form_encode({{"ids", json::to_compact(list)}}), host)));
      // A failed project request does not end the batch: releases that declare their own side are
      // still resolved below.
      if (projects && projects->root().is_array()) {
        const auto items = projects->root().as_array();
        for (const auto& project : *items) {
          auto id = project.member("id");
          if (!id || !id->is_string()) continue;
          if (auto side = sides.declared_side(project)) project_sides.insert_or_assign(*id->as_string(), std::string(*side));
        }
      }
    }

    // JSON of the wrong shape skips only this batch, while a failed request above ends the whole
    // lookup.
    if (!answer.is_object()) continue;
    // The loop runs over the hashes that were sent, not over the answer, so extra keys in it are
    // ignored and each side keeps its mod's index.
    for (std::size_t i = start; i < end; ++i) {
      const auto& entry = hashes[i];
      auto release = answer.member(entry.sha512);
      if (!release) continue;
      if (!array_holds(release->member("game_versions"), [&](const std::string& v) { return v == game_version; }))
        continue;
      if (!array_holds(release->member("loaders"), [&](const std::string& l) { return text::ascii_iequals(l, loader); }))
        continue;
      if (!lists_file(*release, entry.sha512)) continue;
      std::optional<std::string> side;
      // The release's own declaration wins; the project's side is used only when the release has
      // none.
      if (auto own = sides.declared_side(*release)) {
        side = std::string(*own);
      } else if (auto project = release->member("project_id"); project && project->is_string()) {
        if (auto it = project_sides.find(*project->as_string()); it != project_sides.end()) side = it->second;
      }
      // Sides are reported as they are found, so those from earlier batches stand when a later one
      // fails. The text passed is a local string and is valid only during the call.
      if (side) resolved(entry.index, *side);
    }
  }
}

void run_on_blocking_pool(AppHandle* app, const std::function<void()>& work) {
  // Without an app the work runs on the calling thread, and an exception from it reaches the
  // caller, unlike on the pool below.
  if (!app) {
    work();
    return;
  }
  // A promise cannot be copied, so it is shared; the pool's task also keeps it alive until
  // set_value has finished.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // Holding `work` by reference is possible because the wait below keeps the caller's frame in
  // place until the task has signalled.
  app->run_blocking([done, &work] {
    try {
      work();
    } catch (...) {
    }
    // Reached even when `work` throws, since the exception is swallowed above; the caller wakes up
    // but is not told of the failure.
    done->set_value();
  });
  future.wait();
}

}  // namespace kelvo::servers

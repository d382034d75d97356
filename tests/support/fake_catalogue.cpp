/*
 * Answers catalogue requests from JSON kept in maps and from fixed routes on the HTTPS fake. The
 * constructor installs handlers that filter or look up the maps on each request, so a later
 * publish shows up in them without new routes. Each publish call fills in defaults, serves the
 * file's bytes on the CDN host, adds a route for the single version or file, and stores the same
 * JSON for the lists. One mutex guards the maps between test code and the server's threads. The
 * closing functions build sample hits and projects and assemble the browse tree from them.
 */
#include "support/fake_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "support/mod_jars.hpp"

namespace kelvo::testing {

namespace {

using nlohmann::json;

// The values of one query key of a request target, decoded ('+' is a space).
std::optional<std::string> query_value(const RecordedRequest& r, std::string_view key) {
  // The first piece whose name matches wins, and names are compared as sent, without decoding. An
  // absent key gives nothing, while a key without '=' gives an empty value, so callers can tell
  // the two apart.
  const auto q = r.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  for (auto piece : text::split(std::string_view(r.target).substr(q + 1), "&")) {
    const auto eq = piece.find('=');
    const auto name = piece.substr(0, eq);
    if (name != key) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // This must come before percent-decoding, or an encoded plus would turn into a space as well:
    // "a+b%2Bc" has to become "a b+c".
    std::replace(value.begin(), value.end(), '+', ' ');
    return url::percent_decode(value);
  }
  return std::nullopt;
}

// A one-element JSON array filter as Modrinth takes it; nothing when absent.
std::optional<std::string> one_filter(const RecordedRequest& r, std::string_view key) {
  auto text = query_value(r, key);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value that fails is_array(), so it
  // takes the same path as a wrong shape.
  auto parsed = json::parse(*text, nullptr, false);
  // A filter that is present but not a one-string array becomes a marker that is no real version
  // or loader name. It then matches no release and the list comes back empty, instead of the
  // filter being silently ignored. ["1.20.1"] gives 1.20.1; ["1.20.1","1.20"] gives the marker.
  if (!parsed.is_array() || parsed.size() != 1 || !parsed[0].is_string()) return std::string("\x01invalid");
  return parsed[0].get<std::string>();
}

// Exact, case-sensitive membership. The elements must be strings, since get<std::string>() throws
// on other types; the publish functions fill these lists from string vectors.
bool lists(const json& list, const std::string& wanted) {
  return std::any_of(list.begin(), list.end(), [&](const json& v) { return v.get<std::string>() == wanted; });
}

}  // namespace

// The handlers keep `this`, so the catalogue must stay alive for as long as the server may still
// answer these paths.
FakeCatalogue::FakeCatalogue(FakeHttps& server) : server_(server) {
  server_.route_handler(
      std::string(kModrinthApiHost), "/v2/project/",
      [this](const RecordedRequest& r) {
        // "/v2/project/<id>/version"
        const std::string_view rest = std::string_view(r.path).substr(std::string_view("/v2/project/").size());
        // For "alpha/version" the slash is at 5: the id is "alpha" and the remainder must be
        // exactly "/version". A longer path such as "alpha/version/x" gets 404.
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || rest.substr(slash) != "/version") return Answer::empty(404);
        std::lock_guard lock(mutex_);
        auto it = modrinth_lists_.find(std::string(rest.substr(0, slash)));
        // A project without releases is a 404, whereas a known project whose releases are all
        // filtered out still answers 200 with an empty array.
        if (it == modrinth_lists_.end()) return Answer::json(R"({"error":"not_found"})", 404);
        const auto game = one_filter(r, "game_versions");
        const auto loader = one_filter(r, "loaders");
        json out = json::array();
        for (const auto& v : it->second) {
          // The filters combine: a release must list the game version and the loader when both are
          // given. The entry is const, so indexing cannot add a missing key; publish writes both
          // lists into every version.
          if (game && !lists(v["game_versions"], *game)) continue;
          if (loader && !lists(v["loaders"], *loader)) continue;
          out.push_back(v);
        }
        // Handlers read the latency anew for each request, unlike the fixed routes, which keep the
        // value that held when they were registered.
        return delayed(Answer::json(out.dump()));
      },
      true);
  server_.route_handler(std::string(kModrinthApiHost), "/v2/version_files", [this](const RecordedRequest& r) {
    auto body = json::parse(r.body, nullptr, false);
    // The order of these checks matters: value() throws on anything but an object, so is_object()
    // has to be tested first.
    if (r.method != "POST" || !body.is_object() || body.value("algorithm", "") != "sha512" ||
        !body.contains("hashes") || !body["hashes"].is_array())
      return Answer::json(R"({"error":"invalid_input"})", 400);
    json out = json::object();
    std::lock_guard lock(mutex_);
    for (const auto& wanted : body["hashes"]) {
      // An entry that is not a string is passed over and the rest are still looked up. A hash with
      // no release simply has no key in the answer.
      if (!wanted.is_string()) continue;
      // Releases with identical bytes share a hash, and the one visited last takes the key.
      // Projects are visited in ascending id order and each list from its front, so within one
      // project the earliest published release wins.
      for (const auto& [project, versions] : modrinth_lists_)
        for (const auto& v : versions)
          for (const auto& f : v["files"])
            if (f["hashes"]["sha512"] == wanted) out[wanted.get<std::string>()] = v;
    }
    return delayed(Answer::json(out.dump()));
  });
  server_.route_handler(std::string(kModrinthApiHost), "/v2/projects", [this](const RecordedRequest& r) {
    auto ids = json::parse(query_value(r, "ids").value_or(""), nullptr, false);
    // The ids arrive as a JSON array inside the query string, and any other shape is refused.
    // Results follow the order asked, unknown ids are left out, and an id asked twice is answered
    // twice.
    if (!ids.is_array()) return Answer::json(R"({"error":"invalid_input"})", 400);
    json out = json::array();
    std::lock_guard lock(mutex_);
    for (const auto& id : ids)
      if (id.is_string())
        if (auto it = modrinth_projects_.find(id.get<std::string>()); it != modrinth_projects_.end())
          out.push_back(it->second);
    return delayed(Answer::json(out.dump()));
  });
  // The batch lookups: {"modIds":[…]} or {"fileIds":[…]} in, {"data":[…]} out.
  auto batch = [this](const std::string& key, const std::map<std::uint64_t, json>& known) {
    // `known` refers to the member map itself, not to a copy, so entries published after
    // construction are found. The key is copied because the handler outlives this call.
    return [this, key, &known](const RecordedRequest& r) {
      if (r.method != "POST") return Answer::empty(405);
      auto body = json::parse(r.body, nullptr, false);
      // Indexing a mutable object with a missing key inserts null, which is not an array and so
      // ends in the same 400. is_object() must come first, because indexing a discarded value by
      // key throws.
      if (!body.is_object() || !body[key].is_array()) return Answer::json(R"({"error":"bad request"})", 400);
      json data = json::array();
      std::lock_guard lock(mutex_);
      for (const auto& id : body[key]) {
        // One negative, fractional or textual id refuses the whole batch, unlike the Modrinth
        // lookups above, which skip entries of the wrong type.
        if (!id.is_number_unsigned()) return Answer::json(R"({"error":"bad request"})", 400);
        auto it = known.find(id.get<std::uint64_t>());
        if (it != known.end()) data.push_back(it->second);
      }
      return delayed(Answer::json(json{{"data", data}}.dump()));
    };
  };
  // Both lookups share one handler body and differ in the member they read and the map they
  // search.
  server_.route_handler(std::string(kCurseForgeApiHost), "/v1/mods", batch("modIds", curseforge_projects_));
  server_.route_handler(std::string(kCurseForgeApiHost), "/v1/mods/files", batch("fileIds", curseforge_files_));
  server_.route_handler(
      std::string(kCurseForgeApiHost), "/v1/mods/",
      [this](const RecordedRequest& r) {
        // "/v1/mods/<id>/files"
        const std::string_view rest = std::string_view(r.path).substr(std::string_view("/v1/mods/").size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || rest.substr(slash) != "/files") return Answer::empty(404);
        auto id = text::parse_ascii_u64(rest.substr(0, slash));
        std::lock_guard lock(mutex_);
        // An id that does not parse as a number is treated like an unknown mod, so both end in the
        // 404 below.
        auto it = id ? curseforge_lists_.find(*id) : curseforge_lists_.end();
        if (it == curseforge_lists_.end()) return Answer::empty(404);
        // An empty gameVersion counts as no filter, the same as leaving it out.
        const auto game = query_value(r, "gameVersion");
        json data = json::array();
        for (const auto& f : it->second)
          if (!game || game->empty() || lists(f["gameVersions"], *game)) data.push_back(f);
        // The request's index and page size are not read. Both counts are the number of files left
        // after filtering, so a client that pages by totalCount sees one complete page.
        json page = {{"data", data},
                     {"pagination", {{"index", 0}, {"pageSize", 50}, {"resultCount", data.size()},
                                     {"totalCount", data.size()}}}};
        return delayed(Answer::json(page.dump()));
      },
      true);
}

// Shares its map with modrinth_project, so a later call to either one with the same id replaces
// the whole project, including any declared sides. Without an icon, icon_url is sent as null and
// not omitted.
void FakeCatalogue::publish_modrinth_project(std::string id, std::string title, std::optional<std::string> icon_url) {
  json project = {{"id", id},
                  {"slug", text::ascii_lower(title)},
                  {"project_type", "mod"},
                  {"team", "t1"},
                  {"title", title},
                  {"description", "A mod."},
                  {"categories", {"utility"}},
                  {"client_side", "required"},
                  {"server_side", "optional"},
                  {"downloads", 42},
                  {"icon_url", icon_url ? json(*icon_url) : json(nullptr)},
                  {"gallery", json::array()},
                  {"license", {{"id", "MIT"}, {"name", "MIT License"}, {"url", nullptr}}}};
  // The project is built before the lock is taken, and it holds its own copy of the id, which is
  // why the id can be moved into the key afterwards.
  std::lock_guard lock(mutex_);
  modrinth_projects_[std::move(id)] = std::move(project);
}

void FakeCatalogue::publish_curseforge_project(std::uint64_t id, std::string name) {
  std::lock_guard lock(mutex_);
  curseforge_projects_[id] = curseforge_project(id, name);
}

// The release must have been published with a file first, since its SHA-1 forms the path. Releases
// without files are passed over, and finding none throws, so a mistyped id fails in the test's
// setup. The answer is a snapshot with the latency set at this moment.
void FakeCatalogue::serve_version_file(const std::string& version_id) {
  std::lock_guard lock(mutex_);
  for (const auto& [project, versions] : modrinth_lists_)
    for (const auto& v : versions)
      if (v["id"] == version_id && !v["files"].empty()) {
        const std::string sha1 = v["files"][0]["hashes"]["sha1"].get<std::string>();
        server_.route(std::string(kModrinthApiHost), "/v2/version_file/" + sha1, delayed(Answer::json(v.dump())));
        return;
      }
  throw std::runtime_error("no published file for " + version_id);
}

// Takes the release by value so that defaults can be written into it; digests, size, address and
// served bytes then come from the same completed fields.
json FakeCatalogue::publish(FakeModrinthRelease r) {
  if (r.name.empty()) r.name = r.project_id + " " + r.version_number;
  if (r.file_name.empty()) r.file_name = r.id + ".jar";
  if (r.file_bytes.empty())
    r.file_bytes = jar_bytes({{"fabric.mod.json", fabric_mod(text::ascii_lower(r.project_id), r.version_number)}});
  // An unset id is sent as an explicit null. The ids are not looked up, so a release may depend on
  // one that is published later or not at all.
  json deps = json::array();
  for (const auto& d : r.dependencies)
    deps.push_back({{"version_id", d.version_id ? json(*d.version_id) : json(nullptr)},
                    {"project_id", d.project_id ? json(*d.project_id) : json(nullptr)},
                    {"file_name", nullptr},
                    {"dependency_type", d.dependency_type}});
  json files = json::array();
  const std::string path = fmt::format("/data/{}/versions/{}/{}", r.project_id, r.id, r.file_name);
  const std::string address = FakeHttps::url(kModrinthCdnHost, path);
  // Without a file the version still appears in its project's list, with an empty files array and
  // no CDN route.
  if (r.with_file) {
    files.push_back({{"hashes", {{"sha512", hash::sha512_hex(r.file_bytes)}, {"sha1", hash::sha1_hex(r.file_bytes)}}},
                     {"url", address},
                     {"filename", r.file_name},
                     {"primary", true},
                     {"size", r.file_bytes.size()},
                     {"file_type", nullptr}});
    server_.route(std::string(kModrinthCdnHost), path, Answer{200, {{"Content-Type", "application/java-archive"}}, r.file_bytes});
    // The block ends this lock before the one further down; std::mutex is not recursive, so
    // holding both on one thread would be an error.
    std::lock_guard lock(mutex_);
    files_[address] = r.file_bytes;
  }
  json version = {{"game_versions", r.game_versions},
                  {"loaders", r.loaders},
                  {"id", r.id},
                  {"project_id", r.project_id},
                  {"author_id", "u1"},
                  {"featured", false},
                  {"name", r.name},
                  {"version_number", r.version_number},
                  {"changelog", "Fixes."},
                  {"changelog_url", nullptr},
                  {"date_published", "2024-01-01T00:00:00.000000Z"},
                  {"downloads", 12},
                  {"version_type", "release"},
                  {"status", "listed"},
                  {"requested_status", nullptr},
                  {"files", files},
                  {"dependencies", deps}};
  // These keys are added only when set, so a reader can tell an undeclared side from a declared
  // one.
  if (r.environment) version["environment"] = *r.environment;
  if (r.server_side) version["server_side"] = *r.server_side;
  server_.route(std::string(kModrinthApiHost), "/v2/version/" + r.id, delayed(Answer::json(version.dump())));
  std::lock_guard lock(mutex_);
  // Every release carries the same date_published, so position is what shows which is newer:
  // publishing a1 and then a2 lists a2, a1. Publishing an id again adds a second entry and does
  // not replace the first.
  modrinth_lists_[r.project_id].insert(modrinth_lists_[r.project_id].begin(), version);  // newest first
  return version;
}

// A smaller project object than publish_modrinth_project stores, with the id doubling as title.
// client_side is fixed, while the two optional sides are left out when not given.
void FakeCatalogue::modrinth_project(std::string project_id, std::optional<std::string> environment,
                                     std::optional<std::string> server_side) {
  json project = {{"id", project_id}, {"slug", text::ascii_lower(project_id)}, {"title", project_id},
                  {"project_type", "mod"}, {"client_side", "required"}};
  if (environment) project["environment"] = *environment;
  if (server_side) project["server_side"] = *server_side;
  std::lock_guard lock(mutex_);
  modrinth_projects_[project_id] = std::move(project);
}

json FakeCatalogue::publish(FakeCurseForgeFile f) {
  // The file name must be settled before the display name, which falls back to it: mod 200 with
  // file 20 gives "200-20.jar" for both.
  if (f.file_name.empty()) f.file_name = fmt::format("{}-{}.jar", f.mod_id, f.id);
  if (f.display_name.empty()) f.display_name = f.file_name;
  if (f.file_bytes.empty()) f.file_bytes = jar_bytes({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}});
  // The id is split at the thousands without zero padding: 20 gives /files/0/20/ and 4567005 gives
  // /files/4567/5/.
  const std::string path = fmt::format("/files/{}/{}/{}", f.id / 1000, f.id % 1000, f.file_name);
  const std::string address = FakeHttps::url(kCurseForgeCdnHost, path);
  // The bytes are served even when automatic_download is false. In that case downloadUrl is null,
  // but the address still works for a client that learns it another way.
  server_.route(std::string(kCurseForgeCdnHost), path, Answer{200, {}, f.file_bytes});
  {
    // The extra braces release the mutex here, because it is taken again at the end of this
    // function.
    std::lock_guard lock(mutex_);
    files_[address] = f.file_bytes;
  }
  json deps = json::array();
  for (const auto& [mod, relation] : f.dependencies) deps.push_back({{"modId", mod}, {"relationType", relation}});
  // Of the two hashes, the one with algo 1 is computed from the bytes; the other is a constant
  // that does not change with the file.
  json file = {{"id", f.id},
               {"gameId", 432},
               {"modId", f.mod_id},
               {"isAvailable", true},
               {"displayName", f.display_name},
               {"fileName", f.file_name},
               {"releaseType", 1},
               {"fileStatus", 4},
               {"hashes", {{{"value", hash::sha1_hex(f.file_bytes)}, {"algo", 1}},
                           {{"value", "d41d8cd98f00b204e9800998ecf8427e"}, {"algo", 2}}}},
               {"fileDate", "2024-01-01T00:00:00.000Z"},
               {"fileLength", f.file_bytes.size()},
               {"downloadCount", 3},
               {"downloadUrl", f.automatic_download ? json(address) : json(nullptr)},
               {"gameVersions", f.game_versions},
               {"sortableGameVersions", json::array()},
               {"dependencies", deps},
               {"fileFingerprint", 1234},
               {"modules", json::array()}};
  server_.route(std::string(kCurseForgeApiHost), fmt::format("/v1/mods/{}/files/{}", f.mod_id, f.id),
                delayed(Answer::json(json{{"data", file}}.dump())));
  std::lock_guard lock(mutex_);
  // New files go to the end of this list, the reverse of the Modrinth lists. Publishing an id
  // again appends another entry here but replaces the one in the lookup by file id.
  curseforge_lists_[f.mod_id].push_back(file);
  curseforge_files_[f.id] = file;
  return file;
}

// Gives the address of the release's first file, and throws for an unknown version or one
// published without a file, so callers need no empty check.
std::string FakeCatalogue::modrinth_file_url(const std::string& version_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [project, versions] : modrinth_lists_)
    for (const auto& v : versions)
      if (v["id"] == version_id && !v["files"].empty()) return v["files"][0]["url"].get<std::string>();
  throw std::runtime_error("no published file for " + version_id);
}

// The key is the full address as FakeHttps::url builds it; an unknown one throws
// std::out_of_range. The reference survives later publishes, as std::map does not move its
// elements, but publishing to the same address again changes the string it refers to.
const std::string& FakeCatalogue::file_bytes(const std::string& address) const {
  std::lock_guard lock(mutex_);
  return files_.at(address);
}

// A fixed page whatever the query or offset. total_hits is sent as given and may exceed the number
// of hits, to stand for a larger result.
void FakeCatalogue::modrinth_search(json hits, std::uint64_t total_hits) {
  json page = {{"hits", std::move(hits)}, {"offset", 0}, {"limit", 10}, {"total_hits", total_hits}};
  server_.route(std::string(kModrinthApiHost), "/v2/search", Answer::json(page.dump()));
}

void FakeCatalogue::modrinth_search_pages(json named_hits, std::uint64_t total) {
  // The hits and the total are captured by value, since the handler runs long after this call has
  // returned.
  server_.route_handler(std::string(kModrinthApiHost), "/v2/search", [this, named_hits, total](const RecordedRequest& r) {
    const std::string query = text::ascii_lower(query_value(r, "query").value_or(""));
    // A missing or unparsable number falls back to offset 0 and limit 10.
    const std::uint64_t offset = text::parse_ascii_u64(query_value(r, "offset").value_or("0")).value_or(0);
    const std::uint64_t limit = text::parse_ascii_u64(query_value(r, "limit").value_or("10")).value_or(10);
    json hits = json::array();
    std::uint64_t count = 0;
    if (!query.empty()) {
      for (const auto& h : named_hits)
        if (text::ascii_lower(h["title"].get<std::string>()).find(query) != std::string::npos) {
          // count runs over every match while the page takes just its window, so total_hits stays
          // the full figure. With Alpha, Gamma and Hostile, query "a", offset 1 and limit 1, Alpha
          // is counted and skipped, Gamma is returned, and total_hits is 2.
          if (count >= offset && hits.size() < limit) hits.push_back(h);
          ++count;
        }
    } else {
      // The larger number is used so that a total below the number of named hits cannot cut them
      // off.
      count = std::max<std::uint64_t>(total, named_hits.size());
      // i is the position in the whole result, not in the page. With three named hits and a total
      // of 10000, offset 0 and limit 10 give those three and then gen3 to gen9; offset 9995 gives
      // the last five, and an offset past the end gives none.
      for (std::uint64_t i = offset; i < count && hits.size() < limit; ++i) {
        if (i < named_hits.size()) {
          hits.push_back(named_hits[i]);
          continue;
        }
        // The id comes from the overall position, so a generated project keeps its id and title
        // however the pages are cut.
        const std::string id = fmt::format("gen{}", i);
        hits.push_back(modrinth_hit(id, id, fmt::format("Project {}", i)));
      }
    }
    json page = {{"hits", hits}, {"offset", offset}, {"limit", limit}, {"total_hits", count}};
    return delayed(Answer::json(page.dump()));
  });
}

void FakeCatalogue::curseforge_search(json projects, std::uint64_t total_count) {
  // The size has to be read before the array is moved into the page.
  const auto count = projects.size();
  json page = {{"data", std::move(projects)},
               {"pagination", {{"index", 0}, {"pageSize", 20}, {"resultCount", count}, {"totalCount", total_count}}}};
  server_.route(std::string(kCurseForgeApiHost), "/v1/mods/search", Answer::json(page.dump()));
}

// Counts by host, so downloads from the two CDN hosts do not change the number.
std::size_t FakeCatalogue::api_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_.requests())
    if (r.host == kModrinthApiHost || r.host == kCurseForgeApiHost) ++n;
  return n;
}

// The arguments set the id, slug, title and icon address, and the rest is constant. A test that
// needs other values overwrites members of the returned object, as publish_browse_tree does with
// the description and author.
json modrinth_hit(std::string_view project_id, std::string_view slug, std::string_view title) {
  return {{"project_id", project_id},
          {"project_type", "mod"},
          {"slug", slug},
          {"author", "jellysquid3"},
          {"title", title},
          {"description", "A modern rendering engine."},
          {"categories", {"optimization", "fabric"}},
          {"display_categories", {"optimization", "fabric", "quilt", "client"}},
          {"versions", {"1.20", "1.20.1"}},
          {"downloads", 1234567},
          {"follows", 10},
          {"icon_url", fmt::format("https://cdn.modrinth.com/data/{}/icon.png", project_id)},
          {"date_created", "2021-01-01T00:00:00Z"},
          {"date_modified", "2024-01-01T00:00:00Z"},
          {"latest_version", "OihdIimA"},
          {"license", "LGPL-3.0-only"},
          {"client_side", "required"},
          {"server_side", "unsupported"},
          {"gallery", json::array()},
          {"featured_gallery", nullptr},
          {"color", 8703084}};
}

// The id and name vary, along with the slug and website address made from them. latestFilesIndexes
// is constant and does not follow what was published. downloadCount is fractional, so a reader
// must accept more than whole numbers there.
json curseforge_project(std::uint64_t id, std::string_view name) {
  return {{"id", id},
          {"gameId", 432},
          {"name", name},
          {"slug", text::ascii_lower(name)},
          {"links", {{"websiteUrl", fmt::format("https://www.curseforge.com/minecraft/mc-mods/{}", id)},
                     {"wikiUrl", ""},
                     {"issuesUrl", nullptr},
                     {"sourceUrl", nullptr}}},
          {"summary", "A mod."},
          {"status", 4},
          {"downloadCount", 1234.9},
          {"isFeatured", false},
          {"primaryCategoryId", 423},
          {"categories", {{{"id", 423}, {"name", "Map and Information"}}, {{"id", 421}, {"name", "API"}}}},
          {"classId", 6},
          {"authors", {{{"id", 1}, {"name", "mezz"}, {"url", "https://www.curseforge.com/members/mezz"}}}},
          {"logo", {{"id", 1}, {"thumbnailUrl", "https://media.forgecdn.net/avatars/thumbnails/1/logo.png"}}},
          {"screenshots", json::array()},
          {"mainFileId", 1},
          {"latestFiles", json::array()},
          {"latestFilesIndexes", {{{"gameVersion", "1.20.1"}, {"fileId", 1}, {"modLoader", 1}},
                                  {{"gameVersion", "1.20.1"}, {"fileId", 2}, {"modLoader", 4}}}},
          {"dateCreated", "2016-01-01T00:00:00Z"},
          {"dateModified", "2024-01-01T00:00:00.000Z"},
          {"allowModDistribution", true},
          {"gamePopularityRank", 1}};
}

// Each script trigger writes its own word into the flag, so a test can tell which one ran. The
// table, task list and struck-out text are ordinary content mixed in, to show whether it survives
// next to the rest.
const char* const kHostileMarkdown = R"MD(# Hostile notes

<script>window.__kelvoHostile = "script";</script>
<img src="x" onerror="window.__kelvoHostile = 'onerror'">
<a href="https://evil.invalid/raw">raw link</a>
<iframe src="https://evil.invalid/frame"></iframe>

Press [click me](javascript:window.__kelvoHostile='link') or <b onclick="window.__kelvoHostile='click'">this</b>.

![tracker](http://tracker.invalid/pixel.png)

| kind | value |
| --- | --- |
| table | kept |

- [x] task done
- [ ] task open

~~struck out~~
)MD";

// The named raw-string delimiter is needed because the text contains )" in the table cell's style,
// which would end a plain R"( literal. The passages marked "kept" are those expected to remain,
// and the style rule would blank the page if it were applied.
const char* const kHostileHtml = R"HTML(<p onclick="window.__kelvoHostile='click'">Intro <a href="javascript:window.__kelvoHostile='link'">click me</a></p>
<script>window.__kelvoHostile = 'script';</script>
<img src="http://tracker.invalid/pixel.png" onerror="window.__kelvoHostile='onerror'">
<iframe src="https://evil.invalid/frame"></iframe>
<style>body { display: none; }</style>
<svg onload="window.__kelvoHostile='svg'"><circle r="4"></circle></svg>
<table><tr><td style="background:url(http://tracker.invalid/bg.png)">cell kept</td></tr></table>
<h2 id="x" class="y">Heading kept</h2>
<center>Centred text kept</center>)HTML";

void publish_browse_tree(FakeHttps& server, FakeCatalogue& catalogue) {
  // Uses the id as slug too, and replaces the sample description and author with values specific
  // to this tree.
  auto hit = [](const char* id, const char* title, const char* description) {
    json h = modrinth_hit(id, id, title);
    h["description"] = description;
    h["author"] = "kelvo-tests";
    return h;
  };
  json hostile = hit("hostile", "Hostile", "A page that tries everything.");
  hostile["icon_url"] = "https://evil.invalid/icon.png";
  // The total counts the three named hits, so an empty query adds 9997 generated ones, starting at
  // gen3.
  catalogue.modrinth_search_pages(
      json::array({hit("alpha", "Alpha", "Needs beta and gamma."), hit("gamma", "Gamma", "A library."), hostile}), 10000);
  // `depends` is a fragment of JSON text including its key, or empty for a jar that declares no
  // dependencies.
  auto jar = [](const char* id, const char* depends) {
    return jar_bytes({{"fabric.mod.json", fabric_mod(id, "1.0.0", depends)}});
  };
  // The dependencies appear twice, in the catalogue's answer and in the jar's own fabric.mod.json,
  // and the two must be kept in step. beta is named by project and gamma by version, which
  // exercises both forms.
  catalogue.publish({.id = "a1", .project_id = "alpha",
                     .dependencies = {{.project_id = "beta"}, {.version_id = "g1"}},
                     .file_bytes = jar("alpha", R"("depends":{"beta":"*","gamma":"*","minecraft":"1.20.x"})")});
  catalogue.publish({.id = "b1", .project_id = "beta", .dependencies = {{.version_id = "d1"}},
                     .file_bytes = jar("beta", R"("depends":{"delta":"*"})")});
  catalogue.publish({.id = "g1", .project_id = "gamma", .file_bytes = jar("gamma", "")});
  catalogue.publish({.id = "d1", .project_id = "delta", .file_bytes = jar("delta", "")});
  catalogue.publish({.id = 10, .mod_id = 100, .dependencies = {{200, 3}}});
  catalogue.publish({.id = 20, .mod_id = 200, .automatic_download = false});
  // This address must equal the one publish built for file 20: 20 / 1000 is 0, 20 % 1000 is 20,
  // and the default name is 200-20.jar. Changing either id or the file name means changing this
  // string too.
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/200/files/20/download-url",
               Answer::json(R"({"data":"https://edge.forgecdn.net/files/0/20/200-20.jar"})"));

  // One id serves as id, slug and title. The body is passed in as Markdown text and escaped when
  // the page is dumped.
  auto page = [](const char* id, const char* body, json gallery) {
    return json{{"id", id},       {"slug", id},          {"project_type", "mod"},
                {"title", id},    {"body", body},        {"gallery", std::move(gallery)},
                {"license", {{"id", "MIT"}, {"name", "MIT License"}, {"url", nullptr}}},
                {"updated", "2024-05-01T10:00:00Z"}, {"downloads", 10}};
  };
  server.route(std::string(kModrinthApiHost), "/v2/project/alpha",
               Answer::json(page("alpha",
                                 "## Alpha\n\nSee [the wiki](https://modrinth.com/mod/alpha) for more.\n\n"
                                 "![banner](https://cdn.modrinth.com/data/alpha/banner.png)\n\n"
                                 "| feature | state |\n| --- | --- |\n| speed | fast |\n\n"
                                 "- [x] tested\n- [ ] documented\n\n~~old~~ new\n",
                                 json::array({{{"url", "https://cdn.modrinth.com/data/alpha/images/shot.png"},
                                               {"title", "Shot"},
                                               {"description", nullptr}}}))
                                .dump()));
  // The gallery mixes a plain http address, an https address on a foreign host and one on
  // cdn.modrinth.com. The last has a null title, so a reader must cope with that as well.
  server.route(std::string(kModrinthApiHost), "/v2/project/hostile",
               Answer::json(page("hostile", kHostileMarkdown,
                                 json::array({{{"url", "http://tracker.invalid/gallery.png"}, {"title", "Plain"}, {"description", nullptr}},
                                              {{"url", "https://evil.invalid/gallery.png"}, {"title", "Elsewhere"}, {"description", nullptr}},
                                              {{"url", "https://cdn.modrinth.com/data/hostile/images/ok.png"},
                                               {"title", nullptr},
                                               {"description", nullptr}}}))
                                .dump()));
  // The search result and the project's own page use this one object, so they agree. Its
  // screenshots are set before either route is made, because each route stores the text dumped at
  // that moment.
  json forge = curseforge_project(100, "Hostile Forge");
  forge["screenshots"] = json::array({{{"id", 1}, {"title", "Shot"}, {"description", ""},
                                       {"thumbnailUrl", "https://media.forgecdn.net/attachments/1/t.png"},
                                       {"url", "https://media.forgecdn.net/attachments/1/shot.png"}}});
  catalogue.curseforge_search(json::array({forge}), 1);
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/100", Answer::json(json{{"data", forge}}.dump()));
  // The description is a JSON string under "data" that holds HTML, so a client has to decode the
  // JSON before it treats the text as markup.
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/100/description",
               Answer::json(json{{"data", kHostileHtml}}.dump()));
}

}  // namespace kelvo::testing

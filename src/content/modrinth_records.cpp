/*
 * Turns parsed Modrinth JSON into plain structs, and works out which side a version or project is
 * meant for. The record readers take one value, name the members they want, then fill a local
 * struct field by field; the first failed read returns its error at once, so a half-filled struct
 * never leaves a reader. Search, detail and release readers call the smaller ones for nested
 * objects, which lets an error deep inside refuse the whole answer. The two functions at the end
 * work differently: they read loosely and answer with nothing instead of an error.
 */
#include "content/modrinth_records.hpp"

#include <algorithm>

#include "content/modrinth_environment.hpp"

namespace kelvo::content {

namespace {

using json::read_each;

// A missing list becomes an empty one, so callers can't tell "not given" from "given but empty".
Result<std::vector<std::string>> string_list_or_empty(const json::Record& rec, std::string_view key) {
  return rec.string_array_or(key, {});
}

Result<ModrinthProject> read_project(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"project_id", "slug", "title", "description", "author",
                                                   "display_categories", "versions", "downloads", "icon_url"}));
  ModrinthProject p;
  KELVO_ASSIGN_OR_RETURN(p.project_id, rec.req_string("project_id"));
  KELVO_ASSIGN_OR_RETURN(p.slug, rec.req_string("slug"));
  KELVO_ASSIGN_OR_RETURN(p.title, rec.req_string("title"));
  KELVO_ASSIGN_OR_RETURN(p.description, rec.req_string("description"));
  KELVO_ASSIGN_OR_RETURN(p.author, rec.req_string("author"));
  KELVO_ASSIGN_OR_RETURN(p.display_categories, string_list_or_empty(rec, "display_categories"));
  KELVO_ASSIGN_OR_RETURN(p.versions, string_list_or_empty(rec, "versions"));
  KELVO_ASSIGN_OR_RETURN(p.downloads, rec.req_u64("downloads"));
  KELVO_ASSIGN_OR_RETURN(p.icon_url, rec.opt_string("icon_url"));
  return p;
}

// The address is taken as plain text. The https test is made by select_gallery_images in
// provider.hpp, not here.
Result<ModrinthGalleryImage> read_gallery_image(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"url", "title", "description"}));
  ModrinthGalleryImage g;
  KELVO_ASSIGN_OR_RETURN(g.url, rec.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(g.title, rec.opt_string("title"));
  KELVO_ASSIGN_OR_RETURN(g.description, rec.opt_string("description"));
  return g;
}

Result<ModrinthLicense> read_license(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"id", "name"}));
  ModrinthLicense l;
  KELVO_ASSIGN_OR_RETURN(l.id, rec.opt_string("id"));
  KELVO_ASSIGN_OR_RETURN(l.name, rec.opt_string("name"));
  return l;
}

// Only the type is required. A dependency may name a project, a version, a file, several of these
// or none, so code that follows it must check which ids are present.
Result<ModrinthDependency> read_dependency(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"dependency_type", "project_id", "version_id", "file_name"}));
  ModrinthDependency d;
  KELVO_ASSIGN_OR_RETURN(d.dependency_type, rec.req_string("dependency_type"));
  KELVO_ASSIGN_OR_RETURN(d.project_id, rec.opt_string("project_id"));
  KELVO_ASSIGN_OR_RETURN(d.version_id, rec.opt_string("version_id"));
  KELVO_ASSIGN_OR_RETURN(d.file_name, rec.opt_string("file_name"));
  return d;
}

Result<ModrinthFile> read_file(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"url", "filename", "size", "primary", "hashes"}));
  ModrinthFile f;
  KELVO_ASSIGN_OR_RETURN(f.url, rec.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(f.filename, rec.req_string("filename"));
  KELVO_ASSIGN_OR_RETURN(f.size, rec.req_u64("size"));
  // A missing flag counts as false, and nothing here checks that exactly one file of a release is
  // primary. Code that picks a file has to cope with none or several.
  KELVO_ASSIGN_OR_RETURN(f.primary, rec.bool_or("primary", false));
  // Optional (missing or null: none): older answers and other mirrors lack it.
  KELVO_ASSIGN_OR_RETURN(auto hashes, rec.opt_map("hashes"));
  // Without hashes the map stays empty and the file is still accepted. When they are present, a
  // value that is not a string fails the file, and with it the release that holds it.
  if (hashes) {
    KELVO_ASSIGN_OR_RETURN(f.hashes, json::read_map<std::string>(
                                         *hashes, [](const json::Value& h) { return h.as_string(); }));
  }
  return f;
}

}  // namespace

Result<ModrinthSearch> read_modrinth_search(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"hits", "total_hits"}));
  ModrinthSearch s;
  KELVO_ASSIGN_OR_RETURN(auto hits, rec.req_array("hits"));
  KELVO_ASSIGN_OR_RETURN(s.hits, read_each<ModrinthProject>(hits, read_project));
  // The total is reported by the provider and is not compared with the number of hits read; one
  // page normally holds fewer.
  KELVO_ASSIGN_OR_RETURN(s.total_hits, rec.req_u64("total_hits"));
  return s;
}

Result<ModrinthProjectDetail> read_modrinth_project_detail(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"id", "project_type", "body", "gallery", "license", "updated"}));
  ModrinthProjectDetail d;
  KELVO_ASSIGN_OR_RETURN(d.id, rec.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(d.project_type, rec.req_string("project_type"));
  KELVO_ASSIGN_OR_RETURN(d.body, rec.string_or("body", ""));
  KELVO_ASSIGN_OR_RETURN(auto gallery, rec.array_or("gallery", {}));
  KELVO_ASSIGN_OR_RETURN(d.gallery, read_each<ModrinthGalleryImage>(gallery, read_gallery_image));
  // An object with neither id nor name still sets the license, with both fields empty, so a set
  // license does not promise a text to show.
  if (auto license = rec.opt("license")) {
    KELVO_ASSIGN_OR_RETURN(auto l, read_license(*license));
    d.license = std::move(l);
  }
  KELVO_ASSIGN_OR_RETURN(d.updated, rec.opt_string("updated"));
  return d;
}

// The four identifying strings are required, while the lists fall back to empty. A release without
// files therefore reads successfully, and callers must check before taking a file from it.
Result<ModrinthRelease> read_modrinth_release(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"id", "project_id", "name", "version_number", "game_versions",
                                                   "loaders", "dependencies", "files"}));
  ModrinthRelease r;
  KELVO_ASSIGN_OR_RETURN(r.id, rec.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(r.project_id, rec.req_string("project_id"));
  KELVO_ASSIGN_OR_RETURN(r.name, rec.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(r.version_number, rec.req_string("version_number"));
  KELVO_ASSIGN_OR_RETURN(r.game_versions, string_list_or_empty(rec, "game_versions"));
  KELVO_ASSIGN_OR_RETURN(r.loaders, string_list_or_empty(rec, "loaders"));
  KELVO_ASSIGN_OR_RETURN(auto deps, rec.array_or("dependencies", {}));
  KELVO_ASSIGN_OR_RETURN(r.dependencies, read_each<ModrinthDependency>(deps, read_dependency));
  KELVO_ASSIGN_OR_RETURN(auto files, rec.array_or("files", {}));
  KELVO_ASSIGN_OR_RETURN(r.files, read_each<ModrinthFile>(files, read_file));
  return r;
}

Result<std::vector<ModrinthRelease>> read_modrinth_releases(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto items, v.as_array());
  return read_each<ModrinthRelease>(items, read_modrinth_release);
}

// A declared side ends the lookup before the id is read, since the project need not be asked when
// the version already answers. For example, a version with server_side "optional" gives nothing,
// while one with no usable side and project_id "AANobbMI" gives that id.
std::optional<std::string> modrinth_version_project_id(const json::Value& version) {
  if (parse_modrinth_environment(version)) return std::nullopt;
  // No members are named, so nothing is required of the object; a value that is not an object ends
  // here without an error.
  auto rec = version.as_record_of({});
  if (!rec.has_value()) return std::nullopt;
  auto id = rec->loose_string("project_id");
  if (!id || id->size() > 64) return std::nullopt;
  if (!std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      }))
    return std::nullopt;
  return id;
}

// The environment is tried before server_side and wins when it is recognised: "client_and_server"
// gives "server" even beside server_side "unsupported". The returned views point at string
// literals, so they stay valid after the JSON document is gone.
std::optional<std::string_view> parse_modrinth_environment(const json::Value& object) {
  auto rec = object.as_record_of({});
  if (!rec.has_value()) return std::nullopt;
  if (auto env = rec->loose_string("environment")) {
    static constexpr std::string_view kClient[] = {"client_only", "singleplayer_only", "client_only_server_optional"};
    static constexpr std::string_view kServer[] = {"server_only",       "dedicated_server_only",
                                                   "client_and_server", "client_or_server",
                                                   "client_or_server_prefers_both", "server_only_client_optional"};
    for (auto c : kClient)
      if (*env == c) return "client";
    for (auto s : kServer)
      if (*env == s) return "server";
  }
  // Also reached when the environment holds a text from neither list, so a new value there falls
  // back to the older member. Any other server_side text, such as "unknown", gives nothing.
  if (auto side = rec->loose_string("server_side")) {
    if (*side == "required" || *side == "optional") return "server";
    if (*side == "unsupported") return "client";
  }
  return std::nullopt;
}

}  // namespace kelvo::content

/*
 * Turns the catalogue records into JSON objects, one plain function per struct, with keys spelled
 * like the members they come from. The page, detail and plan writers pass a smaller writer to
 * `list`, so a nested record has the same shape as one written alone. Nothing is checked, sorted
 * or recounted on the way: counts and texts go out as the record holds them.
 */
#include "content/records.hpp"

namespace kelvo::content {

namespace {

// `write` turns one item into JSON and the vector's order is kept. Starting from an explicit array
// makes an empty vector come out as [] and not as null.
template <class T, class Write>
json::Json list(const std::vector<T>& items, Write&& write) {
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// The same for plain texts, which go in unchanged and need no writer.
json::Json strings(const std::vector<std::string>& items) {
  json::Json out = json::Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

json::Json write_content_project(const ContentProject& p) {
  json::Json j = json::Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["author"] = p.author;
  j["description"] = p.description;
  j["categories"] = strings(p.categories);
  j["downloads"] = p.downloads;
  j["provider"] = p.provider;
  j["versions"] = strings(p.versions);
  j["iconUrl"] = json::text_or_null(p.iconUrl);
  j["projectUrl"] = p.projectUrl;
  return j;
}

json::Json write_content_search_page(const ContentSearchPage& p) {
  json::Json j = json::Json::object();
  j["projects"] = list(p.projects, write_content_project);
  // Copied from the record, not taken from the array's length: a page of 20 projects can carry a
  // total of 1500.
  j["total"] = p.total;
  return j;
}

json::Json write_content_media(const ContentMedia& m) {
  json::Json j = json::Json::object();
  j["url"] = m.url;
  j["title"] = json::text_or_null(m.title);
  j["description"] = json::text_or_null(m.description);
  return j;
}

json::Json write_content_project_detail(const ContentProjectDetail& d) {
  json::Json j = json::Json::object();
  j["body"] = d.body;
  j["bodyFormat"] = d.bodyFormat;
  j["media"] = list(d.media, write_content_media);
  j["license"] = json::text_or_null(d.license);
  j["updated"] = json::text_or_null(d.updated);
  j["sourceUrl"] = d.sourceUrl;
  return j;
}

json::Json write_content_release(const ContentRelease& r) {
  json::Json j = json::Json::object();
  j["id"] = r.id;
  j["displayName"] = r.displayName;
  j["versionNumber"] = r.versionNumber;
  j["gameVersions"] = strings(r.gameVersions);
  j["loaders"] = strings(r.loaders);
  // Set by the release mappers from all declared dependencies, of whatever kind, so it can be
  // larger than the number of files an install plan adds.
  j["dependencyCount"] = r.dependencyCount;
  j["fileName"] = r.fileName;
  j["downloadUrl"] = json::text_or_null(r.downloadUrl);
  j["fileSize"] = r.fileSize;
  return j;
}

json::Json write_content_release_page(const ContentReleasePage& p) {
  json::Json j = json::Json::object();
  j["releases"] = list(p.releases, write_content_release);
  j["total"] = p.total;
  return j;
}

json::Json write_content_install_file(const ContentInstallFile& f) {
  json::Json j = json::Json::object();
  j["projectId"] = f.projectId;
  j["releaseId"] = f.releaseId;
  j["name"] = f.name;
  j["versionNumber"] = f.versionNumber;
  j["fileName"] = f.fileName;
  j["downloadUrl"] = f.downloadUrl;
  j["iconUrl"] = json::text_or_null(f.iconUrl);
  j["isDependency"] = f.isDependency;
  j["sha1"] = json::text_or_null(f.sha1);
  j["sha512"] = json::text_or_null(f.sha512);
  return j;
}

json::Json write_content_install_plan(const ContentInstallPlan& p) {
  json::Json j = json::Json::object();
  j["files"] = list(p.files, write_content_install_file);
  // Filled by the resolution walk with the number of files marked `isDependency`; a plan of the
  // chosen file and two required ones says 2.
  j["dependencyCount"] = p.dependencyCount;
  return j;
}

}  // namespace kelvo::content

/*
 * Turns parsed CurseForge JSON into the plain structs of the header. Each reader names the members
 * it wants through as_record_of, then pulls them out one by one, and lists go through read_each
 * with a reader for one element. The public functions at the end open the outer `data` envelope
 * and hand its content to the shared readers, so a project or file is read by the same rules alone
 * or in a list. No state is kept between calls, and the first failed read returns its error in
 * place of a half-filled struct.
 */
#include "content/curseforge_records.hpp"

namespace kelvo::content {

namespace {

using json::read_each;

// A record of one required text member (authors, categories, logo, …).
auto one_text(std::string_view key) {
  // The lambda keeps a string_view, which only points at the key's text. The callers below pass
  // string literals, which outlive it; a key built at run time would have to outlive the reader
  // too.
  return [key](const json::Value& v) -> Result<std::string> {
    KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({key}));
    return rec.req_string(key);
  };
}

// Flattens a list of records to one text from each: authors [{"name":"mezz"}] becomes ["mezz"]. A
// missing list gives an empty vector, but an element without the wanted member fails the read.
Result<std::vector<std::string>> text_records(const json::Record& rec, std::string_view list_key,
                                              std::string_view member) {
  KELVO_ASSIGN_OR_RETURN(auto items, rec.array_or(list_key, {}));
  return read_each<std::string>(items, one_text(member));
}

// Only the outer member is optional. A project without a logo reads as no value, while a logo
// without its thumbnailUrl is an error.
Result<std::optional<std::string>> optional_text_record(const json::Record& rec, std::string_view key,
                                                        std::string_view member) {
  auto v = rec.opt(key);
  if (!v) return std::optional<std::string>();
  KELVO_ASSIGN_OR_RETURN(auto text, one_text(member)(*v));
  return std::optional<std::string>(std::move(text));
}

// Used for both search pages and file lists. The other paging members in the sample, such as index
// and pageSize, are not asked for.
Result<CurseForgePagination> read_pagination(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"totalCount"}));
  CurseForgePagination p;
  KELVO_ASSIGN_OR_RETURN(p.totalCount, rec.req_u64("totalCount"));
  return p;
}

// Only url is required. A missing title or description stays an empty optional and is copied that
// way into the gallery by media_of.
Result<CurseForgeScreenshot> read_screenshot(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"url", "title", "description"}));
  CurseForgeScreenshot s;
  KELVO_ASSIGN_OR_RETURN(s.url, rec.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(s.title, rec.opt_string("title"));
  KELVO_ASSIGN_OR_RETURN(s.description, rec.opt_string("description"));
  return s;
}

// Each member read below must also be named in this list, so adding a field to the struct means a
// change in both places.
Result<CurseForgeProject> read_project(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"id", "name", "summary", "downloadCount", "authors", "categories",
                                                   "latestFilesIndexes", "logo", "links", "screenshots",
                                                   "dateModified"}));
  CurseForgeProject p;
  KELVO_ASSIGN_OR_RETURN(p.id, rec.req_u64("id"));
  KELVO_ASSIGN_OR_RETURN(p.name, rec.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(p.summary, rec.req_string("summary"));
  // Read into a double, since the count can arrive in exponent form, as 3.1e8 does in the header's
  // sample.
  KELVO_ASSIGN_OR_RETURN(p.downloadCount, rec.req_number("downloadCount"));
  KELVO_ASSIGN_OR_RETURN(p.authors, text_records(rec, "authors", "name"));
  KELVO_ASSIGN_OR_RETURN(p.categories, text_records(rec, "categories", "name"));
  // Nothing here removes repeats, so a game version named by several index entries can occur
  // several times.
  KELVO_ASSIGN_OR_RETURN(p.latestFilesIndexes, text_records(rec, "latestFilesIndexes", "gameVersion"));
  KELVO_ASSIGN_OR_RETURN(p.logo, optional_text_record(rec, "logo", "thumbnailUrl"));
  KELVO_ASSIGN_OR_RETURN(p.links, optional_text_record(rec, "links", "websiteUrl"));
  KELVO_ASSIGN_OR_RETURN(auto shots, rec.array_or("screenshots", {}));
  KELVO_ASSIGN_OR_RETURN(p.screenshots, read_each<CurseForgeScreenshot>(shots, read_screenshot));
  KELVO_ASSIGN_OR_RETURN(p.dateModified, rec.opt_string("dateModified"));
  return p;
}

// relationType is kept as the service's number. Kinds other than 3 are read too, and picking out
// the required ones is left to the user of the list.
Result<CurseForgeDependency> read_dependency(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"modId", "relationType"}));
  CurseForgeDependency d;
  KELVO_ASSIGN_OR_RETURN(d.modId, rec.req_u64("modId"));
  KELVO_ASSIGN_OR_RETURN(d.relationType, rec.req_u8("relationType"));
  return d;
}

// The algorithm is likewise kept as a number, so an entry for another algorithm, such as the
// sample's 2, does not fail the file.
Result<CurseForgeHash> read_hash(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"algo", "value"}));
  CurseForgeHash h;
  KELVO_ASSIGN_OR_RETURN(h.algo, rec.req_u8("algo"));
  KELVO_ASSIGN_OR_RETURN(h.value, rec.req_string("value"));
  return h;
}

// downloadUrl may be absent, so whoever uses the record must test it before downloading. The list
// members default to empty, while the ids, names and fileLength are required.
Result<CurseForgeFile> read_file(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"id", "modId", "displayName", "fileName", "gameVersions",
                                                   "dependencies", "downloadUrl", "fileLength", "hashes"}));
  CurseForgeFile f;
  KELVO_ASSIGN_OR_RETURN(f.id, rec.req_u64("id"));
  KELVO_ASSIGN_OR_RETURN(f.modId, rec.req_u64("modId"));
  KELVO_ASSIGN_OR_RETURN(f.displayName, rec.req_string("displayName"));
  KELVO_ASSIGN_OR_RETURN(f.fileName, rec.req_string("fileName"));
  // Loader names can stand among the versions, as in the sample's ["1.20.1","Forge"]. They are
  // kept together here.
  KELVO_ASSIGN_OR_RETURN(f.gameVersions, rec.string_array_or("gameVersions", {}));
  KELVO_ASSIGN_OR_RETURN(auto deps, rec.array_or("dependencies", {}));
  KELVO_ASSIGN_OR_RETURN(f.dependencies, read_each<CurseForgeDependency>(deps, read_dependency));
  KELVO_ASSIGN_OR_RETURN(f.downloadUrl, rec.opt_string("downloadUrl"));
  KELVO_ASSIGN_OR_RETURN(f.fileLength, rec.req_u64("fileLength"));
  KELVO_ASSIGN_OR_RETURN(auto hashes, rec.array_or("hashes", {}));
  KELVO_ASSIGN_OR_RETURN(f.hashes, read_each<CurseForgeHash>(hashes, read_hash));
  return f;
}

}  // namespace

// Both members are required: a search without hits must still bring an empty data array and a
// totalCount. One unreadable project fails the whole page.
Result<CurseForgeSearch> read_curseforge_search(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"data", "pagination"}));
  CurseForgeSearch s;
  KELVO_ASSIGN_OR_RETURN(auto data, rec.req_array("data"));
  KELVO_ASSIGN_OR_RETURN(s.data, read_each<CurseForgeProject>(data, read_project));
  KELVO_ASSIGN_OR_RETURN(auto pagination, rec.req("pagination"));
  KELVO_ASSIGN_OR_RETURN(s.pagination, read_pagination(pagination));
  return s;
}

Result<CurseForgeProject> read_curseforge_project_response(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"data"}));
  KELVO_ASSIGN_OR_RETURN(auto data, rec.req("data"));
  return read_project(data);
}

// Here data is the text itself, not a record. get_content_project_detail passes it on as the
// project's body.
Result<std::string> read_curseforge_description_response(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"data"}));
  return rec.req_string("data");
}

// Has the shape of the search answer with files in place of projects, so one unreadable file
// likewise refuses the page.
Result<CurseForgeFiles> read_curseforge_files(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"data", "pagination"}));
  CurseForgeFiles f;
  KELVO_ASSIGN_OR_RETURN(auto data, rec.req_array("data"));
  KELVO_ASSIGN_OR_RETURN(f.data, read_each<CurseForgeFile>(data, read_file));
  KELVO_ASSIGN_OR_RETURN(auto pagination, rec.req("pagination"));
  KELVO_ASSIGN_OR_RETURN(f.pagination, read_pagination(pagination));
  return f;
}

Result<CurseForgeFile> read_curseforge_file_response(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_of({"data"}));
  KELVO_ASSIGN_OR_RETURN(auto data, rec.req("data"));
  return read_file(data);
}

}  // namespace kelvo::content

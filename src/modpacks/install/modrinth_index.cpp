/*
 * Reads the text of a Modrinth pack index into a ModrinthIndex and answers the questions an
 * installer asks of it: which loader, which loader version, and which project and version a
 * download address belongs to. Parsing stops at the first missing or mistyped member, so an index
 * that is returned has all its required members. The loader functions work on the dependency pairs
 * of a parsed index, while the address parser stands alone.
 */
#include "modpacks/install/modrinth_index.hpp"

#include <array>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kelvo::modpacks {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every value has to be text: one number among the hashes or dependencies fails the whole index.
Result<Pairs> read_text_map(const json::Record& record, std::string_view key) {
  KELVO_ASSIGN_OR_RETURN(const json::Members members, record.req_map(key));
  Pairs out;
  for (const auto& [name, value] : members) {
    KELVO_ASSIGN_OR_RETURN(std::string text, value.as_string());
    // as_map keeps the last of a repeated name in the first one's place.
    out.emplace_back(name, std::move(text));
  }
  return out;
}

Result<ModrinthIndexFile> read_file(const json::Record& record) {
  ModrinthIndexFile file;
  KELVO_ASSIGN_OR_RETURN(file.path, record.req_string("path"));
  KELVO_ASSIGN_OR_RETURN(const Pairs hashes, read_text_map(record, "hashes"));
  for (const auto& [name, value] : hashes) file.hashes.insert_or_assign(name, value);
  // A file without "env" is valid and leaves file.env unset. Once "env" is there, its "client"
  // text is required, and other members such as "server" are not read.
  KELVO_ASSIGN_OR_RETURN(const std::optional<json::Record> env, record.opt_record("env"));
  if (env) {
    ModrinthEnvironment e;
    KELVO_ASSIGN_OR_RETURN(e.client, env->req_string("client"));
    file.env = std::move(e);
  }
  KELVO_ASSIGN_OR_RETURN(file.downloads, record.req_string_array("downloads"));
  KELVO_ASSIGN_OR_RETURN(file.fileSize, record.req_u64("fileSize"));
  return file;
}

// The order is the priority when a pack names several loaders: with both "quilt-loader" and
// "fabric-loader" the answer is Fabric, whatever their order in the index. Name and version
// lookups both walk this table, so they describe the same loader.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLoaderKeys = {{
    {"neoforge", "NeoForge"}, {"forge", "Forge"}, {"fabric-loader", "Fabric"}, {"quilt-loader", "Quilt"}}};

// The pointer refers into the caller's vector and is valid only while that vector is unchanged;
// the callers here copy the text out at once. Keys match whole, so "forge" does not find
// "neoforge".
const std::pair<std::string, std::string>* find_key(const Pairs& pairs, std::string_view key) {
  for (const auto& p : pairs)
    if (p.first == key) return &p;
  return nullptr;
}

}  // namespace

std::optional<std::string> ModrinthIndexFile::hash(std::string_view algorithm) const {
  auto it = hashes.find(std::string(algorithm));
  if (it == hashes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ModrinthIndex::dependency(std::string_view key) const {
  const auto* p = find_key(dependencies, key);
  if (p == nullptr) return std::nullopt;
  return p->second;
}

Result<ModrinthIndex> read_modrinth_index(std::string_view text) {
  KELVO_ASSIGN_OR_RETURN(const json::Document doc, json::parse(text));
  KELVO_ASSIGN_OR_RETURN(const json::Record record, doc.root().as_record());
  ModrinthIndex index;
  KELVO_ASSIGN_OR_RETURN(index.name, record.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(index.versionId, record.req_string("versionId"));
  KELVO_ASSIGN_OR_RETURN(index.dependencies, read_text_map(record, "dependencies"));
  KELVO_ASSIGN_OR_RETURN(const std::vector<json::Value> files, record.req_array("files"));
  KELVO_ASSIGN_OR_RETURN(index.files, json::read_each<ModrinthIndexFile>(files, json::record_of<ModrinthIndexFile>(read_file)));
  return index;
}

// "Vanilla" is returned exactly when modrinth_loader_version returns nothing, since both test the
// same keys.
std::string detect_modrinth_loader(const Pairs& dependencies) {
  for (const auto& [key, name] : kLoaderKeys)
    if (find_key(dependencies, key) != nullptr) return std::string(name);
  return "Vanilla";
}

std::optional<std::string> modrinth_loader_version(const Pairs& dependencies) {
  for (const auto& [key, name] : kLoaderKeys)
    if (const auto* p = find_key(dependencies, key)) return p->second;
  return std::nullopt;
}

// The path "/data/AANobbMI/versions/abc123/a.jar" splits into five segments and gives project
// "AANobbMI" and version "abc123". An address that does not parse, or lacks either marker, gives
// nothing.
std::optional<ModrinthFileIds> parse_modrinth_cdn_url(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed.has_value()) return std::nullopt;
  std::string_view path = parsed->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto segments = text::split(path, "/");
  std::optional<std::string> project, version;
  // Comparing i + 1 with the size keeps segments[i + 1] in range, so a closing "versions" with
  // nothing after it is ignored. The first match of each marker wins, and a later folder named
  // "data" cannot replace the project.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!project && segments[i] == "data") project = std::string(segments[i + 1]);
    if (!version && segments[i] == "versions") version = std::string(segments[i + 1]);
  }
  if (!project || !version) return std::nullopt;
  return ModrinthFileIds{*project, *version};
}

}  // namespace kelvo::modpacks

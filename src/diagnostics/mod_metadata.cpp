#include "diagnostics/mod_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <exception>

#include <toml++/toml.h>

#include "core/json.hpp"
#include "diagnostics/text_util.hpp"
#include "instances/file_names.hpp"

namespace kelvo::diagnostics {

namespace {

constexpr const char* kNotZip = "This JAR is not a readable ZIP archive.";
constexpr const char* kLimit = "Metadata exceeds the safe scan limit.";
constexpr std::size_t kMaxRelationMembers = 200;
constexpr std::size_t kMaxListElements = 100;

std::string cut(std::string_view s) { return text::cut_scalars(s, kMaxMetadataText); }

// ---- Fabric -------------------------------------------------------------------
//
// {
//   "schemaVersion": 1, "id": "sodium", "version": "0.5.13+mc1.20.1",
//   "environment": "client",
//   "depends": { "fabricloader": ">=0.12.0", "minecraft": ["1.20", "1.20.1"] },
//   "breaks": { "optifabric": "*" },
//   "provides": ["indium"],
//   "jars": [ { "file": "META-INF/jars/fabric-api-base-0.4.31.jar" } ]
// }

// A text gives one element; an array its first 100 elements that are text;
// anything else nothing.
std::vector<std::string> version_list(const json::Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    out.push_back(cut(value->get_ref<const std::string&>()));
  } else if (value->is_array()) {
    std::size_t seen = 0;
    for (const auto& element : *value) {
      if (seen++ >= kMaxListElements) break;
      if (element.is_string()) out.push_back(cut(element.get_ref<const std::string&>()));
    }
  }
  return out;
}

const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

Result<bool> read_fabric(const ZipArchive& archive, std::string_view file_name, unsigned depth,
                         std::uint64_t& budget, std::vector<ModMetadata>& records,
                         std::vector<std::string>& nested_names) {
  KELVO_ASSIGN_OR_RETURN(auto bytes, read_capped_entry(archive, "fabric.mod.json", kMetadataEntryCap, budget));
  if (!bytes) return false;
  auto doc = json::parse(*bytes);
  if (!doc.has_value()) return fail("fabric.mod.json is invalid.");
  const json::Json& root = doc->json();

  const json::Json* id = member(root, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return fail("The Fabric mod ID is missing.");
  }

  ModMetadata record;
  record.fileName = std::string(file_name);
  record.modId = cut(id->get_ref<const std::string&>());
  record.loader = "fabric";
  record.nested = depth > 0;

  static constexpr std::pair<std::string_view, bool> kRelations[] = {
      {"depends", false}, {"breaks", true}, {"conflicts", true}};
  for (const auto& [key, incompatible] : kRelations) {
    const json::Json* relation = member(root, key);
    if (relation == nullptr || !relation->is_object()) continue;
    std::vector<std::pair<std::string, const json::Json*>> members;
    for (auto it = relation->begin(); it != relation->end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (members.size() > kMaxRelationMembers) members.resize(kMaxRelationMembers);
    for (const auto& [dep_id, value] : members) {
      record.dependencies.push_back(ModDependency{cut(dep_id), version_list(value), incompatible});
    }
  }

  if (const json::Json* version = member(root, "version"); version != nullptr && version->is_string()) {
    record.version = cut(version->get_ref<const std::string&>());
  }
  record.provides = version_list(member(root, "provides"));
  if (const json::Json* env = member(root, "environment"); env != nullptr && env->is_string()) {
    record.serverOnly = cut(env->get_ref<const std::string&>()) == "server";
  }
  records.push_back(std::move(record));

  if (const json::Json* jars = member(root, "jars"); jars != nullptr && jars->is_array()) {
    for (const auto& element : *jars) {
      const json::Json* file = member(element, "file");
      if (file != nullptr && file->is_string()) nested_names.push_back(file->get_ref<const std::string&>());
    }
  }
  return true;
}

// ---- Forge / NeoForge -------------------------------------------------------------
//
// modLoader="javafml"
// loaderVersion="[47,)"
// [[mods]]
// modId="create"
// version="${file.jarVersion}"
// [[dependencies.create]]
//   modId="forge"
//   mandatory=true            # NeoForge: type="required" | "optional" | "incompatible"
//   versionRange="[47.1.3,)"
//   side="BOTH"

const toml::node* table_get(const toml::table& table, std::string_view key) { return table.get(key); }

std::optional<std::string> text_of(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (const auto* s = node->as_string()) return s->get();
  return std::nullopt;
}

bool is_false(const toml::node* node) {
  if (node == nullptr) return false;
  const auto* b = node->as_boolean();
  return b != nullptr && !b->get();
}

// Whether one dependency element is kept as a relation.
bool kept_relation(const toml::table& dep) {
  if (text_of(table_get(dep, "side")) == "SERVER") return false;
  if (is_false(table_get(dep, "mandatory"))) return false;
  const auto type = text_of(table_get(dep, "type"));
  if (type == "discouraged" || type == "optional") return false;
  return text_of(table_get(dep, "modId")).has_value();
}

// "Implementation-Version:" of the archive manifest, for `${…}` versions
// such as Create's "${file.jarVersion}".
Result<std::string> manifest_version(const ZipArchive& archive, std::uint64_t& budget) {
  KELVO_ASSIGN_OR_RETURN(auto bytes, read_capped_entry(archive, "META-INF/MANIFEST.MF", kMetadataEntryCap, budget));
  if (!bytes || !instances::is_valid_utf8(*bytes)) return std::string();
  constexpr std::string_view kKey = "Implementation-Version:";
  for (std::string_view line : text::split(*bytes, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= kKey.size() && line.starts_with(kKey)) {
      return std::string(text::trim(line.substr(kKey.size())));
    }
  }
  return std::string();
}

Result<bool> read_toml_file(const ZipArchive& archive, std::string_view entry, std::string_view loader,
                            std::string_view file_name, unsigned depth, std::uint64_t& budget,
                            std::vector<ModMetadata>& records) {
  KELVO_ASSIGN_OR_RETURN(auto bytes, read_capped_entry(archive, entry, kMetadataEntryCap, budget));
  if (!bytes) return false;
  if (!instances::is_valid_utf8(*bytes)) return fail("The TOML metadata is not UTF-8.");
  toml::table root;
  try {
    root = toml::parse(std::string_view(*bytes));
  } catch (const std::exception&) {
    return fail("The TOML mod metadata is invalid.");
  }

  const toml::array* mods = root["mods"].as_array();
  if (mods == nullptr) return false;
  const toml::table* dependencies = root["dependencies"].as_table();
  bool found = false;
  for (const toml::node& element : *mods) {
    const toml::table* mod = element.as_table();
    if (mod == nullptr) continue;
    const auto mod_id = text_of(table_get(*mod, "modId"));
    if (!mod_id) continue;

    ModMetadata record;
    record.fileName = std::string(file_name);
    record.modId = cut(*mod_id);
    record.loader = std::string(loader);
    record.nested = depth > 0;

    bool requires_neoforge = false;
    const toml::array* deps = nullptr;
    if (dependencies != nullptr) {
      if (const toml::node* list = dependencies->get(*mod_id)) deps = list->as_array();
    }
    if (deps != nullptr) {
      for (const toml::node& dep_node : *deps) {
        const toml::table* dep = dep_node.as_table();
        if (dep == nullptr || !kept_relation(*dep)) continue;
        const std::string dep_id = *text_of(table_get(*dep, "modId"));
        const auto type = text_of(table_get(*dep, "type"));
        const bool incompatible = type == "incompatible";
        if (dep_id == "neoforge" && !incompatible) requires_neoforge = true;
        const std::string range = text_of(table_get(*dep, "versionRange")).value_or("*");
        record.dependencies.push_back(ModDependency{cut(dep_id), {cut(range)}, incompatible});
      }
    }
    // NeoForge for 1.20.2–1.20.4 reads META-INF/mods.toml too; its mods say
    // so by requiring "neoforge", and Forge cannot load them.
    if (record.loader == "forge" && requires_neoforge) record.loader = "neoforge";

    std::string version = text_of(table_get(*mod, "version")).value_or("");
    if (version.find("${") != std::string::npos) {
      KELVO_ASSIGN_OR_RETURN(version, manifest_version(archive, budget));
    }
    record.version = cut(version);

    // NeoForge lets a mod stand in for other ids (`provides = ["indium"]`).
    if (record.loader == "neoforge") {
      if (const toml::node* provides = table_get(*mod, "provides")) {
        if (const toml::array* list = provides->as_array()) {
          std::size_t seen = 0;
          for (const toml::node& p : *list) {
            if (seen++ >= kMaxListElements) break;
            if (auto s = text_of(&p)) record.provides.push_back(cut(*s));
          }
        }
      }
    }
    records.push_back(std::move(record));
    found = true;
  }
  return found;
}

// ---- bundled archives -----------------------------------------------------------

// { "jars": [ { "identifier": {...}, "version": {...}, "path": "META-INF/jarjar/x.jar" } ] }
Result<void> read_jarjar_list(const ZipArchive& archive, std::uint64_t& budget,
                              std::vector<std::string>& nested_names) {
  KELVO_ASSIGN_OR_RETURN(auto bytes,
                         read_capped_entry(archive, "META-INF/jarjar/metadata.json", kMetadataEntryCap, budget));
  if (!bytes) return {};
  auto doc = json::parse(*bytes);
  if (!doc.has_value()) return {};  // a broken list is not the mod's fault
  const json::Json* jars = member(doc->json(), "jars");
  if (jars == nullptr || !jars->is_array()) return {};
  for (const auto& element : *jars) {
    const json::Json* path = member(element, "path");
    if (path != nullptr && path->is_string()) nested_names.push_back(path->get_ref<const std::string&>());
  }
  return {};
}

}  // namespace

// ---- ZipArchive -------------------------------------------------------------------

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)), bytes_(std::move(other.bytes_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (zip_ != nullptr) zip_discard(zip_);
    zip_ = std::exchange(other.zip_, nullptr);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (zip_ != nullptr) zip_discard(zip_);
}

Result<ZipArchive> ZipArchive::from_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return fail(kNotZip);
  }
  int error = 0;
  zip_t* z = zip_fdopen(fd, 0, &error);
  if (z == nullptr) {
    ::close(fd);  // zip_fdopen leaves the descriptor to us when it fails
    return fail(kNotZip);
  }
  ZipArchive archive;
  archive.zip_ = z;
  return archive;
}

Result<ZipArchive> ZipArchive::open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(kNotZip);
  return from_fd(fd);
}

Result<ZipArchive> ZipArchive::from_memory(std::string bytes) {
  if (bytes.empty()) return fail(kNotZip);
  auto owned = std::make_unique<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(owned->data(), owned->size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return fail(kNotZip);
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (z == nullptr) {
    zip_source_free(source);
    return fail(kNotZip);
  }
  ZipArchive archive;
  archive.zip_ = z;
  archive.bytes_ = std::move(owned);
  return archive;
}

// ---- reading ------------------------------------------------------------------------

Result<std::optional<std::string>> read_capped_entry(const ZipArchive& archive, std::string_view name,
                                                     std::uint64_t cap, std::uint64_t& budget) {
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(archive.handle(), key.c_str(), 0);
  if (index < 0) return std::optional<std::string>();

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.handle(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return fail("The mod archive is damaged.");
  }
  if ((st.valid & ZIP_STAT_SIZE) != 0 && (st.size > cap || st.size > budget)) return fail(kLimit);

  zip_file_t* file = zip_fopen_index(archive.handle(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    const int code = zip_error_code_zip(zip_get_error(archive.handle()));
    if (code == ZIP_ER_NOENT || code == ZIP_ER_DELETED) return std::optional<std::string>();
    return fail("The mod archive is damaged.");
  }

  // Read one byte past the cap so a central directory that understates the
  // size cannot slip a larger entry through.
  std::string out;
  const std::uint64_t want = cap + 1;
  char buffer[64 * 1024];
  bool failed = false;
  while (out.size() < want) {
    const std::uint64_t chunk = std::min<std::uint64_t>(sizeof buffer, want - out.size());
    const zip_int64_t n = zip_fread(file, buffer, chunk);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  if (failed) return fail("The mod metadata could not be read.");
  if (out.size() > cap || out.size() > budget) return fail(kLimit);
  budget -= out.size();
  return std::optional<std::string>(std::move(out));
}

Result<bool> read_mod_metadata(const ZipArchive& archive, std::string_view file_name, unsigned depth,
                               std::uint64_t& budget, std::vector<ModMetadata>& records) {
  if (depth > kMaxNestingDepth || records.size() > kMaxRecordsBeforeArchive) {
    return fail("Nested mod metadata exceeds the safe scan limit.");
  }
  std::vector<std::string> nested_names;
  bool found = false;

  KELVO_ASSIGN_OR_RETURN(bool fabric, read_fabric(archive, file_name, depth, budget, records, nested_names));
  found = found || fabric;
  KELVO_ASSIGN_OR_RETURN(bool forge,
                         read_toml_file(archive, "META-INF/mods.toml", "forge", file_name, depth, budget, records));
  found = found || forge;
  KELVO_ASSIGN_OR_RETURN(bool neoforge, read_toml_file(archive, "META-INF/neoforge.mods.toml", "neoforge",
                                                       file_name, depth, budget, records));
  found = found || neoforge;
  KELVO_TRY(read_jarjar_list(archive, budget, nested_names));

  if (!found) {
    KELVO_ASSIGN_OR_RETURN(auto quilt, read_capped_entry(archive, "quilt.mod.json", kMetadataEntryCap, budget));
    if (quilt) return fail("Quilt metadata is not fully supported by this checker yet.");
  }

  std::sort(nested_names.begin(), nested_names.end());
  nested_names.erase(std::unique(nested_names.begin(), nested_names.end()), nested_names.end());
  for (const std::string& name : nested_names) {
    KELVO_ASSIGN_OR_RETURN(auto bytes, read_capped_entry(archive, name, kNestedArchiveCap, budget));
    if (!bytes) return fail("A declared bundled dependency is missing from the archive.");
    auto inner = ZipArchive::from_memory(std::move(*bytes));
    if (!inner.has_value()) return fail("A bundled dependency archive is invalid.");
    KELVO_ASSIGN_OR_RETURN(bool ignored, read_mod_metadata(*inner, file_name, depth + 1, budget, records));
    (void)ignored;
  }
  return found;
}

}  // namespace kelvo::diagnostics

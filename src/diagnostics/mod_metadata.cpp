/*
 * Turns the metadata inside a mod JAR into ModMetadata records: Fabric JSON, Forge and NeoForge
 * TOML, and the JARs bundled within. ZipArchive adds up the entry counts an archive declares and
 * checks them before libzip opens it, then settles which copy of a repeated name counts.
 * read_mod_metadata drives the rest: it runs the format readers, gathers the names of bundled
 * archives, opens each from memory and calls itself one level deeper. Entry contents come in
 * through read_capped_entry, and one byte budget, passed by reference through the whole recursion,
 * pays for both contents and entry counts. Records are appended as they are found, so those added
 * before an error stay in the caller's vector.
 */
#include "diagnostics/mod_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <toml++/toml.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace kelvo::diagnostics {

namespace {

constexpr const char* kNotZip = "This JAR is not a readable ZIP archive.";
// Also serves as a marker: read_mod_metadata compares an inner archive's error with this text to
// tell an exceeded limit from a broken archive, so failures of that kind must use this constant.
constexpr const char* kLimit = "Metadata exceeds the safe scan limit.";
// Applies to each of the Fabric relation objects on its own, not to their sum.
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
  // An absent value and an array without text both end as an empty list, so callers cannot tell
  // them apart.
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    out.push_back(cut(value->get_ref<const std::string&>()));
  } else if (value->is_array()) {
    std::size_t seen = 0;
    for (const auto& element : *value) {
      // Elements are counted before their type is checked, so numbers or objects use up the 100
      // places too: ["1.20", 5, "1.20.1"] gives two texts but counts three.
      if (seen++ >= kMaxListElements) break;
      if (element.is_string()) out.push_back(cut(element.get_ref<const std::string&>()));
    }
  }
  return out;
}

// Gives null both for a missing key and for a value that is not an object, so callers can chain
// lookups without checking first. The pointer refers into the parsed document and is valid only
// while that lives.
const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Answers false when the archive has no fabric.mod.json and true once one record is appended.
// Unreadable JSON or a missing, non-text or empty id is an error, raised before anything is added
// to the records or nested names.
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

  // The flag goes into each dependency as its incompatible mark, so "breaks" and "conflicts" end
  // up alike.
  static constexpr std::pair<std::string_view, bool> kRelations[] = {
      {"depends", false}, {"breaks", true}, {"conflicts", true}};
  for (const auto& [key, incompatible] : kRelations) {
    const json::Json* relation = member(root, key);
    if (relation == nullptr || !relation->is_object()) continue;
    std::vector<std::pair<std::string, const json::Json*>> members;
    for (auto it = relation->begin(); it != relation->end(); ++it) members.emplace_back(it.key(), &it.value());
    // Sorting comes before the cut to 200, so the relations kept are the first in byte order of
    // their full keys, whatever order the object yields them in.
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
    // Only the exact text "server" sets the flag; "client" or "*" gives false.
    record.serverOnly = cut(env->get_ref<const std::string&>()) == "server";
  }
  records.push_back(std::move(record));

  if (const json::Json* jars = member(root, "jars"); jars != nullptr && jars->is_array()) {
    for (const auto& element : *jars) {
      const json::Json* file = member(element, "file");
      // The path is kept at full length, unlike the other texts, because it must match an archive
      // entry name exactly.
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

// Numbers, booleans and tables count as absent here; only a TOML string gives a value. The text is
// copied, so it does not depend on the table.
std::optional<std::string> text_of(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (const auto* s = node->as_string()) return s->get();
  return std::nullopt;
}

// True only for an explicit boolean false. A missing key or the text "false" is not false, so a
// dependency without `mandatory` is kept.
bool is_false(const toml::node* node) {
  if (node == nullptr) return false;
  const auto* b = node->as_boolean();
  return b != nullptr && !b->get();
}

// Whether one dependency element is kept as a relation.
bool kept_relation(const toml::table& dep) {
  // An absent side compares unequal to the text, so only an explicit "SERVER" drops the relation.
  if (text_of(table_get(dep, "side")) == "SERVER") return false;
  if (is_false(table_get(dep, "mandatory"))) return false;
  const auto type = text_of(table_get(dep, "type"));
  // A missing type passes, as do "required" and "incompatible"; the caller turns the latter into
  // the incompatible mark.
  if (type == "discouraged" || type == "optional") return false;
  return text_of(table_get(dep, "modId")).has_value();
}

// "Implementation-Version:" of the archive manifest, for `${…}` versions
// such as Create's "${file.jarVersion}".
Result<std::string> manifest_version(const ZipArchive& archive, std::uint64_t& budget) {
  // A missing or non-UTF-8 manifest gives an empty version, but an exceeded limit or a damaged
  // entry is still passed on as an error.
  KELVO_ASSIGN_OR_RETURN(auto bytes, read_capped_entry(archive, "META-INF/MANIFEST.MF", kMetadataEntryCap, budget));
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::string();
  constexpr std::string_view kKey = "Implementation-Version:";
  for (std::string_view line : text::split(*bytes, "\n")) {
    // Manifests may use CRLF line ends. The first line starting with the key wins:
    // "Implementation-Version: 0.5.1" gives "0.5.1".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= kKey.size() && line.starts_with(kKey)) {
      return std::string(text::trim(line.substr(kKey.size())));
    }
  }
  return std::string();
}

// Run once for each of the two TOML files, with the loader that file name implies. False means
// that no record was added, either because the entry is absent or because no [[mods]] element has
// a text modId.
Result<bool> read_toml_file(const ZipArchive& archive, std::string_view entry, std::string_view loader,
                            std::string_view file_name, unsigned depth, std::uint64_t& budget,
                            std::vector<ModMetadata>& records) {
  KELVO_ASSIGN_OR_RETURN(auto bytes, read_capped_entry(archive, entry, kMetadataEntryCap, budget));
  if (!bytes) return false;
  if (!text::is_valid_utf8(*bytes)) return fail("The TOML metadata is not UTF-8.");
  toml::table root;
  try {
    // toml++ reports a syntax error by throwing; the catch turns it into a Result, as the callers
    // expect.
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
      // [[dependencies.create]] parses to an array stored under "create". The lookup uses the
      // uncut mod id, because a shortened one would miss the list.
      if (const toml::node* list = dependencies->get(*mod_id)) deps = list->as_array();
    }
    if (deps != nullptr) {
      for (const toml::node& dep_node : *deps) {
        const toml::table* dep = dep_node.as_table();
        if (dep == nullptr || !kept_relation(*dep)) continue;
        const std::string dep_id = *text_of(table_get(*dep, "modId"));
        const auto type = text_of(table_get(*dep, "type"));
        const bool incompatible = type == "incompatible";
        // An incompatible relation to "neoforge" does not count, since it does not show that the
        // mod runs there; only a kept relation of another type moves the record to that loader.
        if (dep_id == "neoforge" && !incompatible) requires_neoforge = true;
        // An element without a version range accepts any version, written as "*", so each TOML
        // dependency carries exactly one range.
        const std::string range = text_of(table_get(*dep, "versionRange")).value_or("*");
        record.dependencies.push_back(ModDependency{cut(dep_id), {cut(range)}, incompatible});
      }
    }
    // NeoForge for 1.20.2–1.20.4 reads META-INF/mods.toml too; its mods say
    // so by requiring "neoforge", and Forge cannot load them.
    if (record.loader == "forge" && requires_neoforge) record.loader = "neoforge";

    std::string version = text_of(table_get(*mod, "version")).value_or("");
    // One "${" anywhere replaces the whole text, not just the placeholder:
    // "1.20-${file.jarVersion}" with manifest version 0.5.1 becomes "0.5.1", or empty if the
    // manifest names none. Each mod with a placeholder reads the manifest again and pays for it
    // again.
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
  // Only a failure to read the entry is an error here. An absent list, invalid JSON or an
  // unexpected shape adds no names.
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

// ---- central directory size ---------------------------------------------------------
//
// The ZIP reader looks for the end record ("PK\5\6") in the last 65,577
// bytes and tries every one it finds there, each with the entry count it
// declares (the ZIP64 record's count where a ZIP64 locator, "PK\6\7", sits
// right before it). The sum of those counts bounds the entries it will read.

constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kZip64EndRecordSize = 56;
// The archive comment's length is a 16-bit field, so the end record starts at most 65,535 + 22
// bytes before the end of the file; 20 more bytes cover a locator in front of it.
constexpr std::uint64_t kEndSearchSize = 65'535 + kEndRecordSize + kZip64LocatorSize;

// The lowest byte comes first: 0x34 0x12 with width 2 gives 0x1234. The cast to unsigned char
// keeps bytes above 0x7F from being sign-extended. The caller must make sure that `at + width`
// lies within the bytes, and width may be at most 8.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// `read_at(offset, length)`: those bytes of the archive, or nullopt.
template <typename ReadAt>
std::uint64_t declared_entries(std::uint64_t size, ReadAt read_at) {
  if (size < kEndRecordSize) return 0;
  // The min keeps the subtraction from wrapping: an archive of 1,000 bytes is read from 0, one of
  // 100,000 bytes from 34,423.
  const std::uint64_t tail_start = size - std::min(size, kEndSearchSize);
  const std::optional<std::string> tail = read_at(tail_start, size - tail_start);
  if (!tail) return 0;
  std::uint64_t total = 0;
  for (std::size_t at = tail->find("PK\x05\x06"); at != std::string::npos && at + kEndRecordSize <= tail->size();
       at = tail->find("PK\x05\x06", at + 1)) {
    // Offsets 8 and 10 of an end record hold the entry count on this disk and in total. They may
    // disagree, so the larger one is taken.
    std::uint64_t count = std::max(little_endian(*tail, at + 8, 2), little_endian(*tail, at + 10, 2));
    if (at >= kZip64LocatorSize && tail->compare(at - kZip64LocatorSize, 4, "PK\x06\x07") == 0) {
      // Offset 8 of the locator holds the position of the ZIP64 end record, a value taken straight
      // from the file.
      const std::uint64_t record = little_endian(*tail, at - kZip64LocatorSize + 8, 8);
      // The order matters: `record <= size` is tested first so that the unsigned `size - record`
      // cannot wrap, and then the full 56 bytes must fit.
      if (record <= size && size - record >= kZip64EndRecordSize) {
        if (const auto zip64 = read_at(record, kZip64EndRecordSize); zip64 && zip64->compare(0, 4, "PK\x06\x06") == 0) {
          count = std::max({count, little_endian(*zip64, 24, 8), little_endian(*zip64, 32, 8)});
        }
      }
    }
    // The sum stops at UINT64_MAX. Without that, a total of 5 plus a declared UINT64_MAX would
    // wrap to 4 and pass the entry limit.
    total = count > UINT64_MAX - total ? UINT64_MAX : total + count;
  }
  return total;
}

// Refuses an archive declaring more entries than one archive or the budget
// may hold, and charges the budget for the rest.
Status charge_entries(std::uint64_t entries, std::uint64_t* budget) {
  // This limit holds even without a budget, and testing it first bounds the product computed
  // below.
  if (entries > kMaxArchiveEntries) return fail(kLimit);
  if (budget == nullptr) return ok();
  const std::uint64_t cost = entries * kArchiveEntryCharge;
  // Comparing before subtracting keeps the unsigned budget from wrapping; a refused archive is not
  // charged.
  if (cost > *budget) return fail(kLimit);
  *budget -= cost;
  return ok();
}

}  // namespace

// ---- ZipArchive -------------------------------------------------------------------

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)),
      bytes_(std::move(other.bytes_)),
      last_of_repeated_(std::move(other.last_of_repeated_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    // The old handle goes before `bytes_` is replaced, because an archive opened from memory still
    // reads from that buffer. zip_discard closes without writing anything back.
    if (zip_ != nullptr) zip_discard(zip_);
    zip_ = std::exchange(other.zip_, nullptr);
    bytes_ = std::move(other.bytes_);
    last_of_repeated_ = std::move(other.last_of_repeated_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  // The destructor body runs before the members are destroyed, so the handle is gone before the
  // buffer it may read from is freed.
  if (zip_ != nullptr) zip_discard(zip_);
}

// Takes over the descriptor whatever the outcome: each failure before libzip accepts it closes it
// by hand, and afterwards the archive's handle owns it. Callers must not use or close it again.
Result<ZipArchive> ZipArchive::from_fd(int fd, std::uint64_t* budget) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return fail(kNotZip);
  }
  const std::uint64_t entries = declared_entries(
      static_cast<std::uint64_t>(st.st_size), [fd](std::uint64_t offset, std::uint64_t length) {
        std::string out(length, '\0');
        std::size_t done = 0;
        while (done < length) {
          // pread leaves the file position alone, so libzip later starts with the descriptor as it
          // was handed in.
          const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
          if (n < 0 && errno == EINTR) continue;
          // Zero bytes here mean the file is now shorter than fstat reported, which counts as a
          // failed read.
          if (n <= 0) return std::optional<std::string>();
          done += static_cast<std::size_t>(n);
        }
        return std::optional<std::string>(std::move(out));
      });
  // The charge comes before zip_fdopen, so an archive declaring too many entries is turned away
  // before libzip builds its index.
  if (auto charged = charge_entries(entries, budget); !charged.has_value()) {
    ::close(fd);
    return fail(charged.error());
  }
  int error = 0;
  zip_t* z = zip_fdopen(fd, 0, &error);
  if (z == nullptr) {
    ::close(fd);  // zip_fdopen leaves the descriptor to us when it fails
    return fail(kNotZip);
  }
  ZipArchive archive;
  archive.zip_ = z;
  // Checks the count libzip really found. `archive` already owns the handle, so returning here
  // releases it.
  if (static_cast<std::uint64_t>(zip_get_num_entries(z, 0)) > kMaxArchiveEntries) return fail(kLimit);
  archive.index_repeated_names();
  return archive;
}

Result<ZipArchive> ZipArchive::open_file(const std::string& path, std::uint64_t* budget) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the regular-file check in from_fd then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(kNotZip);
  return from_fd(fd, budget);
}

Result<ZipArchive> ZipArchive::from_memory(std::string bytes, std::uint64_t* budget) {
  if (bytes.empty()) return fail(kNotZip);
  const std::uint64_t entries =
      declared_entries(bytes.size(), [&bytes](std::uint64_t offset, std::uint64_t length) {
        return std::optional<std::string>(bytes.substr(offset, length));
      });
  KELVO_TRY(charge_entries(entries, budget));
  // libzip keeps a pointer to these bytes, so they live in a heap-held string whose address stays
  // the same when the ZipArchive is moved. A plain string member could take short contents along
  // to a new address.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; it stays ours and must outlive the handle.
  zip_source_t* source = zip_source_buffer_create(owned->data(), owned->size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return fail(kNotZip);
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (z == nullptr) {
    // A failed zip_open_from_source leaves the source with the caller; after a success the handle
    // owns it.
    zip_source_free(source);
    return fail(kNotZip);
  }
  ZipArchive archive;
  archive.zip_ = z;
  archive.bytes_ = std::move(owned);
  if (static_cast<std::uint64_t>(zip_get_num_entries(z, 0)) > kMaxArchiveEntries) return fail(kLimit);
  archive.index_repeated_names();
  return archive;
}

void ZipArchive::index_repeated_names() {
  // libzip's lookup by name answers one index per name; every other entry of
  // a repeated name shows up as an index the lookup does not give back.
  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) continue;
    const zip_int64_t found = zip_name_locate(zip_, name, 0);
    // A name that occurs once locates itself and never enters the map.
    if (found < 0 || found == i) continue;
    auto [it, inserted] = last_of_repeated_.try_emplace(name, static_cast<std::uint64_t>(found));
    // The entry with the highest index wins. For a name at 2, 5 and 7 where the lookup answers 2,
    // the stored value goes from 2 to 5 to 7; where it answers 7, it stays 7.
    it->second = std::max<std::uint64_t>(it->second, static_cast<std::uint64_t>(i));
  }
}

std::optional<std::uint64_t> ZipArchive::locate(std::string_view name) const {
  // The map must be asked first, since libzip may answer an earlier copy of a repeated name.
  if (auto it = last_of_repeated_.find(name); it != last_of_repeated_.end()) return it->second;
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(zip_, key.c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

// ---- reading ------------------------------------------------------------------------

Result<std::optional<std::string>> read_capped_entry(const ZipArchive& archive, std::string_view name,
                                                     std::uint64_t cap, std::uint64_t& budget) {
  // An absent entry gives an empty optional and costs nothing, which lets callers probe for
  // optional files; errors are left for damage and exceeded limits.
  const std::optional<std::uint64_t> located = archive.locate(name);
  if (!located) return std::optional<std::string>();
  const zip_uint64_t index = *located;

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.handle(), index, 0, &st) != 0) {
    return fail("The mod archive is damaged.");
  }
  // Refuses by declared size before anything is decompressed. The size means something only when
  // its valid bit is set, and the real length is checked again after reading.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && (st.size > cap || st.size > budget)) return fail(kLimit);

  zip_file_t* file = zip_fopen_index(archive.handle(), index, 0);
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
  // The actual length is what counts and what gets charged. Both limits are tested before the
  // subtraction, so the budget cannot wrap.
  if (out.size() > cap || out.size() > budget) return fail(kLimit);
  budget -= out.size();
  return std::optional<std::string>(std::move(out));
}

// The caller starts at depth 0. Records from bundled archives carry the outer file name and are
// marked as nested. The answer tells only whether this archive itself held metadata, not whether a
// bundled one did.
Result<bool> read_mod_metadata(const ZipArchive& archive, std::string_view file_name, unsigned depth,
                               std::uint64_t& budget, std::vector<ModMetadata>& records) {
  // The record count is checked once on entering each archive, so a single archive can still push
  // the vector past that number.
  if (depth > kMaxNestingDepth || records.size() > kMaxRecordsBeforeArchive) {
    return fail("Nested mod metadata exceeds the safe scan limit.");
  }
  std::vector<std::string> nested_names;
  bool found = false;

  // No reader stops the others, so a JAR with metadata for several loaders gives records for each
  // of them.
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
    // Looked for only when no other format gave a record: a JAR with both fabric.mod.json and
    // quilt.mod.json is handled as Fabric.
    KELVO_ASSIGN_OR_RETURN(auto quilt, read_capped_entry(archive, "quilt.mod.json", kMetadataEntryCap, budget));
    if (quilt) return fail("Quilt metadata is not fully supported by this checker yet.");
  }

  // Fabric's "jars" and the JarJar list may name the same archive. Sorting and removing duplicates
  // means it is read and charged once, and the fixed order makes the budget run out at the same
  // place on each scan.
  std::sort(nested_names.begin(), nested_names.end());
  nested_names.erase(std::unique(nested_names.begin(), nested_names.end()), nested_names.end());
  for (const std::string& name : nested_names) {
    KELVO_ASSIGN_OR_RETURN(auto bytes, read_capped_entry(archive, name, kNestedArchiveCap, budget));
    // A listed archive that is absent fails the whole read, unlike a broken JarJar list, which is
    // ignored.
    if (!bytes) return fail("A declared bundled dependency is missing from the archive.");
    // A bundled archive is paid for twice over: its bytes were charged by the read above, and its
    // declared entries are charged here.
    auto inner = ZipArchive::from_memory(std::move(*bytes), &budget);
    if (!inner.has_value()) {
      if (inner.error().message == kLimit) return fail(kLimit);
      return fail("A bundled dependency archive is invalid.");
    }
    // A bundled JAR without mod metadata is no error, so the answer is dropped, while real errors
    // still end the scan. `inner` lives until the end of this turn, so at most one bundled archive
    // per level is held in memory.
    KELVO_ASSIGN_OR_RETURN(bool ignored, read_mod_metadata(*inner, file_name, depth + 1, budget, records));
    (void)ignored;
  }
  return found;
}

}  // namespace kelvo::diagnostics

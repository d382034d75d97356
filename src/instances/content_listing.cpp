/*
 * Builds the content list of an instance from what is on disk, with the metadata only adding
 * details. list_content_of walks the sections in their fixed order, keeps the entries that fit
 * each one, looks each up in an index of the metadata, and sorts within the section by lower-cased
 * name. Files without an item are still listed, under a name made from the file name, while items
 * without a file do not appear. A read error that is caught fails the whole listing.
 */
#include "instances/content_listing.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.hpp"
#include "instances/content_metadata.hpp"
#include "instances/content_sections.hpp"
#include "instances/file_names.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// The metadata items by content key (section, file name without its
// disabled suffixes), built once per listing; the first item of a key wins,
// as a scan from the front would find it.
class ItemIndex {
 public:
  // Stores pointers into the document, which must therefore outlive the index and keep its items
  // unchanged.
  explicit ItemIndex(const ContentMetadataDocument& document) {
    by_key_.reserve(document.items.size());
    for (const auto& item : document.items)
      by_key_.try_emplace(key(item.section, item.fileName), &item);
  }
  const InstalledContentMetadata* find(std::string_view section, std::string_view file_name) const {
    auto it = by_key_.find(key(section, file_name));
    return it == by_key_.end() ? nullptr : it->second;
  }

 private:
  // The zero character keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
  // share a key. Since the suffixes are dropped, "a.jar" and "a.jar.disabled" find the same item.
  static std::string key(std::string_view section, std::string_view file_name) {
    std::string k(section);
    k += '\0';
    k += strip_all_disabled_suffixes(file_name);
    return k;
  }
  std::unordered_map<std::string, const InstalledContentMetadata*> by_key_;
};

}  // namespace

json::Json to_json(const InstanceContentEntry& e) {
  json::Json j = json::Json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["name"] = e.name;
  j["fileName"] = e.fileName;
  j["version"] = e.version;
  j["source"] = e.source;
  j["projectId"] = json::text_or_null(e.projectId);
  j["releaseId"] = json::text_or_null(e.releaseId);
  j["iconUrl"] = json::text_or_null(e.iconUrl);
  j["enabled"] = e.enabled;
  j["size"] = e.size;
  return j;
}

// 2560 bytes are 2.5 KiB and give "2 KB", while 3584 are 3.5 and give "4 KB". The unit is chosen
// before rounding, so 1048575 bytes read "1024 KB".
std::string format_content_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  // nearbyint rounds ties to even in the default rounding mode; both
  // divisions are by powers of two and exact.
  if (bytes < kMiB)
    return fmt::format("{} KB", static_cast<std::uint64_t>(
                                    std::nearbyint(static_cast<double>(bytes) / kKiB)));
  // Counting in whole tenths lets integer arithmetic place the decimal point: 1572864 bytes give
  // 15 tenths, printed as "1.5 MB".
  auto tenths = static_cast<std::uint64_t>(
      std::nearbyint(static_cast<double>(bytes) * 10.0 / static_cast<double>(kMiB)));
  return fmt::format("{}.{} MB", tenths / 10, tenths % 10);
}

// Takes one disabled suffix off before the extension, so "my-cool_mod.jar.disabled" reads "my cool
// mod".
std::string display_name_from_file_name(std::string_view file_name) {
  std::string name(file_stem(strip_one_disabled_suffix(file_name)));
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

Result<std::vector<InstanceContentEntry>> list_content_of(const stdfs::path& instance_dir) {
  KELVO_TRY(ensure_instance_content_folders(instance_dir));
  auto metadata = load_content_metadata(instance_dir);
  // `metadata` stays alive and unchanged to the end of this function, as the index points into it.
  const ItemIndex items(metadata);
  std::vector<InstanceContentEntry> answer;

  for (const auto& section : kContentSections) {
    const bool worlds = section.id == "worlds";
    auto folder = instance_dir / section.folder;
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return fail("The instance content folder could not be created.");
    stdfs::directory_iterator it(folder, ec);
    if (ec) return fail("The instance content folder could not be read.");

    struct Listed {
      InstanceContentEntry entry;
      std::string sort_key;
    };
    std::vector<Listed> listed;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("An instance content entry could not be read.");
      // Does not follow links, so a link is neither a folder nor a regular file here and is left
      // out of every section.
      auto status = it->symlink_status(ec);
      if (ec) return fail("An instance content entry could not be read.");
      bool is_folder = stdfs::is_directory(status);
      if (worlds ? !is_folder : !stdfs::is_regular_file(status)) continue;

      std::string file_name = text::lossy_utf8(it->path().filename().native());
      // Worlds are folders and have no extension to check; in the other sections a file of a
      // foreign type is skipped without an error.
      if (!worlds && !file_matches_content_section(section.id, file_name)) continue;

      const auto* item = items.find(section.id, file_name);
      // Keeps the launcher's own client mod out of the list, whether or not the file carries a
      // disabled suffix.
      if (item != nullptr && item->hidden) continue;

      InstanceContentEntry e;
      e.id = fmt::format("{}:{}", section.id, file_name);
      e.kind = std::string(section.id);
      e.fileName = file_name;
      e.enabled = !has_disabled_suffix(file_name);
      if (item != nullptr) {
        e.name = item->name;
        e.version = item->version;
        e.source = item->source;
        e.projectId = item->projectId;
        e.releaseId = item->releaseId;
        e.iconUrl = item->iconUrl;
      } else {
        e.name = display_name_from_file_name(file_name);
        e.version = worlds ? "Local world" : "Installed file";
        e.source = "Local";
      }
      if (is_folder) {
        e.size = "Folder";
      } else {
        auto bytes = it->file_size(ec);
        if (ec) return fail("An instance content entry could not be read.");
        e.size = format_content_size(bytes);
      }
      // The key is made before the entry is moved into the list, because its name is gone
      // afterwards.
      std::string key = text::unicode_lower(e.name);
      listed.push_back({std::move(e), std::move(key)});
    }
    // Entries with equal keys, such as "Foo" and "foo", stay in the order the directory gave them.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.sort_key < b.sort_key; });
    for (auto& l : listed) answer.push_back(std::move(l.entry));
  }
  return answer;
}

Result<std::vector<InstanceContentEntry>> list_instance_content(const AppHandle& app,
                                                                std::string_view instance_id) {
  KELVO_ASSIGN_OR_RETURN(auto dir, resolve_checked_instance_dir(app, instance_id, true));
  return list_content_of(dir);
}

}  // namespace kelvo::instances

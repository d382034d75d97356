/*
 * Filters a game's package records as they stream in and reduces them to the most downloaded
 * offers. The download makes one ItemCollector for each chunk, which converts records as they are
 * read; a finished collector goes to ItemConsumer, which cuts it to the limit and appends the
 * rest. list_thunderstore_catalog makes the final cut once the download has returned. Equal
 * download counts keep their arrival order, so ties across chunks depend on which chunk finished
 * first.
 */
#include "thunderstore/catalog_listing.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"

namespace kelvo::thunderstore {

namespace {

bool contains_modpack(std::string_view category) {
  return text::ascii_lower(category).find("modpack") != std::string::npos;
}

// Compares against max - b because a + b itself could wrap: with b = 10, a = max - 10 still adds
// up to exactly max, and anything larger gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One chunk's offered items, already cut to the most downloaded: an item
// that is not among its own chunk's first 300 cannot be among the whole
// listing's first 300, because chunks keep their order when they are joined.
class ItemCollector final : public ChunkCollector {
 public:
  // The package's views end with this call, so what is kept must be the item's own copies of the
  // strings.
  void add(const IndexPackageView& package) override {
    if (auto item = to_thunderstore_catalog_item(package)) items.push_back(std::move(*item));
  }
  std::vector<ThunderstoreCatalogItem> items;
};

class ItemConsumer final : public CatalogConsumer {
 public:
  std::unique_ptr<ChunkCollector> start_chunk() override { return std::make_unique<ItemCollector>(); }
  // The cast holds only because start_chunk makes nothing but ItemCollector. `items` needs no
  // lock, since finished chunks are handed over one at a time.
  void take_chunk(std::unique_ptr<ChunkCollector> chunk) override {
    auto& got = static_cast<ItemCollector&>(*chunk).items;
    keep_most_downloaded(got);
    std::move(got.begin(), got.end(), std::back_inserter(items));
  }
  std::vector<ThunderstoreCatalogItem> items;
};

}  // namespace

json::Json to_json(const ThunderstoreCatalogItem& item) {
  json::Json out = json::Json::object();
  out["namespace"] = item.namespace_;
  out["name"] = item.name;
  out["fullName"] = item.fullName;
  out["version"] = item.version;
  out["description"] = item.description;
  out["iconUrl"] = item.iconUrl;
  out["packageUrl"] = item.packageUrl;
  out["websiteUrl"] = item.websiteUrl;
  out["downloadUrl"] = item.downloadUrl;
  out["downloads"] = item.downloads;
  out["updatedAt"] = item.updatedAt;
  out["dependencies"] = item.dependencies;
  out["categories"] = item.categories;
  return out;
}

std::optional<ThunderstoreCatalogItem> to_thunderstore_catalog_item(const IndexPackageView& package) {
  if (package.is_deprecated || package.has_nsfw_content) return std::nullopt;
  if (text::ascii_iequals(package.name, "r2modman")) return std::nullopt;
  if (std::any_of(package.categories.begin(), package.categories.end(), contains_modpack)) return std::nullopt;
  const IndexVersionView* chosen = nullptr;
  std::uint64_t downloads = 0;
  for (const auto& v : package.versions) {
    if (!v.is_active) continue;
    // The first active version in record order supplies the shown fields, while the sum covers
    // every active one: an inactive version with 5 downloads followed by active ones with 7 and 9
    // shows the second version with 16.
    if (chosen == nullptr) chosen = &v;
    downloads = saturating_add(downloads, v.downloads);
  }
  if (chosen == nullptr) return std::nullopt;

  ThunderstoreCatalogItem item;
  item.namespace_ = package.owner;
  item.name = package.name;
  item.fullName = package.full_name;
  item.version = chosen->version_number;
  item.description = chosen->description;
  item.iconUrl = chosen->icon;
  item.packageUrl = package.package_url;
  item.websiteUrl = chosen->website_url;
  item.downloadUrl = chosen->download_url;
  item.downloads = downloads;
  item.updatedAt = package.date_updated.empty() ? chosen->date_created : package.date_updated;
  // The iterator form builds each owned string from its view; string_view does not convert to
  // string implicitly.
  item.dependencies.assign(chosen->dependencies.begin(), chosen->dependencies.end());
  item.categories.assign(package.categories.begin(), package.categories.end());
  return item;
}

void keep_most_downloaded(std::vector<ThunderstoreCatalogItem>& items, std::size_t limit) {
  std::stable_sort(items.begin(), items.end(), [](const ThunderstoreCatalogItem& a, const ThunderstoreCatalogItem& b) {
    return a.downloads > b.downloads;
  });
  // The size test keeps begin() + limit inside the vector: 450 items with a limit of 300 lose the
  // last 150, while a shorter list is left as it is.
  if (items.size() > limit) items.erase(items.begin() + static_cast<std::ptrdiff_t>(limit), items.end());
}

Result<std::vector<ThunderstoreCatalogItem>> list_thunderstore_catalog(const ThunderstoreGame& game,
                                                                       const CatalogOptions& options) {
  ItemConsumer consumer;
  KELVO_TRY(fetch_thunderstore_catalog(game, consumer, options));
  // Chunks were sorted and cut one by one, then joined end to end: two full ones leave 600 items
  // here, ordered only within each chunk.
  keep_most_downloaded(consumer.items);
  // A member of a local is not moved on return by itself; without the move the whole list would be
  // copied.
  return std::move(consumer.items);
}

}  // namespace kelvo::thunderstore

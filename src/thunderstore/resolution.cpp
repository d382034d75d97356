#include "thunderstore/resolution.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace kelvo::thunderstore {

namespace {

std::string version_id_of(std::string_view full_name, std::string_view version_number) {
  std::string id;
  id.reserve(full_name.size() + 1 + version_number.size());
  id.append(full_name);
  id.push_back('-');
  id.append(version_number);
  return id;
}

// A version of the listing, by position (the listing outlives the tables).
struct Entry {
  const ListedPackage* package = nullptr;
  const ListedVersion* version = nullptr;
};

class Resolver {
 public:
  explicit Resolver(const std::vector<ListedPackage>& listing) {
    std::size_t versions = 0;
    for (const auto& p : listing) versions += p.versions.size();
    by_version_.reserve(versions);
    latest_.reserve(listing.size());
    for (const auto& p : listing) {
      for (const auto& v : p.versions) {
        by_version_.insert_or_assign(version_id_of(p.full_name, v.version_number), Entry{&p, &v});
        if (v.is_active) latest_.try_emplace(p.full_name, Entry{&p, &v});
      }
    }
  }

  const Entry* latest(const std::string& full_name) const {
    auto it = latest_.find(full_name);
    return it == latest_.end() ? nullptr : &it->second;
  }
  const Entry* exact(const std::string& version_id) const {
    auto it = by_version_.find(version_id);
    return it == by_version_.end() ? nullptr : &it->second;
  }
  bool resolved(const std::string& full_name) const { return placed_.contains(full_name); }

  Status resolve(const Entry& entry) {
    const std::string& full_name = entry.package->full_name;
    const std::string& number = entry.version->version_number;
    if (auto it = placed_.find(full_name); it != placed_.end()) {
      if (it->second == number) return ok();
      return conflict(full_name, it->second, number);
    }
    // Another version of this package is still having its dependencies
    // resolved further up the chain: placing both would install whichever
    // comes last over the other, so it is the same conflict.
    if (auto it = in_progress_names_.find(full_name); it != in_progress_names_.end() && it->second != number)
      return conflict(full_name, it->second, number);
    std::string id = version_id_of(full_name, number);
    if (in_progress_.contains(id)) return fail(fmt::format("A dependency cycle includes {}.", id));
    // Every package on the chain is placed once its dependencies are, so a
    // chain this long ends past the limit anyway; stopping here bounds the
    // recursion a crafted listing could make.
    if (in_progress_.size() + result_.size() >= kMaxResolvedPackages)
      return fail("This modpack resolves to too many packages.");
    in_progress_.insert(id);
    in_progress_names_.emplace(full_name, number);

    for (const auto& dependency : entry.version->dependencies) {
      const Entry* found = exact(dependency);
      if (found == nullptr) return fail(fmt::format("Thunderstore dependency {} is unavailable.", dependency));
      KELVO_TRY(resolve(*found));
    }

    in_progress_.erase(id);
    in_progress_names_.erase(full_name);
    placed_.emplace(full_name, number);
    result_.push_back(ResolvedPackage{entry.package->owner, entry.package->name, full_name, *entry.version});
    if (result_.size() > kMaxResolvedPackages) return fail("This modpack resolves to too many packages.");
    return ok();
  }

  std::vector<ResolvedPackage> take() { return std::move(result_); }

 private:
  static std::unexpected<Error> conflict(const std::string& full_name, const std::string& first,
                                         const std::string& now) {
    return fail(fmt::format("Conflicting versions of {} are required ({} and {}).", full_name, first, now));
  }

  std::unordered_map<std::string, Entry> by_version_;
  std::unordered_map<std::string, Entry> latest_;
  std::unordered_map<std::string, std::string> placed_;
  std::unordered_set<std::string> in_progress_;
  std::unordered_map<std::string, std::string> in_progress_names_;
  std::vector<ResolvedPackage> result_;
};

class ListedCollector final : public ChunkCollector {
 public:
  void add(const IndexPackageView& package) override { packages.push_back(to_listed(package)); }
  std::vector<ListedPackage> packages;
};

class ListedConsumer final : public CatalogConsumer {
 public:
  std::unique_ptr<ChunkCollector> start_chunk() override { return std::make_unique<ListedCollector>(); }
  void take_chunk(std::unique_ptr<ChunkCollector> chunk) override {
    auto& got = static_cast<ListedCollector&>(*chunk).packages;
    if (packages.empty()) {
      packages = std::move(got);
      return;
    }
    packages.reserve(packages.size() + got.size());
    std::move(got.begin(), got.end(), std::back_inserter(packages));
  }
  std::vector<ListedPackage> packages;
};

}  // namespace

std::string ResolvedPackage::version_id() const { return version_id_of(full_name, version.version_number); }

ListedPackage to_listed(const IndexPackageView& view) {
  ListedPackage p;
  p.owner = view.owner;
  p.name = view.name;
  p.full_name = view.full_name;
  p.versions.reserve(view.versions.size());
  for (const auto& v : view.versions) {
    ListedVersion o;
    o.version_number = v.version_number;
    o.dependencies.assign(v.dependencies.begin(), v.dependencies.end());
    o.download_url = v.download_url;
    o.is_active = v.is_active;
    p.versions.push_back(std::move(o));
  }
  return p;
}

ListedPackage to_listed(const ThunderstoreIndexPackage& package) {
  ListedPackage p;
  p.owner = package.owner;
  p.name = package.name;
  p.full_name = package.full_name;
  for (const auto& v : package.versions)
    p.versions.push_back(ListedVersion{v.version_number, v.dependencies, v.download_url, v.is_active});
  return p;
}

Result<std::vector<ResolvedPackage>> resolve_thunderstore_packages(const std::vector<ListedPackage>& listing,
                                                                   const std::vector<std::string>& requested,
                                                                   const ThunderstoreGame& game) {
  Resolver resolver(listing);
  for (const auto& id : requested) {
    const Entry* entry = resolver.latest(id);
    if (entry == nullptr) entry = resolver.exact(id);
    if (entry == nullptr) return fail(fmt::format("Thunderstore package {} is unavailable.", id));
    KELVO_TRY(resolver.resolve(*entry));
  }
  const std::string loader(game.loader_package);
  if (!requested.empty() && !resolver.resolved(loader)) {
    const Entry* entry = resolver.latest(loader);
    if (entry == nullptr) return fail("Thunderstore's BepInEx runtime is unavailable.");
    KELVO_TRY(resolver.resolve(*entry));
  }
  return resolver.take();
}

Result<std::vector<ListedPackage>> fetch_resolvable_listing(const ThunderstoreGame& game,
                                                            const CatalogOptions& options) {
  ListedConsumer consumer;
  KELVO_TRY(fetch_thunderstore_catalog(game, consumer, options));
  return std::move(consumer.packages);
}

}  // namespace kelvo::thunderstore

/*
 * Turns the picked ids into an install order by a depth-first walk over the listing. The Resolver
 * indexes the listing by full name, finds an entry by name or by version id, and appends a package
 * once its dependencies are placed. One Resolver serves all picks and then the loader, so versions
 * placed for one pick are checked against the next; after a failure it is dropped with its
 * half-finished state. The listing itself is collected chunk by chunk into ListedPackage objects,
 * which own their texts.
 */
#include "thunderstore/resolution.hpp"

#include <limits>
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

// A version of the listing, by position (the listing outlives the resolver).
struct Entry {
  std::uint32_t package = 0;
  std::uint32_t version = 0;
  // Listing order, package before version: {2, 9} comes before {3, 0}. exact() relies on it to let
  // the entry listed last win.
  bool operator<(const Entry& o) const { return package != o.package ? package < o.package : version < o.version; }
};

// Lookups by full name only: one table entry per package name, its texts
// borrowed from the listing. A version id ("Owner-Name-1.0.0") is looked up
// by trying each hyphen as the split between full name and version number;
// where several packages or splits give the same id, the one listed last
// wins, as if every version had been put in a table by its id in order.
class Resolver {
 public:
  explicit Resolver(const std::vector<ListedPackage>& listing) : listing_(listing) {
    by_name_.reserve(listing.size());
    // Packages that share a name form a chain in listing order: for positions 2, 5 and 9, by_name_
    // holds 2, and this table leads from 2 to 5, from 5 to 9, and from 9 to kNone.
    next_same_name_.assign(listing.size(), kNone);
    std::unordered_map<std::string_view, std::uint32_t> last;
    last.reserve(listing.size());
    for (std::uint32_t i = 0; i < listing.size(); ++i) {
      // The key borrows the package's own buffer, so the listing must not change while the
      // resolver is in use.
      const auto name = listing[i].full_name();
      auto [it, fresh] = by_name_.try_emplace(name, i);
      if (!fresh) next_same_name_[last[name]] = i;
      last[name] = i;
    }
  }

  // The first active version of the first package of that name that has one.
  std::optional<Entry> latest(std::string_view full_name) const {
    auto it = by_name_.find(full_name);
    if (it == by_name_.end()) return std::nullopt;
    for (std::uint32_t p = it->second; p != kNone; p = next_same_name_[p]) {
      const auto& package = listing_[p];
      for (std::uint32_t v = 0; v < package.version_count(); ++v)
        if (package.is_active(v)) return Entry{p, v};
    }
    // Also the answer for a known name whose versions are all inactive.
    return std::nullopt;
  }

  std::optional<Entry> exact(std::string_view version_id) const {
    std::optional<Entry> found;
    // "A-B-1.0.0" is tried as "A" with "B-1.0.0", then as "A-B" with "1.0.0". The search goes on
    // after a match because a later split may give an entry listed later. Inactive versions are
    // found too: only latest() looks at that flag.
    for (std::size_t dash = version_id.find('-'); dash != std::string_view::npos;
         dash = version_id.find('-', dash + 1)) {
      auto it = by_name_.find(version_id.substr(0, dash));
      if (it == by_name_.end()) continue;
      const auto number = version_id.substr(dash + 1);
      for (std::uint32_t p = it->second; p != kNone; p = next_same_name_[p]) {
        const auto& package = listing_[p];
        for (std::uint32_t v = 0; v < package.version_count(); ++v)
          if (package.version_number(v) == number && (!found || *found < Entry{p, v})) found = Entry{p, v};
      }
    }
    return found;
  }

  bool resolved(std::string_view full_name) const { return placed_.contains(std::string(full_name)); }

  // A package is unseen, in progress or placed, and joins the result after the recursion over its
  // dependencies. If A needs B and C, and both need D, the result is D, B, C, A; the second visit
  // to D ends at the check of placed_.
  Status resolve(const Entry& entry) {
    const ListedPackage& package = listing_[entry.package];
    const std::string full_name(package.full_name());
    const std::string number(package.version_number(entry.version));
    if (auto it = placed_.find(full_name); it != placed_.end()) {
      if (it->second == number) return ok();
      return conflict(full_name, it->second, number);
    }
    // Another version of this package is still having its dependencies
    // resolved further up the chain: placing both would install whichever
    // comes last over the other, so it is the same conflict.
    if (auto it = in_progress_names_.find(full_name); it != in_progress_names_.end() && it->second != number)
      return conflict(full_name, it->second, number);
    // When A 1.0.0 needs B and B needs A 1.0.0, the name check above passes because the numbers
    // agree, and the cycle is caught here by the id.
    std::string id = version_id_of(full_name, number);
    if (in_progress_.contains(id)) return fail(fmt::format("A dependency cycle includes {}.", id));
    // Every package on the chain is placed once its dependencies are, so a
    // chain this long ends past the limit anyway; stopping here bounds the
    // recursion a crafted listing could make.
    if (in_progress_.size() + result_.size() >= kMaxResolvedPackages)
      return fail("This modpack resolves to too many packages.");
    // Both entries must exist before the recursion, which reads them to notice cycles and
    // conflicts. An early return leaves them behind, so a resolver is not used again after a
    // failure.
    in_progress_.insert(id);
    in_progress_names_.emplace(full_name, number);

    for (std::size_t k = 0; k < package.dependency_count(entry.version); ++k) {
      const auto dependency = package.dependency(entry.version, k);
      const auto found = exact(dependency);
      if (!found) return fail(fmt::format("Thunderstore dependency {} is unavailable.", dependency));
      KELVO_TRY(resolve(*found));
    }

    // The limit check above adds the sizes of in_progress_ and result_, so a package left in both
    // would count twice. With 249 placed and none in progress one more is let in; with 250 it is
    // refused.
    in_progress_.erase(id);
    in_progress_names_.erase(full_name);
    placed_.emplace(full_name, number);
    result_.push_back(ResolvedPackage{std::string(package.owner()), std::string(package.name()), full_name,
                                      package.version(entry.version)});
    if (result_.size() > kMaxResolvedPackages) return fail("This modpack resolves to too many packages.");
    return ok();
  }

  std::vector<ResolvedPackage> take() { return std::move(result_); }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static std::unexpected<Error> conflict(const std::string& full_name, const std::string& first,
                                         const std::string& now) {
    return fail(fmt::format("Conflicting versions of {} are required ({} and {}).", full_name, first, now));
  }

  const std::vector<ListedPackage>& listing_;
  std::unordered_map<std::string_view, std::uint32_t> by_name_;  // first package of each name
  std::vector<std::uint32_t> next_same_name_;                    // the next package of the same name
  std::unordered_map<std::string, std::string> placed_;
  std::unordered_set<std::string> in_progress_;
  std::unordered_map<std::string, std::string> in_progress_names_;
  std::vector<ResolvedPackage> result_;
};

class ListedCollector final : public ChunkCollector {
 public:
  void add(const IndexPackageView& package) override { packages.emplace_back(package); }
  std::vector<ListedPackage> packages;
};

class ListedConsumer final : public CatalogConsumer {
 public:
  std::unique_ptr<ChunkCollector> start_chunk() override { return std::make_unique<ListedCollector>(); }
  void take_chunk(std::unique_ptr<ChunkCollector> chunk) override {
    // The cast holds because start_chunk() creates no other kind of collector.
    auto& got = static_cast<ListedCollector&>(*chunk).packages;
    if (packages.empty()) {
      packages = std::move(got);
      return;
    }
    // Chunks are appended in the order they are handed over, and that becomes the listing order
    // which decides between packages of the same name.
    packages.insert(packages.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  std::vector<ListedPackage> packages;
};

}  // namespace

std::string ResolvedPackage::version_id() const { return version_id_of(full_name, version.version_number); }

// Spans hold offsets instead of pointers, so they stay valid when text_ grows or the package is
// moved. In an empty buffer "Owner" becomes {0, 5} and "Name" after it {5, 4}.
ListedPackage::Span ListedPackage::add(std::string_view s) {
  Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s.size())};
  text_.append(s);
  return span;
}

ListedPackage::ListedPackage(const IndexPackageView& view) {
  // The lengths are summed first so that the text buffer and both tables can be reserved at their
  // full size before anything is added.
  std::size_t size = view.owner.size() + view.name.size() + view.full_name.size();
  std::size_t dependencies = 0;
  for (const auto& v : view.versions) {
    size += v.version_number.size() + v.download_url.size();
    for (auto d : v.dependencies) size += d.size();
    dependencies += v.dependencies.size();
  }
  text_.reserve(size);
  versions_.reserve(view.versions.size());
  dependencies_.reserve(dependencies);
  owner_ = add(view.owner);
  name_ = add(view.name);
  full_name_ = add(view.full_name);
  for (const auto& v : view.versions) {
    Version out;
    out.number = add(v.version_number);
    out.url = add(v.download_url);
    // Taken before this version's dependencies are pushed, so it is the position of the first one:
    // versions with 2 and 3 dependencies start at 0 and 2.
    out.first_dependency = static_cast<std::uint32_t>(dependencies_.size());
    out.dependency_count = static_cast<std::uint32_t>(v.dependencies.size());
    out.active = v.is_active;
    for (auto d : v.dependencies) dependencies_.push_back(add(d));
    versions_.push_back(out);
  }
}

ListedPackage::ListedPackage(std::string_view owner, std::string_view name, std::string_view full_name,
                             const std::vector<ListedVersion>& versions) {
  owner_ = add(owner);
  name_ = add(name);
  full_name_ = add(full_name);
  for (const auto& v : versions) {
    Version out;
    out.number = add(v.version_number);
    out.url = add(v.download_url);
    out.first_dependency = static_cast<std::uint32_t>(dependencies_.size());
    out.dependency_count = static_cast<std::uint32_t>(v.dependencies.size());
    out.active = v.is_active;
    for (const auto& d : v.dependencies) dependencies_.push_back(add(d));
    versions_.push_back(out);
  }
}

// Copies the texts out, so a resolved package stays usable after the listing is gone.
ListedVersion ListedPackage::version(std::size_t v) const {
  ListedVersion out;
  out.version_number = version_number(v);
  out.download_url = download_url(v);
  out.is_active = is_active(v);
  for (std::size_t k = 0; k < dependency_count(v); ++k) out.dependencies.emplace_back(dependency(v, k));
  return out;
}

ListedPackage to_listed(const ThunderstoreIndexPackage& package) {
  std::vector<ListedVersion> versions;
  for (const auto& v : package.versions)
    versions.push_back(ListedVersion{v.version_number, v.dependencies, v.download_url, v.is_active});
  return ListedPackage(package.owner, package.name, package.full_name, versions);
}

Result<std::vector<ResolvedPackage>> resolve_thunderstore_packages(const std::vector<ListedPackage>& listing,
                                                                   const std::vector<std::string>& requested,
                                                                   const ThunderstoreGame& game) {
  Resolver resolver(listing);
  for (const auto& id : requested) {
    // Picking "Owner-Name" takes its first active version, say 2.0.0. If another pick depends on
    // "Owner-Name-1.0.0", the two are not merged and resolution fails as a conflict.
    auto entry = resolver.latest(id);
    if (!entry) entry = resolver.exact(id);
    if (!entry) return fail(fmt::format("Thunderstore package {} is unavailable.", id));
    KELVO_TRY(resolver.resolve(*entry));
  }
  const std::string loader(game.loader_package);
  // Comes after the picks, so that a loader version one of them depends on is kept instead of
  // conflicting with the first active one.
  if (!requested.empty() && !resolver.resolved(loader)) {
    const auto entry = resolver.latest(loader);
    if (!entry) return fail("Thunderstore's BepInEx runtime is unavailable.");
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

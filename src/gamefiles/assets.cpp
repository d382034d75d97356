#include "gamefiles/assets.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "gamefiles/asset_plan.hpp"
#include "gamefiles/file_stamps.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {
namespace {

constexpr std::uint64_t kIndexReadCap = 64u * 1024u * 1024u;

std::uint8_t asset_percent(std::size_t done, std::size_t total) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(45 + 38 * done / total, 83));
}

// Which objects are unchanged since they were last verified, told by their
// records alone: each file is looked at once from its folder, which is held
// open, and no download job is made for it (an installed version has
// thousands). Folders and files are looked at without following links, as
// the download's own check does. An object not found unchanged here takes
// that full check: hashed when present, fetched again when missing, changed
// or damaged.
std::vector<char> unchanged_objects(const VerifiedFiles* records, const AssetPlan& plan,
                                    const std::filesystem::path& objects_dir) {
  std::vector<char> out(plan.objects.size(), 0);
  if (records == nullptr || plan.objects.empty()) return out;
  const auto base = records->record_name(objects_dir);
  if (!base) return out;
  // No link on the way: O_NOFOLLOW with O_DIRECTORY refuses one.
  const fs::UniqueFd objects(::open(objects_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!objects.valid()) return out;
  // The objects grouped by their folder (the hashes' first two characters,
  // checked hex digits). Each thread takes whole folders and holds one open
  // at a time: holding all 256 at once made a fresh process grow its
  // descriptor table several times, and while other threads share the
  // table each growth waits for an RCU grace period (the opening of the
  // folders took 29 ms of a fresh process's launch on a loaded machine,
  // 1 ms in a process whose table had grown before).
  auto prefix_of = [](const std::string& hash) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(hash[0]) << 8 | static_cast<unsigned char>(hash[1]));
  };
  std::vector<std::uint32_t> order(plan.objects.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return prefix_of(plan.objects[a].hash) < prefix_of(plan.objects[b].hash);
  });
  std::vector<std::size_t> group_starts;
  for (std::size_t k = 0; k < order.size(); ++k)
    if (k == 0 || prefix_of(plan.objects[order[k]].hash) != prefix_of(plan.objects[order[k - 1]].hash))
      group_starts.push_back(k);
  group_starts.push_back(order.size());
  const std::size_t groups = group_starts.size() - 1;
  std::atomic<std::size_t> next_group{0};
  auto look = [&] {
    std::string name;
    for (std::size_t g; (g = next_group.fetch_add(1, std::memory_order_relaxed)) < groups;) {
      const auto& first = plan.objects[order[group_starts[g]]].hash;
      const char folder_name[3] = {first[0], first[1], '\0'};
      const fs::UniqueFd folder(::openat(objects.get(), folder_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.valid()) continue;
      for (std::size_t k = group_starts[g]; k < group_starts[g + 1]; ++k) {
        const std::size_t i = order[k];
        const auto& object = plan.objects[i];
        struct stat st {};
        if (::fstatat(folder.get(), object.hash.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != object.size)
          continue;
        name.assign(*base).append(1, '/').append(object.hash, 0, 2).append(1, '/').append(object.hash);
        out[i] = records->unchanged(name, stamp_of_stat(st), object.hash) ? 1 : 0;
      }
    }
  };
  // A few threads: a look is a system call and a record lookup, and more
  // threads would mostly wait for each other.
  constexpr std::size_t kThreads = 8;
  const std::size_t threads = std::min(kThreads, (plan.objects.size() + 255) / 256);
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(look);
    look();
  }
  return out;
}

// The index's file name inside `indexes`: its id may not lead out of it.
Result<std::string> index_file_name(const AssetIndexReference& index) {
  KELVO_ASSIGN_OR_RETURN(auto name, sanitize_game_relative_path(index.id + ".json"));
  if (name.find('/') != std::string::npos) return fail("A game file path is unsafe.");
  return name;
}

bool all_hashes_valid(const AssetPlan& plan) {
  return std::all_of(plan.objects.begin(), plan.objects.end(),
                     [](const AssetPlan::Object& o) { return is_valid_asset_hash(o.hash); });
}

}  // namespace

std::optional<AssetLook> look_at_kept_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                                             const std::filesystem::path& assets_dir) {
  auto index_name = index_file_name(index);
  if (!index_name.has_value()) return std::nullopt;
  auto plan = read_asset_plan(assets_dir / "indexes" / (*index_name + ".plan"), index.sha1);
  if (!plan || !all_hashes_valid(*plan)) return std::nullopt;
  AssetLook look;
  look.index_sha1 = index.sha1;
  look.assets_dir = assets_dir;
  look.unchanged = unchanged_objects(client.verified.get(), *plan, assets_dir / "objects");
  look.plan = std::move(*plan);
  return look;
}

bool is_valid_asset_hash(std::string_view hash) {
  if (hash.size() < 2) return false;
  // Thousands of hashes per launch: one pass without a branch per digit.
  bool hex = true;
  for (const char c : hash) hex &= text::is_hex_digit(c);
  return hex;
}

Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id, std::string_view object_base) {
  return install_game_assets(client, index, assets_dir, events, progress_id, object_base, std::nullopt);
}

Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id, std::string_view object_base,
                           std::optional<AssetLook> early) {
  // The index id names a file; one that would lead out of `indexes` is refused.
  KELVO_ASSIGN_OR_RETURN(auto index_name, index_file_name(index));

  GameFileDownload index_job;
  index_job.url = index.url;
  index_job.path = assets_dir / "indexes" / index_name;
  index_job.sha1 = index.sha1;
  index_job.size = index.size;
  // Nothing below the assets folder is reached through a link.
  index_job.root = assets_dir;
  KELVO_TRY(download_verified_game_file(client, index_job));

  // The plan of a verified index is kept beside it; reading it costs a
  // fraction of parsing the index again.
  const std::filesystem::path plan_file = assets_dir / "indexes" / (index_name + ".plan");
  std::optional<AssetPlan> plan;
  std::optional<std::vector<char>> unchanged;
  // A look taken ahead was only taken at a plan whose hashes all passed.
  bool hashes_checked = false;
  if (early && early->index_sha1 == index.sha1 && early->assets_dir == assets_dir) {
    plan = std::move(early->plan);
    unchanged = std::move(early->unchanged);
    hashes_checked = true;
  } else {
    plan = read_asset_plan(plan_file, index.sha1);
  }
  if (!plan) {
    auto bytes = fs::read_capped(index_job.path, kIndexReadCap);
    if (!bytes.has_value()) return fail("The Minecraft asset index could not be read.");
    auto parsed = read_asset_index(*bytes);
    if (!parsed.has_value()) {
      return fail(refused_as("The Minecraft asset index is invalid.", parsed.error()));
    }
    const AssetIndex& asset_index = *parsed;

    // Entries that name the same object share one job, counted `entries`
    // times. Two entries with one hash but different sizes stay separate
    // jobs: at most one of them can pass.
    plan.emplace();
    plan->total_entries = asset_index.objects.size();
    std::map<std::pair<std::string, std::uint64_t>, std::size_t> job_of_object;
    for (const auto& [name, object] : asset_index.objects) {
      auto [it, inserted] = job_of_object.try_emplace({object.hash, object.size}, plan->objects.size());
      if (!inserted) {
        ++plan->objects[it->second].entries;
        continue;
      }
      plan->objects.push_back({object.hash, object.size, 1});
    }
    // Only costs parsing again next time when it fails.
    (void)write_asset_plan(plan_file, index.sha1, *plan);
  }

  // Every hash is checked before any object is fetched, so a bad index
  // leaves nothing half-done behind.
  if (!hashes_checked && !all_hashes_valid(*plan))
    return fail("The Minecraft asset index contains an invalid hash.");

  const std::size_t total = std::max<std::size_t>(plan->total_entries, 1);
  std::string base(object_base);
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::size_t done = 0;
  auto settle = [&](std::size_t object) {
    // One verified object settles every entry that names it, counted one by one.
    for (std::size_t e = 0; e < plan->objects[object].entries; ++e) {
      ++done;
      if (done % 25 == 0 || done == total) {
        progress::emit_download_progress(events, progress_id, asset_percent(done, total),
                                         fmt::format("Checking assets {} of {}", done, total));
      }
    }
  };
  if (!unchanged) unchanged = unchanged_objects(client.verified.get(), *plan, assets_dir / "objects");

  std::vector<GameFileDownload> jobs;
  std::vector<std::size_t> origin;
  // Thousands of jobs: each path is put together as text and parsed once.
  const std::string objects_dir = (assets_dir / "objects" / "").string();
  for (std::size_t i = 0; i < plan->objects.size(); ++i) {
    if ((*unchanged)[i]) {
      settle(i);
      continue;
    }
    const auto& object = plan->objects[i];
    const std::string_view prefix = std::string_view(object.hash).substr(0, 2);
    GameFileDownload job;
    job.url = fmt::format("{}/{}/{}", base, prefix, object.hash);
    std::string path;
    path.reserve(objects_dir.size() + prefix.size() + 1 + object.hash.size());
    path.append(objects_dir).append(prefix).append(1, '/').append(object.hash);
    job.path = std::filesystem::path(std::move(path));
    job.sha1 = object.hash;
    job.size = object.size;
    job.root = assets_dir;
    jobs.push_back(std::move(job));
    origin.push_back(i);
  }
  if (jobs.empty()) return ok();
  auto on_done = [&](std::size_t k) { settle(origin[k]); };
  return download_verified_game_files(client, jobs, kParallelGameDownloads, on_done);
}

Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id) {
  return install_game_assets(client, index, assets_dir, events, progress_id,
                             endpoints::current().resources_base);
}

}  // namespace kelvo::gamefiles

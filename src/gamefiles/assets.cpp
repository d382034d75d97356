#include "gamefiles/assets.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "gamefiles/asset_plan.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {
namespace {

constexpr std::uint64_t kIndexReadCap = 64u * 1024u * 1024u;

std::uint8_t asset_percent(std::size_t done, std::size_t total) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(45 + 38 * done / total, 83));
}

}  // namespace

bool is_valid_asset_hash(std::string_view hash) {
  return hash.size() >= 2 && std::all_of(hash.begin(), hash.end(), text::is_hex_digit);
}

Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id, std::string_view object_base) {
  // The index id names a file; one that would lead out of `indexes` is refused.
  KELVO_ASSIGN_OR_RETURN(auto index_name, sanitize_game_relative_path(index.id + ".json"));
  if (index_name.find('/') != std::string::npos) return fail("A game file path is unsafe.");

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
  std::optional<AssetPlan> plan = read_asset_plan(plan_file, index.sha1);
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
  for (const auto& object : plan->objects) {
    if (!is_valid_asset_hash(object.hash)) {
      return fail("The Minecraft asset index contains an invalid hash.");
    }
  }

  const std::size_t total = std::max<std::size_t>(plan->total_entries, 1);
  std::string base(object_base);
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::vector<GameFileDownload> jobs;
  std::vector<std::size_t> entries;
  jobs.reserve(plan->objects.size());
  entries.reserve(plan->objects.size());
  // Thousands of jobs: each path is put together as text and parsed once.
  const std::string objects_dir = (assets_dir / "objects" / "").string();
  for (const auto& object : plan->objects) {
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
    entries.push_back(object.entries);
  }

  std::size_t done = 0;
  auto on_done = [&](std::size_t k) {
    // One verified object settles every entry that names it, counted one by one.
    for (std::size_t e = 0; e < entries[k]; ++e) {
      ++done;
      if (done % 25 == 0 || done == total) {
        progress::emit_download_progress(events, progress_id, asset_percent(done, total),
                                         fmt::format("Checking assets {} of {}", done, total));
      }
    }
  };
  return download_verified_game_files(client, jobs, kParallelGameDownloads, on_done);
}

Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id) {
  return install_game_assets(client, index, assets_dir, events, progress_id,
                             endpoints::current().resources_base);
}

}  // namespace kelvo::gamefiles

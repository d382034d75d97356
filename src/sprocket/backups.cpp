#include "sprocket/backups.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/file_checks.hpp"
#include "sprocket/installation.hpp"

namespace kelvo::sprocket {

namespace stdfs = std::filesystem;

namespace {

bool exists_entry(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

bool is_plain_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(p, ec));
}

std::string text_of(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

stdfs::path size_file_of(const stdfs::path& backup) {
  return backup.parent_path() / (backup.filename().string() + std::string(kSizeSuffix));
}

// The size cached beside a backup, else counted (and cached for next time).
std::uint64_t backup_size(const stdfs::path& backup) {
  const stdfs::path cache = size_file_of(backup);
  if (auto text = fs::read_capped(cache, 32); text.has_value()) {
    if (auto size = text::parse_ascii_u64(text::trim_ascii(*text))) return *size;
  }
  const std::uint64_t size = dir_size_bytes(backup);
  (void)fs::write_atomic(cache, std::to_string(size));  // only a cache: the next listing counts again
  return size;
}

// Sleeps until the system clock has passed the second `t`.
void wait_past_second(std::uint64_t t) {
  while (platform::unix_time_now() <= t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Copies `source` whole into backups/<"backup-" t suffix>: into a partial
// folder first, renamed to its id once complete. An id already taken waits
// for the next second.
Result<SprocketBackup> make_backup(const stdfs::path& backups, const stdfs::path& source, std::string_view suffix) {
  const stdfs::path partial = backups / (std::string(kPartialPrefix) + hash::uuid_v4());
  if (auto copied = copy_dir_recursive(source, partial); !copied.has_value()) {
    std::error_code ec;
    stdfs::remove_all(partial, ec);
    return std::unexpected(copied.error());
  }
  for (;;) {
    const std::uint64_t t = platform::unix_time_now();
    const std::string id = "backup-" + std::to_string(t) + std::string(suffix);
    const stdfs::path final_path = backups / id;
    if (exists_entry(final_path)) {
      wait_past_second(t);
      continue;
    }
    auto moved = fs::rename_no_replace(partial, final_path);
    if (!moved.has_value()) {
      if (exists_entry(final_path)) continue;  // taken meanwhile: the next second
      std::error_code ec;
      stdfs::rename(partial, final_path, ec);  // a file system that cannot refuse to replace
      if (ec) {
        stdfs::remove_all(partial, ec);
        return std::unexpected(moved.error());
      }
    }
    SprocketBackup out;
    out.id = id;
    out.createdAt = t;
    out.sizeBytes = backup_size(final_path);
    out.path = text_of(final_path);
    return out;
  }
}

// Copies one file over `target` through a sibling temporary, so a reader
// never sees half a file and a link at `target` is replaced, not followed.
Status copy_one_file(const stdfs::path& source, const stdfs::path& target) {
  const stdfs::path temporary = fs::unique_sibling(target, "copy");
  std::error_code ec;
  stdfs::copy_file(source, temporary, stdfs::copy_options::overwrite_existing, ec);
  if (!ec) stdfs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove(temporary, ignored);
    return fail(error_text(ec));
  }
  return ok();
}

}  // namespace

json::Json to_json(const SprocketBackup& b) {
  json::Json out = json::Json::object();
  out["id"] = b.id;
  out["createdAt"] = b.createdAt;
  out["sizeBytes"] = b.sizeBytes;
  out["path"] = b.path;
  return out;
}

std::uint64_t backup_created_at(std::string_view id) {
  constexpr std::string_view prefix = "backup-";
  if (!id.starts_with(prefix)) return 0;
  std::string_view digits = id.substr(prefix.size());
  // The safety copy a restore makes carries its time too: without it, it would
  // read as made in 1970 and sort below every backup it was saved after.
  if (digits.ends_with(kBeforeRestoreSuffix)) digits.remove_suffix(kBeforeRestoreSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return text::parse_ascii_u64(digits).value_or(0);
}

Status copy_dir_recursive(const stdfs::path& source, const stdfs::path& target) {
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec) return fail(error_text(ec));
  stdfs::directory_iterator it(source, ec), end;
  if (ec) return fail(error_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(error_text(ec));
    const stdfs::path to = target / it->path().filename();
    if (stdfs::is_directory(status)) {
      // A link where a folder goes is replaced by the folder, never written through.
      if (stdfs::is_symlink(stdfs::symlink_status(to, ec))) {
        stdfs::remove(to, ec);
        if (ec) return fail(error_text(ec));
      }
      KELVO_TRY(copy_dir_recursive(it->path(), to));
    } else if (stdfs::is_regular_file(status)) {
      KELVO_TRY(copy_one_file(it->path(), to));
    }
    // Links, sockets, FIFOs and devices are not the player's data.
  }
  if (ec) return fail(error_text(ec));
  return ok();
}

std::uint64_t dir_size_bytes(const stdfs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (stdfs::is_directory(status)) {
      total += dir_size_bytes(it->path());
    } else if (stdfs::is_regular_file(status)) {
      const auto size = it->file_size(st_ec);
      if (!st_ec) total += size;  // wraps at 64 bits
    }
  }
  return total;
}

Result<SprocketBackup> create_sprocket_backup(const AppHandle& app) {
  const stdfs::path data = find_sprocket_data_dir(app);
  std::error_code ec;
  if (!stdfs::exists(stdfs::status(data, ec))) return fail("No Sprocket data exists to back up yet.");
  KELVO_ASSIGN_OR_RETURN(auto backups, sprocket_backups_dir(app));
  return make_backup(backups, data, "");
}

Result<std::vector<SprocketBackup>> list_sprocket_backups(const AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto backups, sprocket_backups_dir(app));
  std::vector<SprocketBackup> out;
  std::error_code ec;
  stdfs::directory_iterator it(backups, ec), end;
  if (ec) return fail(error_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    // A folder of its own: a link is not followed into another tree.
    if (!stdfs::is_directory(it->symlink_status(st_ec)) || st_ec) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPartialPrefix)) continue;
    SprocketBackup backup;
    backup.id = text::lossy_utf8(name);
    backup.createdAt = backup_created_at(name);
    backup.sizeBytes = backup_size(it->path());
    backup.path = text_of(it->path());
    out.push_back(std::move(backup));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SprocketBackup& a, const SprocketBackup& b) { return a.createdAt > b.createdAt; });
  return out;
}

Status restore_sprocket_backup(const AppHandle& app, std::string_view backup_id) {
  KELVO_TRY(validate_file_name_component(backup_id));
  KELVO_ASSIGN_OR_RETURN(auto backups, sprocket_backups_dir(app));
  const stdfs::path source = backups / std::string(backup_id);
  if (backup_id.starts_with(kPartialPrefix) || !is_plain_folder(source))
    return fail("The selected recovery point no longer exists.");
  const stdfs::path data = find_sprocket_data_dir(app);
  std::error_code ec;
  if (stdfs::exists(stdfs::status(data, ec))) KELVO_TRY(make_backup(backups, data, kBeforeRestoreSuffix));
  return copy_dir_recursive(source, data);
}

}  // namespace kelvo::sprocket

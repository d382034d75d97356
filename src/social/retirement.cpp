/*
 * Takes shared modpack instances and imported worlds out of the launcher by moving their folders
 * to the system trash, then deletes the shared-worlds cache. Each id or world name is checked as
 * text before it becomes part of a path, and an existing path is then resolved on disk to confirm
 * it lies below the instances folder. A failed item adds a sentence to the errors and the rest go
 * on.
 */
#include "social/retirement.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"

namespace kelvo::social {

namespace stdfs = std::filesystem;

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// `root` and `target` canonical: target below root by whole components,
// never the root itself.
bool strictly_below(const stdfs::path& root, const stdfs::path& target) {
  // Compares whole components, so with root /data/instances the path /data/instances-old/x fails,
  // which a plain text prefix would let through.
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return t != target.end();
}

}  // namespace

Status check_retirement_instance_id(std::string_view id) {
  // With neither dots nor slashes allowed, the id stays a single folder name when joined to the
  // root.
  const bool ok_id = !id.empty() && id.size() <= 80 &&
                     std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                              c == '-';
                     });
  if (!ok_id) return fail("The instance identifier is invalid.");
  return ok();
}

Result<stdfs::path> resolve_retirement_world_dir(const stdfs::path& instances_root, const RetirementWorldTarget& target) {
  KELVO_TRY(check_retirement_instance_id(target.instance_id));
  const std::string& name = target.world_name;
  bool valid = name.size() <= 120 && text::is_valid_utf8(name) && !text::trim(name).empty() && name != "." &&
               name != ".." && name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
  // next_scalar moves pos on; the loop runs only on text already found to be valid UTF-8.
  for (std::size_t pos = 0; valid && pos < name.size();)
    if (is_control(text::next_scalar(name, pos))) valid = false;
  if (!valid) return fail("The world name is invalid.");
  return instances_root / target.instance_id / "saves" / name;
}

// Does more than its name says: an existing target that passes is moved to the trash. A target
// that is already gone counts as success, so an id given twice is listed as retired twice.
Status check_retirement_target(const stdfs::path& target, const stdfs::path& instances_root) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(target, ec);
  if (ec || !stdfs::exists(st)) return ok();
  const auto root = stdfs::canonical(instances_root, ec);
  if (ec) return fail("The Kelvo instance root could not be validated.");
  const auto resolved = stdfs::canonical(target, ec);
  if (ec) return fail("The retirement target could not be validated.");
  // Both paths are canonical, so a link that leads out of the root is refused, and so is the root
  // itself.
  if (!strictly_below(root, resolved)) return fail("The retirement target is outside the Kelvo instance root.");
  auto moved = platform::move_to_trash(target);
  if (!moved.has_value()) return fail(target.string() + ": " + moved.error().message);
  return ok();
}

RetirementResult retire_shared_social_content(const stdfs::path& data_folder,
                                              const std::vector<std::string>& modpack_instance_ids,
                                              const std::vector<RetirementWorldTarget>& imported_worlds) {
  RetirementResult out;
  const auto root = data_folder / "instances";
  for (const auto& id : modpack_instance_ids) {
    if (auto valid = check_retirement_instance_id(id); !valid.has_value()) {
      out.errors.push_back(valid.error().message);
      continue;
    }
    if (auto moved = check_retirement_target(root / id, root); moved.has_value()) out.retired_modpack_ids.push_back(id);
    else out.errors.push_back(moved.error().message);
  }
  for (const auto& world : imported_worlds) {
    auto dir = resolve_retirement_world_dir(root, world);
    if (!dir.has_value()) {
      out.errors.push_back(dir.error().message);
      continue;
    }
    if (auto moved = check_retirement_target(*dir, root); moved.has_value()) out.retired_worlds.push_back(world);
    else out.errors.push_back(moved.error().message);
  }
  const auto cache = data_folder / "shared-worlds";
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(cache, ec))) {
    // The cache is deleted for good, not moved to the trash; a link here is removed without
    // following it.
    stdfs::remove_all(cache, ec);
    if (ec) out.errors.push_back(cache.string() + ": " + fs::stringify_error(ec).value_or(ec.message()));
  }
  return out;
}

}  // namespace kelvo::social

/*
 * Lists, exports and imports the blueprint files below the factions folder. Listing walks the
 * tree, describes each file and sorts the result newest first. A blueprint's id is its path below
 * that folder: listing and import hand ids out, and resolve_blueprint_path turns one back into a
 * file for export. Since an id comes from the caller, it is resolved through links and refused
 * when it ends outside the folder. Nothing is cached, so each call reads the disk again.
 */
#include "sprocket/blueprints.hpp"

#include <algorithm>
#include <chrono>

#include "btd6/installation.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/file_checks.hpp"
#include "sprocket/installation.hpp"

namespace kelvo::sprocket {

namespace stdfs = std::filesystem;

namespace {

std::string text_of(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

// File times may count from another epoch than the system clock, so they are converted to it
// before they are read as Unix seconds.
std::uint64_t unix_seconds(stdfs::file_time_type time) {
  return platform::system_time_to_unix(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time)));
}

// `file` relative to `root` when `root`'s components are a prefix of its own.
std::optional<stdfs::path> relative_below(const stdfs::path& root, const stdfs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    // Whole components are compared, not text: below "/a/b", "/a/b/c/x" gives "c/x", but "/a/bc/x"
    // gives nothing. Links and ".." are not resolved here, so a caller that needs real containment
    // must pass canonical paths.
    if (f == file.end() || *r != *f) return std::nullopt;
  }
  stdfs::path out;
  for (; f != file.end(); ++f) out /= *f;
  // The root itself is not below the root.
  if (out.empty()) return std::nullopt;
  return out;
}

// Copies `source` over `target` through a sibling temporary renamed into place.
Status copy_replacing(const stdfs::path& source, const stdfs::path& target, std::string_view failure) {
  // The temporary lies beside the target, so the rename stays on one file system and a reader sees
  // the old file or the complete new one.
  const stdfs::path temporary = fs::unique_sibling(target, "copy");
  std::error_code ec;
  stdfs::copy_file(source, temporary, stdfs::copy_options::overwrite_existing, ec);
  if (!ec) stdfs::rename(temporary, target, ec);
  if (ec) {
    // A second error code keeps the cleanup from overwriting the one the message reports.
    std::error_code ignored;
    stdfs::remove(temporary, ignored);
    return fail(std::string(failure) + error_text(ec));
  }
  return ok();
}

// Walks depth first and appends to `out`. A folder that cannot be read adds nothing, and what was
// found before it is kept.
void collect_into(const stdfs::path& folder, std::vector<stdfs::path>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code st_ec;
    // Describes the entry itself, so a link to a folder is not taken for one and a link leading
    // back up cannot make the walk endless.
    const auto status = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (stdfs::is_directory(status)) {
      collect_into(it->path(), out);
      continue;
    }
    // A link to a folder is not walked; a link to a file is listed and the
    // resolution decides whether it may be used.
    if (stdfs::is_symlink(status) && stdfs::is_directory(it->status(st_ec))) continue;
    if (text::ascii_iequals(btd6::extension_of(it->path()), "blueprint")) out.push_back(it->path());
  }
}

}  // namespace

json::Json to_json(const SprocketBlueprint& b) {
  json::Json out = json::Json::object();
  out["id"] = b.id;
  out["name"] = b.name;
  out["faction"] = b.faction;
  out["path"] = b.path;
  out["modifiedAt"] = b.modifiedAt;
  out["sizeBytes"] = b.sizeBytes;
  out["previewPath"] = json::text_or_null(b.previewPath);
  return out;
}

std::vector<stdfs::path> collect_blueprint_files(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  collect_into(folder, out);
  return out;
}

// Gives nothing for a file that cannot be examined or does not lie below `factions`.
// "Red/Blueprints/Vehicles/T1.blueprint" below it becomes the id, with faction "Red" and name
// "T1".
std::optional<SprocketBlueprint> describe_blueprint_file(const stdfs::path& factions, const stdfs::path& file) {
  std::error_code ec;
  const auto status = stdfs::status(file, ec);
  if (ec) return std::nullopt;
  const auto relative = relative_below(factions, file);
  if (!relative) return std::nullopt;
  if (file.filename().empty()) return std::nullopt;
  SprocketBlueprint out;
  out.id = text_of(*relative);
  out.faction = text_of(*relative->begin());
  out.name = text_of(file.stem());
  out.path = text_of(file);
  const auto time = stdfs::last_write_time(file, ec);
  // A time that cannot be read becomes 0, which sorts the blueprint last instead of dropping it.
  out.modifiedAt = ec ? 0 : unix_seconds(time);
  out.sizeBytes = stdfs::is_regular_file(status) ? stdfs::file_size(file, ec) : 0;
  // On failure file_size gives the largest value of its type, which must not reach the listing as
  // a size.
  if (ec) out.sizeBytes = 0;
  stdfs::path preview = file;
  // The preview is the image beside the blueprint with the same stem: "T1.blueprint" looks for
  // "T1.png".
  preview.replace_extension("png");
  if (stdfs::exists(stdfs::status(preview, ec))) out.previewPath = text_of(preview);
  return out;
}

std::vector<SprocketBlueprint> list_sprocket_profiles(const AppHandle& app) {
  const stdfs::path factions = sprocket_factions_dir(find_sprocket_data_dir(app));
  std::vector<SprocketBlueprint> out;
  for (const auto& file : collect_blueprint_files(factions))
    if (auto described = describe_blueprint_file(factions, file)) out.push_back(std::move(*described));
  // Stable, so blueprints modified in the same second stay in the order the walk found them.
  std::stable_sort(out.begin(), out.end(), [](const SprocketBlueprint& a, const SprocketBlueprint& b) {
    return a.modifiedAt > b.modifiedAt;
  });
  return out;
}

Result<stdfs::path> resolve_blueprint_path(const stdfs::path& factions, std::string_view id) {
  std::error_code ec;
  // The root is made canonical too: if the factions folder were reached through a link, the
  // resolved file would otherwise not share its prefix.
  const stdfs::path root = stdfs::canonical(factions, ec);
  if (ec) return fail("No Sprocket profiles exist yet.");
  // A NUL cannot name a file: the id is not one the listing gave.
  if (id.find('\0') != std::string_view::npos) return fail("The selected blueprint path is not valid.");
  // Joining alone confines nothing, as an absolute id replaces the root and ".." climbs out of it.
  // Links and dots are therefore resolved first and the result is tested below. canonical also
  // fails for a missing file, hence the sentence that follows.
  const stdfs::path file = stdfs::canonical(root / stdfs::path(std::string(id)), ec);
  if (ec) return fail("The selected blueprint no longer exists.");
  // Both tests look at the resolved file, so a link named "x.blueprint" that leads to "notes.txt"
  // or out of the folder is refused.
  if (!relative_below(root, file) || file.extension() != ".blueprint")
    return fail("The selected blueprint path is not valid.");
  return file;
}

Result<stdfs::path> resolve_blueprint_path(const AppHandle& app, std::string_view id) {
  return resolve_blueprint_path(sprocket_factions_dir(find_sprocket_data_dir(app)), id);
}

// An existing file at `destination` is replaced, but only once the copy is complete.
Status export_sprocket_blueprint(const AppHandle& app, std::string_view profile_id, const stdfs::path& destination) {
  KELVO_ASSIGN_OR_RETURN(auto file, resolve_blueprint_path(app, profile_id));
  return copy_replacing(file, destination, "Could not export blueprint: ");
}

Result<SprocketBlueprint> import_sprocket_blueprint(const AppHandle& app, const stdfs::path& source) {
  std::error_code ec;
  if (!stdfs::is_regular_file(source, ec) || btd6::extension_of(source) != "blueprint")
    return fail("Choose a valid .blueprint file.");
  const stdfs::path factions = sprocket_factions_dir(find_sprocket_data_dir(app));
  const stdfs::path folder = factions / std::string(kImportFaction) / "Blueprints" / "Vehicles";
  stdfs::create_directories(folder, ec);
  if (ec) return fail(error_text(ec));
  const stdfs::path name = source.filename();
  if (name.empty()) return fail("The source file has no name.");
  // The source's name is kept, so importing a second file of the same name replaces the first.
  const stdfs::path copy = folder / name;
  KELVO_TRY(copy_replacing(source, copy, "Could not import blueprint: "));
  const auto status = stdfs::status(copy, ec);
  if (ec) return fail(error_text(ec));
  // The id is formed as in the listing, so it can go straight to export: "T1.blueprint" gets the
  // import faction's name followed by "/Blueprints/Vehicles/T1.blueprint".
  const auto relative = relative_below(factions, copy);
  if (!relative) return fail("Could not create blueprint ID.");
  SprocketBlueprint out;
  out.id = text_of(*relative);
  out.name = text_of(copy.stem());
  out.faction = std::string(kImportFaction);
  out.path = text_of(copy);
  // Time and size are read from the stored copy, not from the source, to agree with what a later
  // listing reads.
  const auto time = stdfs::last_write_time(copy, ec);
  out.modifiedAt = ec ? 0 : unix_seconds(time);
  out.sizeBytes = stdfs::is_regular_file(status) ? stdfs::file_size(copy, ec) : 0;
  return out;
}

}  // namespace kelvo::sprocket

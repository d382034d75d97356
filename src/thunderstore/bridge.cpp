/*
 * Copies a profile's loader files into a game folder, takes them out again, and builds the
 * command-line options that suit the profile's loader. Activation returns a list that tells, for
 * each file, whether it was copied or already there; deactivation works from that list alone, so
 * it must be passed on unchanged. SHA-256 digests decide both whether a file found in the game
 * folder is acceptable and whether a copied one may still be removed. The option builder is
 * independent of this and reads only the profile.
 */
#include "thunderstore/bridge.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kDigestPiece = 64 * 1024;
// The version marker and the loader's configuration are a few lines.
constexpr std::uint64_t kMaxDoorstopTextBytes = 256 * 1024;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Drops the error text, so two files that both cannot be read compare equal in deactivation.
std::optional<std::string> digest_or_nothing(const stdfs::path& p) {
  auto d = sha256_file(p);
  if (!d.has_value()) return std::nullopt;
  return *d;
}

// Undoes a partial activation. No digest is compared, unlike in deactivation, and removal errors
// are dropped so that the caller's own failure is the one reported.
void remove_placed(const std::vector<BridgeFile>& files) {
  for (const auto& f : files) {
    if (!f.placed) continue;
    std::error_code ec;
    stdfs::remove(f.target, ec);
  }
}

// A failed read gives nothing, and the version check then moves on to its next source.
std::optional<std::string> read_small(const stdfs::path& p) {
  auto bytes = fs::read_capped(p, kMaxDoorstopTextBytes);
  if (!bytes.has_value()) return std::nullopt;
  return *bytes;
}

}  // namespace

Result<std::string> sha256_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_text(errno));
  fs::UniqueFd file(fd);
  hash::Hasher hasher(hash::Algorithm::sha256);
  std::string piece(kDigestPiece, '\0');
  while (true) {
    ssize_t n = ::read(file.get(), piece.data(), piece.size());
    if (n < 0) {
      // A signal interrupted the read before any byte came, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  return hasher.final_hex();
}

Result<std::vector<BridgeFile>> activate_bepinex_bridge(const stdfs::path& profile_dir, const stdfs::path& game_dir) {
  std::vector<BridgeFile> files;
  auto give_up = [&](std::string sentence) -> Result<std::vector<BridgeFile>> {
    remove_placed(files);
    return fail(std::move(sentence));
  };
  for (std::string_view name : kBridgeFileNames) {
    BridgeFile file{game_dir / std::string(name), profile_dir / std::string(name), false};
    std::error_code ec;
    // A name the profile lacks is passed over here; a missing bootstrap is refused after the loop.
    if (!stdfs::is_regular_file(file.source, ec)) continue;
    // Anything at the target counts, a link as itself: nothing is ever
    // written through a link in the game folder.
    auto st = stdfs::symlink_status(file.target, ec);
    if (!ec && st.type() != stdfs::file_type::not_found) {
      auto there = sha256_file(file.target);
      if (!there.has_value()) return give_up(there.error().message);
      auto ours = sha256_file(file.source);
      if (!ours.has_value()) return give_up(ours.error().message);
      if (*there != *ours)
        return give_up(fmt::format("The game folder already contains a different {}. Disable the other mod "
                                   "manager/runtime before launching with Kelvo.",
                                   name));
      // `placed` stays false, so neither the rollback nor deactivation removes a file that was
      // there first.
      files.push_back(std::move(file));
      continue;
    }
    std::error_code copy_ec;
    // Without an overwrite option the copy fails if a target has appeared since the check above,
    // rather than replacing it.
    stdfs::copy_file(file.source, file.target, stdfs::copy_options::none, copy_ec);
    if (copy_ec) return give_up("Could not activate the BepInEx bridge: " + copy_ec.message());
    file.placed = true;
    files.push_back(std::move(file));
  }
  bool has_bootstrap = false;
  for (const auto& f : files)
    if (text::ascii_iequals(f.target.filename().string(), "winhttp.dll")) has_bootstrap = true;
  if (!has_bootstrap) return give_up("The selected profile has no BepInEx bootstrap DLL.");
  return files;
}

void deactivate_bepinex_bridge(const std::vector<BridgeFile>& files) {
  for (const auto& f : files) {
    if (!f.placed) continue;
    // A file changed during the run has another digest and stays.
    if (digest_or_nothing(f.target) != digest_or_nothing(f.source)) continue;
    std::error_code ec;
    stdfs::remove(f.target, ec);
  }
}

int doorstop_major_version(const stdfs::path& profile_dir) {
  if (auto marker = read_small(profile_dir / ".doorstop_version")) {
    std::string_view rest = text::trim_ascii(*marker);
    // At most six digits are taken, so the value is at most 999999 and fits an int. "4.4.1PEAK"
    // stops at the first dot with n = 1; text that starts with a letter leaves n = 0 and falls
    // through to the configuration file.
    std::size_t n = 0;
    while (n < rest.size() && n < 6 && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n > 0) {
      auto v = text::parse_ascii_u64(rest.substr(0, n));
      if (v) return static_cast<int>(*v);
    }
  }
  if (auto ini = read_small(profile_dir / "doorstop_config.ini")) {
    for (auto line : text::split(*ini, "\n"))
      if (text::ascii_iequals(text::trim(line), "[General]")) return 4;
  }
  return 3;
}

std::vector<platform::GameArgument> doorstop_arguments(const stdfs::path& profile_dir, std::string_view profile_id) {
  using platform::GameArgument;
  auto core = profile_dir / "BepInEx" / "core";
  bool v4 = doorstop_major_version(profile_dir) >= 4;
  return {
      GameArgument::plain(v4 ? "--doorstop-enabled" : "--doorstop-enable"),
      GameArgument::plain("true"),
      GameArgument::plain(v4 ? "--doorstop-target-assembly" : "--doorstop-target"),
      GameArgument::path(core / "BepInEx.Preloader.dll"),
      GameArgument::plain(v4 ? "--doorstop-mono-dll-search-path-override" : "--doorstop-dll-search-override"),
      GameArgument::path(core),
      GameArgument::plain("--r2profile"),
      GameArgument::plain(std::string(profile_id)),
  };
}

}  // namespace kelvo::thunderstore

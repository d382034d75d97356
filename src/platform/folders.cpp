#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;

// A variable that names an absolute path; the XDG rules say a relative value
// is invalid and must be ignored.
std::optional<stdfs::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  stdfs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p.lexically_normal();
}

Result<stdfs::path> xdg_folder(const char* variable, const stdfs::path& below_home) {
  if (auto p = absolute_from_env(variable)) return *p;
  KELVO_ASSIGN_OR_RETURN(auto home, home_folder());
  return home / below_home;
}

}  // namespace

Result<stdfs::path> home_folder() {
  if (auto p = absolute_from_env("HOME")) return *p;
  // No usable HOME (a service, a stripped environment): ask the user database.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
      return stdfs::path(found->pw_dir).lexically_normal();
    break;
  }
  return fail("The home folder could not be found: HOME is not set to an absolute path and the user database has no home for this user.");
}

Result<stdfs::path> local_app_data_folder() {
  return xdg_folder("XDG_DATA_HOME", stdfs::path(".local") / "share");
}

Result<stdfs::path> roaming_app_data_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

Result<stdfs::path> cache_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

Result<stdfs::path> launcher_data_folder() {
  KELVO_ASSIGN_OR_RETURN(auto base, local_app_data_folder());
  return base / kAppIdentifier;
}

Result<stdfs::path> launcher_roaming_folder() {
  KELVO_ASSIGN_OR_RETURN(auto base, roaming_app_data_folder());
  return base / kAppIdentifier;
}

Status ensure_private_folder(const stdfs::path& folder) {
  if (folder.empty()) return fail("The folder to create has no name.");
  std::error_code ec;
  auto st = stdfs::status(folder, ec);
  if (stdfs::is_directory(st)) return ok();
  if (stdfs::exists(st))
    return fail(fmt::format("{} exists but is not a folder.", folder.string()));

  // Create each missing level with 0700: the XDG rules ask for it, and a
  // folder that holds secrets must never be readable by others, not even for
  // a moment between mkdir and chmod (mkdir's mode is already 0700).
  std::vector<stdfs::path> missing;
  for (stdfs::path p = folder; !p.empty(); p = p.parent_path()) {
    auto s = stdfs::status(p, ec);
    if (stdfs::exists(s)) {
      if (!stdfs::is_directory(s))
        return fail(fmt::format("{} exists but is not a folder.", p.string()));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST && stdfs::is_directory(*it, ec)) continue;  // made by someone else meanwhile
      return fail(fmt::format("The folder {} could not be created: {}.", it->string(), std::strerror(err)));
    }
    // A umask can only take bits away; set the mode explicitly anyway so an
    // odd umask never leaves the owner without access.
    ::chmod(it->c_str(), 0700);
  }
  return ok();
}

Status narrow_to_private_folder(const stdfs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return fail(fmt::format("The launcher data folder could not be made private ({}).", std::strerror(errno)));
  if ((st.st_mode & 077) == 0) return ok();
  errno = 0;
  if (::chmod(folder.c_str(), st.st_mode & 07700) != 0 || ::stat(folder.c_str(), &st) != 0 ||
      (st.st_mode & 077) != 0) {
    const int err = errno;
    return fail(fmt::format("The launcher data folder could not be made private ({}).",
                            err != 0 ? std::strerror(err) : "its mode did not change"));
  }
  return ok();
}

}  // namespace kelvo::platform

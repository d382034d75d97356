#pragma once
// What an instance could put on a server: the jars directly in `mods` and
// every file below `config` and `defaultconfigs`, each with its size, its
// SHA-256 and a first guess of its side; and the rules for the relative
// deployment paths that the local walk and the server side share.
//
// Personal and launcher files never leave the computer (keys, token and
// account files, the launcher's bridge and client settings, hidden, disabled
// and partial files). Links are refused, never followed, and a file is read
// only when it opened as a regular file without following a link and without
// blocking, so a FIFO or device in `config` cannot hang a preview.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "deploy/deploy_records.hpp"

namespace kelvo::deploy {

inline constexpr std::uint64_t kDeployFileLimit = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kDeployTotalLimit = 4ull * 1024 * 1024 * 1024;
inline constexpr std::size_t kDeployFileCount = 5000;
inline constexpr int kDeployDepthLimit = 12;

// 1 to 500 bytes; no ':', backslash or control character; "/"-separated
// parts that are neither empty nor start with '.'.
bool is_safe_relative_path(std::string_view path);
// A safe path that is a jar directly in mods/, or a file at any depth below
// config/ or defaultconfigs/.
bool is_deployable_path(std::string_view path);
// The base without trailing '/', a '/', and the name.
std::string join_remote_path(std::string_view base, std::string_view name);

// A descriptor for reading a local file (close-on-exec), or -1 unless it
// opened as a regular file: no link is followed and a FIFO's open does not
// wait for a writer.
int open_regular(const std::filesystem::path& path);

struct FileDigest {
  std::string sha256;
  std::uint64_t bytes = 0;
};
// SHA-256 and size of one local file, read in 64 KiB blocks; a link, FIFO,
// device or folder is "A modpack file cannot be opened.".
Result<FileDigest> hash_deployable_file(const std::filesystem::path& path);

// "server", "client" or "unknown" from a Fabric jar's fabric.mod.json;
// "unknown" for every other loader and whatever cannot be read.
std::string detect_mod_side(const std::filesystem::path& jar, std::string_view loader);

// The instance's deployable files (canonical instance folder), sorted by
// path in byte order, every one with action "add".
Result<std::vector<DeployFile>> collect_deployable_files(const std::filesystem::path& instance_folder,
                                                         std::string_view loader);

}  // namespace kelvo::deploy

#pragma once
// A temporary folder removed at the end of the test, and an environment
// scope that points XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and HOME
// into it so the code under test never touches the real user folders.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelvo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Writes a file (creating parents) and returns its path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;
  std::string read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

// Sets environment variables for its lifetime and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  void remember(const std::string& name);
};

// A TempDir whose XDG_* and HOME variables point inside it:
// data = <root>/data, config = <root>/config, cache = <root>/cache, home = <root>/home.
// The launcher data folder is then <root>/data/dev.kelvo.launcher.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_ / "data"; }
  std::filesystem::path launcher_data() const { return dir_ / "data" / "dev.kelvo.launcher"; }
  TempDir& dir() { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace kelvo::testing

/*
 * Gives a test a private folder and private environment variables, and undoes both in destructors.
 * TempHome joins them: its folder is made before the variables point into it, and they are
 * restored before the folder is removed, because members are destroyed in reverse order.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace kelvo::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = (base / "kelvo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Symlinks in the temporary path are resolved, so path_ compares equal to resolved paths.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // Errors go into ec because a destructor must not throw.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symlinks, so links are skipped to leave their targets alone. A
    // folder is opened up before the iterator steps into it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The iterator does not visit the top folder itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& rel, std::string_view content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

// A missing file reads as an empty string.
std::string TempDir::read(const std::filesystem::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value is kept: after 1, set to 2 and then 3, the destructor restores 1.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

TempHome::TempHome() {
  for (auto sub : {"data", "config", "cache", "home"}) std::filesystem::create_directories(dir_ / sub);
  env_.set("XDG_DATA_HOME", (dir_ / "data").string());
  env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
  env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
  env_.set("HOME", (dir_ / "home").string());
}

}  // namespace kelvo::testing

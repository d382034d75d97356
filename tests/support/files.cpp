/*
 * Writes and reads files byte for byte and lists folders in a fixed order; a failed write is
 * reported to the running test, while reading and listing stay quiet about errors.
 */
#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kelvo::testing {

namespace stdfs = std::filesystem;

stdfs::path put(const stdfs::path& path, std::string_view content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "could not write " << path;
  return path;
}

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // On failure the iterator made with an error code equals the end, so the loop does not run.
  for (const auto& e : stdfs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  // The order of directory entries is unspecified; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // increment() reports an error through `ec` where ++ would throw; the walk then stops and keeps
  // the paths found so far.
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(stdfs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvo::testing

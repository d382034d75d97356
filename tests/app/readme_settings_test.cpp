// The README's settings table is the one place a newcomer looks for what an
// installation can set: every member the program reads from
// kelvo-settings.json and every environment variable it takes as a setting
// must be a row there, the member and its variable in the same row.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The rows of the table under "## Settings".
std::vector<std::string> settings_rows(const std::string& readme) {
  std::vector<std::string> rows;
  const auto start = readme.find("\n## Settings\n");
  if (start == std::string::npos) return rows;
  const auto end = readme.find("\n## ", start + 1);
  std::istringstream lines(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("| ")) rows.push_back(line);
  return rows;
}

bool row_names(const std::vector<std::string>& rows, const std::string& a, const std::string& b = {}) {
  for (const auto& row : rows) {
    const bool has_a = row.find("`" + a + "`") != std::string::npos;
    const bool has_b = b.empty() || row.find("`" + b + "`") != std::string::npos;
    if (has_a && has_b) return true;
  }
  return false;
}

TEST(ReadmeSettings, EverySettingTheProgramReadsIsARowOfTheTable) {
  const stdfs::path source = KELVO_SOURCE_DIR;
  const auto rows = settings_rows(slurp(source / "README.md"));
  ASSERT_FALSE(rows.empty()) << "README.md has no table under \"## Settings\"";

  // (variable, member) pairs as the readers name them, and every variable.
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> variables;
  const std::regex pair_call(R"re(\(\s*"((?:KELVO|VITE|CURSEFORGE)_[A-Z0-9_]+)"\s*,\s*(?:[A-Za-z_][\w:.()]*\s*,\s*)?"([a-z][A-Za-z0-9]+)")re");
  const std::regex variable(R"re("((?:KELVO|VITE|CURSEFORGE)_[A-Z0-9_]+)")re");
  const std::regex named_pair(R"re(k(\w*)(?:Variable|Env)\s*=\s*"([A-Z0-9_]+)"[\s\S]{0,200}?k\1Setting\s*=\s*"([a-zA-Z0-9]+)")re");
  for (const auto& entry : stdfs::recursive_directory_iterator(source / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string text = slurp(entry.path());
    for (std::sregex_iterator m(text.begin(), text.end(), pair_call), end; m != end; ++m)
      pairs.emplace((*m)[1], (*m)[2]);
    for (std::sregex_iterator m(text.begin(), text.end(), named_pair), end; m != end; ++m)
      pairs.emplace((*m)[2], (*m)[3]);
    for (std::sregex_iterator m(text.begin(), text.end(), variable), end; m != end; ++m) {
      const std::string name = (*m)[1];
      // Seams of the test build and the build's own switch are not settings.
      if (name.starts_with("KELVO_TEST_") || name.starts_with("KELVO_BUILD_")) continue;
      variables.insert(name);
    }
  }
  ASSERT_FALSE(pairs.empty());
  for (const auto& [env, member] : pairs)
    EXPECT_TRUE(row_names(rows, member, env)) << "no row names both `" << member << "` and `" << env << "`";
  for (const auto& env : variables) EXPECT_TRUE(row_names(rows, env)) << "no row names `" << env << "`";
  // The two sentences a user meets without a CurseForge key point here.
  EXPECT_TRUE(row_names(rows, "curseforgeApiKey", "CURSEFORGE_API_KEY"));
}

}  // namespace

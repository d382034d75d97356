/*
 * Checks which Minecraft version and modloader pairs are accepted, using tables of independent
 * cases. Loader names match in any letter case, and a bad version and a bad loader are refused
 * with the same message.
 */
#include "servers/server_versions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/matchers.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;

constexpr const char* kRefused = "Choose a valid Minecraft version and server modloader.";

TEST(ServerVersions, AcceptsReleaseSnapshotAndLoaderInAnyCase) {
  for (auto [version, loader] : {std::pair{"1.20.1", "fabric"}, {"24w06a", "Vanilla"}, {"1.21.1", "NEOFORGE"},
                                 {"1.12.2", "Forge"}, {"23w13a_or_b", "quilt"}, {"26.2-rc-2", "fabric"}})
    EXPECT_THAT(validate_version_and_loader(version, loader), HoldsValue()) << version << " " << loader;
  // Forty characters is the longest accepted version; the 41 of too_long below are refused.
  EXPECT_THAT(validate_version_and_loader(std::string(40, '1'), "forge"), HoldsValue());
}

TEST(ServerVersions, RefusesBadVersionsAndUnknownLoaders) {
  const std::string too_long(41, '1');
  // The loader is matched whole, without trimming, so "fabric " with its final space fails.
  for (auto [version, loader] :
       {std::pair<std::string, std::string>{"", "fabric"}, {too_long, "fabric"}, {"1.20 1", "fabric"},
        {"1.14 Pre-Release 1", "forge"}, {"1.20/1", "forge"}, {"1.20.1", "liteloader"}, {"1.20.1", ""},
        {"1.20.1", "fabric "}, {"1.20.1", "neo-forge"}, {"1.2\xc3\xa9", "forge"}})
    EXPECT_THAT(validate_version_and_loader(version, loader), FailsSaying(kRefused)) << version << "|" << loader;
}

}  // namespace
}  // namespace kelvo::servers

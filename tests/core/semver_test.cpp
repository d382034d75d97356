// SemVer precedence: pre-releases before their release, numeric identifiers
// by value, build metadata as the last tie-break.

#include "core/semver.hpp"

#include <gtest/gtest.h>

namespace kelvo::core {
namespace {

TEST(SemVerOrdering, FollowsPrecedenceThenBuildMetadata) {
  auto v = [](const char* s) { return *parse_semver(s); };
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_LT(v("1.0.0-rc.1"), v("1.0.0"));
  EXPECT_LT(v("1.0.0"), v("1.0.0+a"));
  EXPECT_LT(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_LT(v("1.0.0+2"), v("1.0.0+10"));
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+a"));
  EXPECT_LT(v("1.9.0"), v("1.10.0"));
}

}  // namespace
}  // namespace kelvo::core

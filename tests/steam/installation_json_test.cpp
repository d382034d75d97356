// The installation answer's first members, which the Thunderstore and
// Bloons TD 6 pages both read.

#include <gtest/gtest.h>

#include "steam/installation_json.hpp"

namespace kelvo::steam {
namespace {

TEST(InstallationJson, KeepsTheMemberOrderAndNullsWhatIsAbsent) {
  const auto found = installation_json(true, "960090", "/steam/common/BloonsTD6", "/steam/common/BloonsTD6/BloonsTD6.exe",
                                       "123");
  EXPECT_EQ(found.dump(),
            R"({"installed":true,"appId":"960090","installDir":"/steam/common/BloonsTD6",)"
            R"("executablePath":"/steam/common/BloonsTD6/BloonsTD6.exe","buildId":"123"})");
  const auto missing = installation_json(false, "960090", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(missing.dump(),
            R"({"installed":false,"appId":"960090","installDir":null,"executablePath":null,"buildId":null})");
}

}  // namespace
}  // namespace kelvo::steam

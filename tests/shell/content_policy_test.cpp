// The app origin's Content-Security-Policy and the social backend origin it
// admits.
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "shell/content_policy.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

// Pins the policy as one exact string when only a connection is given, so a reordered or added
// directive fails, then looks for fragments once a social origin joins it. The later tests get
// that origin by two routes, a table of raw addresses and a settings file on disk. Both yield an
// optional, where nullopt means there is no origin to admit.
TEST(ContentPolicy, AdmitsTheAppThePictureHostsAndTheGivenConnectionsOnly) {
  EXPECT_EQ(content_security_policy({{"ws://127.0.0.1:4000"}, std::nullopt}),
            "default-src 'self'; script-src 'self'; style-src 'self'; "
            "img-src 'self' data: blob: kelvo-asset: https://cdn.modrinth.com https://media.forgecdn.net "
            "https://gcdn.thunderstore.io https://hcdn.thunderstore.io; font-src 'self' data:; "
            "connect-src 'self' kelvo-asset: ws://127.0.0.1:4000; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
  // One origin lands in two directives: img-src takes it as it is, while connect-src also gets the
  // wss form of the same host.
  const auto with_social = content_security_policy({{}, std::string("https://abc.supabase.co")});
  EXPECT_NE(with_social.find("https://hcdn.thunderstore.io https://abc.supabase.co;"), std::string::npos) << with_social;
  EXPECT_NE(with_social.find("connect-src 'self' kelvo-asset: https://abc.supabase.co wss://abc.supabase.co;"),
            std::string::npos)
      << with_social;
}

TEST(ContentPolicy, TheSocialOriginIsTheSchemeHostAndPortOfAnHttpsAddress) {
  // Accepted addresses come back trimmed, lower-cased and cut after host and port. The row holding
  // "; script-src *" must give nothing, because a semicolon inside the policy text would start a
  // directive of its own.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://abc.supabase.co", "https://abc.supabase.co"},
      {" https://ABC.supabase.co/rest/v1?x=1 ", "https://abc.supabase.co"},
      {"https://127.0.0.1:54321/", "https://127.0.0.1:54321"},
      {"http://abc.supabase.co", std::nullopt},
      {"https://user:pw@abc.supabase.co", std::nullopt},
      {"https://abc.supabase.co; script-src *", std::nullopt},
      {"abc.supabase.co", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(social_origin_of(address), origin) << address;
}

TEST(ContentPolicy, TheSocialOriginComesFromTheSettingsFile) {
  testing::TempDir dir;
  EXPECT_EQ(social_backend_origin(dir.path()), std::nullopt);
  ASSERT_TRUE(fs::write_atomic(dir.path() / "kelvo-settings.json", R"({"socialBackendUrl":"https://p.supabase.co/"})")
                  .has_value());
  // The file's value is compared only while this variable is unset, so the environment of the test
  // run cannot decide the result.
  if (std::getenv("VITE_SUPABASE_URL") == nullptr) {
    EXPECT_EQ(social_backend_origin(dir.path()), "https://p.supabase.co");
  }
}

}  // namespace
}  // namespace kelvo::shell

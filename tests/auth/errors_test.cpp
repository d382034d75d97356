// The sign-in error kinds, the XSTS code table, PKCE and where the
// Microsoft application id comes from.

#include <cctype>
#include <set>

#include <gtest/gtest.h>

#include "auth/errors.hpp"
#include "auth/microsoft.hpp"
#include "auth/state.hpp"
#include "auth/xbox.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::auth {
namespace {

// Checks the lookups and helpers that sign-in rests on, without a server or a sign-in. Error kinds
// go round a full circle, from kind to code and sentence, through Error and back to the kind. XSTS
// numbers are mapped to kinds and, separately, read out of response bodies. The client id test
// walks through its sources step by step, and its later steps rely on the variable and the
// settings file left by the earlier ones.
TEST(AuthErrors, EighteenKindsEachWithOwnCodeAndSentence) {
  auto kinds = all_auth_error_kinds();
  EXPECT_EQ(kinds.size(), 18u);
  std::set<std::string> codes, messages;
  for (auto kind : kinds) {
    std::string code(auth_error_code(kind));
    std::string message(auth_error_message(kind));
    SCOPED_TRACE(code);
    // The second member of insert's result is false for a value already present, so a code or
    // sentence shared by two kinds fails here.
    EXPECT_TRUE(codes.insert(code).second);
    EXPECT_TRUE(messages.insert(message).second);
    // The cast matters because islower is undefined for a negative char.
    for (char c : code) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_');
    ASSERT_FALSE(message.empty());
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(message.front())));
    EXPECT_EQ(message.back(), '.');
    EXPECT_EQ(auth_error_kind_from_code(code), kind);

    Error e = AuthError{kind, "while testing"}.to_error();
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, message);  // the detail stays out of the sentence
    EXPECT_EQ(auth_error_kind(e), kind);
  }
  // The codes the window acts on exist.
  for (std::string_view c : {"session_expired", "token_refresh_failed", "minecraft_not_owned", "login_cancelled"})
    EXPECT_TRUE(codes.count(std::string(c))) << c;
  EXPECT_FALSE(auth_error_kind(Error("A plain sentence.")).has_value());
}

TEST(AuthErrors, XstsCodesMapToTheirKinds) {
  // Three numbers have kinds of their own and the others, 0 included, fall back to
  // xbox_auth_failed. The large ones exceed 2147483647, so a signed 32-bit type could not hold
  // them.
  const std::vector<std::pair<std::uint64_t, AuthErrorKind>> table = {
      {2148916233ULL, AuthErrorKind::xbox_profile_missing},
      {2148916235ULL, AuthErrorKind::xbox_region_unavailable},
      {2148916238ULL, AuthErrorKind::xbox_child_account},
      {2148916227ULL, AuthErrorKind::xbox_auth_failed},
      {2148916229ULL, AuthErrorKind::xbox_auth_failed},
      {2148916234ULL, AuthErrorKind::xbox_auth_failed},
      {2148916236ULL, AuthErrorKind::xbox_auth_failed},
      {0, AuthErrorKind::xbox_auth_failed},
  };
  for (const auto& [xerr, kind] : table) EXPECT_EQ(xsts_error_kind(xerr), kind) << xerr;

  // XErr may be a number or a string of digits. "12x" must be refused whole and not read as 12,
  // and -1 must not wrap round to a huge unsigned value.
  EXPECT_EQ(read_xerr(R"({"Identity":"0","XErr":2148916233,"Message":""})"), 2148916233ULL);
  EXPECT_EQ(read_xerr(R"({"XErr":"2148916238"})"), 2148916238ULL);
  EXPECT_EQ(read_xerr(R"({"XErr":"12x"})"), std::nullopt);
  EXPECT_EQ(read_xerr(R"({"XErr":-1})"), std::nullopt);
  EXPECT_EQ(read_xerr(""), std::nullopt);
}

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  Pkce a = make_pkce(), b = make_pkce();
  // 43 characters is the shortest verifier RFC 7636 allows.
  EXPECT_EQ(a.verifier.size(), 43u);
  for (char c : a.verifier)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
}

TEST(ClientId, FromTheEnvironmentElseTheSettingsElseNone) {
  kelvo::testing::TempDir dir;
  kelvo::testing::ScopedEnv env;
  // The machine running the test may have this variable set, and it would win over the file.
  env.unset("VITE_MICROSOFT_CLIENT_ID");
  EXPECT_EQ(configured_client_id(dir.path()), std::nullopt);

  dir.write("kelvo-settings.json", R"({"theme":"dark","microsoftClientId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})");
  EXPECT_EQ(configured_client_id(dir.path()), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

  env.set("VITE_MICROSOFT_CLIENT_ID", "00000000402b5328");
  EXPECT_EQ(configured_client_id(dir.path()), "00000000402b5328");

  // A value that is not an id is none, never sent as it stands.
  env.set("VITE_MICROSOFT_CLIENT_ID", "x&redirect_uri=https://evil.example");
  // The settings file still holds a good id, so a malformed variable does not fall through to the
  // file.
  EXPECT_EQ(configured_client_id(dir.path()), std::nullopt);
  env.unset("VITE_MICROSOFT_CLIENT_ID");
  // With the variable gone the file is read again, and a value of the wrong type counts as no id,
  // just like the unreadable file below.
  dir.write("kelvo-settings.json", R"({"microsoftClientId":42})");
  EXPECT_EQ(configured_client_id(dir.path()), std::nullopt);
  dir.write("kelvo-settings.json", "not json");
  EXPECT_EQ(configured_client_id(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace kelvo::auth

// The account store: round trip, a private file replaced atomically, no
// secret in clear, a store from another key refused (never reset), and
// sign-out.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "platform/protect.hpp"

namespace kelvo::auth::test {
namespace {

// Puts the account store through its states by way of one file, the one at state->store_path():
// absent, written from records built by hand, written by a sign-in against the fake Microsoft
// service, sealed with another key, or damaged. The tests then load it, resolve the active account
// or sign out, and compare error codes and the raw bytes on disk. Those bytes matter as much as
// the codes: a refused store has to stay as it was, and only a sign-in may put a new one in its
// place.
StoredAccount sample(std::string id, std::string name) {
  StoredAccount a;
  a.account.id = std::move(id);
  a.account.username = std::move(name);
  a.account.skinPath = std::nullopt;
  a.account.ownsJava = true;
  a.microsoftRefreshToken = "M.C5_BAY.sample-refresh-token";
  a.minecraftAccessToken = "eyJhbGciOiJIUzI1NiJ9.sample-minecraft-token";
  // Fixed instants instead of the clock's, so two samples differ only in id and name until a test
  // changes them.
  a.minecraftExpiresAt = 1718000000000;
  a.updatedAt = 1717913600000;
  return a;
}

// No file is a normal state, not an error: loading gives an empty store and signing out succeeds
// with nothing to do.
TEST_F(AuthFixture, MissingStoreHoldsNoAccounts) {
  auto store = load_account_store(*state);
  ASSERT_TRUE(store.has_value()) << store.error().describe();
  EXPECT_TRUE(store->accounts.empty());
  EXPECT_FALSE(store->activeAccountId.has_value());
  auto active = resolve_active_account(*state);
  ASSERT_TRUE(active.has_value());
  // Two layers: the outer value says the lookup worked, the inner one that an account is active.
  // Here the first holds and the second does not.
  EXPECT_FALSE(active->has_value());
  EXPECT_TRUE(sign_out_active(*state).has_value());
  // None of the three calls above may create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(state->store_path()));
}

TEST_F(AuthFixture, StoreRoundTripsAndIsPrivate) {
  StoredAccounts store;
  store.accounts.push_back(sample("0123456789abcdef0123456789abcdef", "Alex"));
  auto second = sample("fedcba9876543210fedcba9876543210", "Steve");
  // The first record leaves skinPath empty and this one fills it and sets sessionState, so both
  // forms of the optional path go through the file.
  second.account.skinPath = (home.launcher_data() / "skins" / "x.png").string();
  second.account.sessionState = "expired";
  store.accounts.push_back(second);
  store.activeAccountId = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(write_account_store_file(state->store_path(), store).has_value());

  auto back = load_account_store(state->store_path());
  ASSERT_TRUE(back.has_value()) << back.error().describe();
  // Comparing the compact JSON of both stores covers every field the writer puts out, the order of
  // the accounts and the active id in one step.
  EXPECT_EQ(json::to_compact(write_stored_accounts(*back)), json::to_compact(write_stored_accounts(store)));

  struct stat st{};
  ASSERT_EQ(::stat(state->store_path().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone: 0100600 &
  // 0777 is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // No temporary is left beside it.
  std::size_t files = 0;
  // The name is searched anywhere, not just at its start, so a temporary with a prefix or a suffix
  // would count too. The one match expected is the store itself.
  for (const auto& entry : std::filesystem::directory_iterator(home.launcher_data()))
    if (entry.path().filename().string().find(".account-session") != std::string::npos) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(AuthFixture, StoreFileHoldsNoSecretInClear) {
  auto account = sign_in();
  ASSERT_TRUE(account.has_value()) << account.error().describe();
  const std::string bytes = store_bytes();
  auto secrets = ms.secrets();
  // With no secrets to look for, the loop below would pass without checking anything.
  ASSERT_FALSE(secrets.empty());
  for (const auto& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s;
  // Not even the record's shape shows.
  for (std::string_view word : {"microsoftRefreshToken", "minecraftAccessToken", "Notch", "069a79f4"})
    EXPECT_EQ(bytes.find(word), std::string::npos) << word;
}

TEST_F(AuthFixture, StoreFromAnotherKeyIsLockedAndKeptAsItWas) {
  ASSERT_TRUE(sign_in().has_value());
  const std::string before = store_bytes();
  // Another user's or computer's key: the key file is replaced by a new one.
  auto key_file = platform::default_key_file();
  ASSERT_TRUE(key_file.has_value());
  // Removing the file alone would test a missing key. The protect call that follows is made only
  // for the new key it brings about; its output is not used.
  std::filesystem::remove(*key_file);
  ASSERT_TRUE(platform::protect_with_dpapi("new key").has_value());

  EXPECT_EQ(code_of(load_account_store(*state)), "account_store_locked");
  EXPECT_EQ(code_of(resolve_active_account(*state)), "account_store_locked");
  // Signing out has to refuse as well: it would otherwise rewrite a store whose other accounts it
  // could not read.
  EXPECT_EQ(code_of(sign_out_active(*state)), "account_store_locked");
  EXPECT_EQ(store_bytes(), before);
}

TEST_F(AuthFixture, DamagedStoreIsLockedNotReset) {
  // The empty case marks the border with a missing store: a file of zero bytes is locked, while no
  // file at all counts as no accounts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain JSON", R"({"accounts":[],"activeAccountId":null})"},
      {"truncated", "KDP1\x01\x02\x03"},
      {"empty", ""},
  };
  // The file is written here before any sign-in, so the test makes its folder itself.
  std::filesystem::create_directories(home.launcher_data());
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(fs::write_atomic(state->store_path(), bytes).has_value());
    EXPECT_EQ(code_of(load_account_store(*state)), "account_store_locked");
    EXPECT_EQ(code_of(resolve_active_account(*state)), "account_store_locked");
    EXPECT_EQ(store_bytes(), bytes);
  }
  // Protected, but not a store.
  auto blob = platform::protect_with_dpapi(R"({"accounts":[{"account":{"id":"../x"}}]})");
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(fs::write_atomic(state->store_path(), *blob).has_value());
  EXPECT_EQ(code_of(load_account_store(*state)), "account_store_locked");
}

// Signing in is the way out of a locked store, where loading, resolving and signing out all stop.
TEST_F(AuthFixture, SignInOverALockedStoreSetsTheOldFileAside) {
  std::filesystem::create_directories(home.launcher_data());
  ASSERT_TRUE(fs::write_atomic(state->store_path(), "unreadable here").has_value());
  auto account = sign_in();
  ASSERT_TRUE(account.has_value()) << account.error().describe();
  auto store = load_account_store(*state);
  ASSERT_TRUE(store.has_value());
  // An optional without a value never equals a string, so this also proves that an account is
  // active.
  EXPECT_EQ(store->activeAccountId, account->id);
  // The unreadable file is still there, untouched, under another name.
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(home.launcher_data())) {
    auto name = entry.path().filename().string();
    // rfind with position 0 tests for a prefix. The new store carries the exact name and is left
    // out, which leaves just the file set aside.
    if (name != ".account-session.bin" && name.rfind(".account-session.bin", 0) == 0) {
      // The read takes a path relative to the home's root. Once a match is found, `kept ||` skips
      // further reads and keeps the result true.
      kept = kept || home.dir().read(std::filesystem::relative(entry.path(), home.root())) == "unreadable here";
      EXPECT_FALSE(fs::is_temporary_name(name)) << name << ": a sweep of leftovers would take it";
    }
  }
  EXPECT_TRUE(kept);
}

TEST_F(AuthFixture, SignOutRemovesTheActiveAccountAndLeavesNoneActive) {
  auto first = sign_in();
  ASSERT_TRUE(first.has_value());
  // Another profile id makes the second sign-in a second account; with the same id it would renew
  // the first, as the end of this test shows.
  auto scenario = ms.scenario();
  scenario.profile_id = "0123456789abcdef0123456789abcdef";
  scenario.profile_name = "Second";
  ms.set(scenario);
  auto second = sign_in();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->skinPath.has_value());
  ASSERT_TRUE(first->skinPath.has_value());

  ASSERT_TRUE(sign_out_active(*state).has_value());
  auto store = load_account_store(*state);
  ASSERT_TRUE(store.has_value());
  // The remaining account is not promoted: after a sign-out the user has to choose again.
  EXPECT_FALSE(store->activeAccountId.has_value());
  ASSERT_EQ(store->accounts.size(), 1u);
  EXPECT_EQ(store->accounts[0].account.id, first->id);
  // The skin file goes with its account, and the other account's skin must survive.
  EXPECT_FALSE(std::filesystem::exists(*second->skinPath));
  EXPECT_TRUE(std::filesystem::exists(*first->skinPath));

  auto active = resolve_active_account(*state);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(active->has_value());

  // Nothing active: signing out again changes nothing.
  const std::string before = store_bytes();
  ASSERT_TRUE(sign_out_active(*state).has_value());
  EXPECT_EQ(store_bytes(), before);

  // Signing in with the remaining account makes it active again.
  ms.set(kelvo::testing::FakeMicrosoftScenario{});
  auto again = sign_in();
  ASSERT_TRUE(again.has_value());
  store = load_account_store(*state);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->activeAccountId, first->id);
  // Still one: signing in with a known id replaces the record and does not add another.
  EXPECT_EQ(store->accounts.size(), 1u);
}

}  // namespace
}  // namespace kelvo::auth::test

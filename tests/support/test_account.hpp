#pragma once
// The account the tests play with: a Minecraft profile as the account store
// keeps it after a sign-in, written straight into a store (never signed in
// over the network), and the sign-in application id of the test worlds.

#include <chrono>
#include <string>
#include <string_view>

#include "auth/token_store.hpp"

namespace kelvo::testing {

inline constexpr std::string_view kTestAccessToken = "mc-access-5e1f3a9c7d2b4e60";
inline constexpr std::string_view kTestRefreshToken = "M.R3_BAY.refresh-0c4d";
inline constexpr std::string_view kTestProfileId = "069a79f444e94726a5befca90e38aaf5";
inline constexpr std::string_view kTestPlayer = "Steve";
inline constexpr std::string_view kTestClientId = "7f3f2c1e-5a2b-4c9d-8e7f-1a2b3c4d5e6f";

// A store holding only the test account, active, its game token valid for
// an hour from now.
inline auth::StoredAccounts test_account_store(bool owns_java = true,
                                               std::string access_token = std::string(kTestAccessToken)) {
  auth::StoredAccount account;
  account.account.id = std::string(kTestProfileId);
  account.account.username = std::string(kTestPlayer);
  account.account.ownsJava = owns_java;
  account.microsoftRefreshToken = std::string(kTestRefreshToken);
  account.minecraftAccessToken = std::move(access_token);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  account.minecraftExpiresAt = now + 3'600'000;
  account.updatedAt = now;
  auth::StoredAccounts store;
  store.accounts.push_back(account);
  store.activeAccountId = account.account.id;
  return store;
}

}  // namespace kelvo::testing

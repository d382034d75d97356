#pragma once
// The account store `.account-session.bin` in the launcher data folder: the
// JSON of `StoredAccounts`, protected with the platform's data protection and
// replaced atomically with mode 0600. A missing file holds no accounts; a file
// that cannot be read or unprotected is `account_store_locked`, never silently
// treated as empty.
//
// Stored JSON (before protection):
//   {"accounts":[{"account":{"id":"069a79f444e94726a5befca90e38aaf5","username":"Notch",
//                            "skinPath":"/…/skins/069a….png","ownsJava":true,
//                            "sessionState":"active"},
//                 "microsoftRefreshToken":"M.C5…","minecraftAccessToken":"eyJ…",
//                 "minecraftExpiresAt":1718000000000,"updatedAt":1717913600000}],
//    "activeAccountId":"069a79f444e94726a5befca90e38aaf5"}
// Times are milliseconds since the Unix epoch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::auth {

inline constexpr std::string_view kAccountStoreFileName = ".account-session.bin";
inline constexpr std::string_view kSkinsFolderName = "skins";
inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionExpired = "expired";

// An account as the window and the game launch see it.
struct PublicAccount {
  std::string id;        // Minecraft profile id, 32 lower-case hex digits
  std::string username;  // player name
  std::optional<std::string> skinPath;  // a file in the `skins` folder, when downloaded
  bool ownsJava = false;
  std::string sessionState{kSessionActive};  // "active" or "expired"
};
json::Json write_public_account(const PublicAccount& account);
Result<PublicAccount> read_public_account(const json::Record& record);

// One stored account with its secrets.
struct StoredAccount {
  PublicAccount account;
  std::string microsoftRefreshToken;
  std::string minecraftAccessToken;
  std::int64_t minecraftExpiresAt = 0;  // ms since epoch
  std::int64_t updatedAt = 0;           // ms since epoch
};
json::Json write_stored_account(const StoredAccount& account);
Result<StoredAccount> read_stored_account(const json::Record& record);

// The whole store: any number of accounts and the active one.
struct StoredAccounts {
  std::vector<StoredAccount> accounts;
  std::optional<std::string> activeAccountId;

  // The account with `id`, or null.
  StoredAccount* find(std::string_view id);
  const StoredAccount* find(std::string_view id) const;
  // The active account, or null when none is active or it is not stored.
  const StoredAccount* active() const;
  // Replaces the account with the same id, or appends it.
  void upsert(StoredAccount account);
  // Removes the account with `id`; clears the active id when it was active.
  // Answers whether an account was removed.
  bool remove(std::string_view id);
};
json::Json write_stored_accounts(const StoredAccounts& store);
Result<StoredAccounts> read_stored_accounts(const json::Value& root);

// Reads and unprotects the store file. Missing: no accounts, no active id.
// Any other failure: `account_store_locked`.
Result<StoredAccounts> read_account_store_file(const std::filesystem::path& path);
// Protects and writes the store atomically with mode 0600, creating the
// folder (private) when missing. Failure: `account_store_failed`, the file as
// it was.
Status write_account_store_file(const std::filesystem::path& path, const StoredAccounts& store);

// True for a Minecraft profile id as stored: 32 lower-case hex digits.
bool is_profile_id(std::string_view id);

}  // namespace kelvo::auth

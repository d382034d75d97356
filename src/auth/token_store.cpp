/*
 * Keeps the signed-in accounts and their tokens in one DPAPI-protected file. Writing turns the
 * structures into JSON, protects the text and replaces the file; reading goes the same way back
 * and checks each account. Read failures are reported as account_store_locked and write failures
 * as account_store_failed. No lock is taken here, so a caller that reads, changes and writes must
 * hold the store mutex of AuthState throughout.
 */
#include "auth/token_store.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "auth/errors.hpp"
#include "core/fs.hpp"
#include "platform/folders.hpp"
#include "platform/protect.hpp"

namespace kelvo::auth {
namespace {

// A store of a few accounts is a few kilobytes; the cap keeps a stray file
// from being read whole.
constexpr std::uint64_t kMaxStoreBytes = 4u * 1024u * 1024u;

}  // namespace

// Upper-case digits are refused on purpose of comparison: ids are matched as exact text, so each
// needs a single spelling. normalise_profile_id lowers them before it asks here.
bool is_profile_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The member names are the stored format and must match read_public_account; renaming one makes
// existing stores unreadable. No token is written here.
json::Json write_public_account(const PublicAccount& a) {
  json::Json j = json::Json::object();
  j["id"] = a.id;
  j["username"] = a.username;
  j["skinPath"] = json::text_or_null(a.skinPath);
  j["ownsJava"] = a.ownsJava;
  j["sessionState"] = a.sessionState;
  return j;
}

Result<PublicAccount> read_public_account(const json::Record& r) {
  PublicAccount a;
  KELVO_ASSIGN_OR_RETURN(a.id, r.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(a.username, r.req_string("username"));
  KELVO_ASSIGN_OR_RETURN(a.skinPath, r.opt_string("skinPath"));
  KELVO_ASSIGN_OR_RETURN(a.ownsJava, r.req_bool("ownsJava"));
  KELVO_ASSIGN_OR_RETURN(a.sessionState, r.req_string("sessionState"));
  // These checks run after all members are read, so a store with an odd id or state is rejected as
  // a whole. The messages give the place in the document, not the value.
  if (!is_profile_id(a.id)) return fail(fmt::format("{}/id is not a profile id", r.pointer()));
  if (a.sessionState != kSessionActive && a.sessionState != kSessionExpired)
    return fail(fmt::format("{}/sessionState is not \"active\" or \"expired\"", r.pointer()));
  return a;
}

// The result holds both tokens as plain text, so it must pass through protect_with_dpapi before it
// reaches the disk.
json::Json write_stored_account(const StoredAccount& s) {
  json::Json j = json::Json::object();
  j["account"] = write_public_account(s.account);
  j["microsoftRefreshToken"] = s.microsoftRefreshToken;
  j["minecraftAccessToken"] = s.minecraftAccessToken;
  j["minecraftExpiresAt"] = s.minecraftExpiresAt;
  j["updatedAt"] = s.updatedAt;
  return j;
}

Result<StoredAccount> read_stored_account(const json::Record& r) {
  StoredAccount s;
  KELVO_ASSIGN_OR_RETURN(auto account, r.req_record("account"));
  KELVO_ASSIGN_OR_RETURN(s.account, read_public_account(account));
  KELVO_ASSIGN_OR_RETURN(s.microsoftRefreshToken, r.req_string("microsoftRefreshToken"));
  KELVO_ASSIGN_OR_RETURN(s.minecraftAccessToken, r.req_string("minecraftAccessToken"));
  KELVO_ASSIGN_OR_RETURN(s.minecraftExpiresAt, r.req_i64("minecraftExpiresAt"));
  KELVO_ASSIGN_OR_RETURN(s.updatedAt, r.req_i64("updatedAt"));
  return s;
}

// The pointer leads into the accounts vector: adding or removing an account can invalidate it, so
// it should not be kept across upsert or remove.
StoredAccount* StoredAccounts::find(std::string_view id) {
  for (auto& a : accounts)
    if (a.account.id == id) return &a;
  return nullptr;
}

const StoredAccount* StoredAccounts::find(std::string_view id) const {
  for (const auto& a : accounts)
    if (a.account.id == id) return &a;
  return nullptr;
}

// Also null when the active id names no listed account, which can happen because
// read_stored_accounts does not compare the two.
const StoredAccount* StoredAccounts::active() const {
  if (!activeAccountId.has_value()) return nullptr;
  return find(*activeAccountId);
}

// A known id is overwritten in place and keeps its position; a new one goes to the end. The active
// account is left as it was, so the caller selects it separately.
void StoredAccounts::upsert(StoredAccount account) {
  if (auto* existing = find(account.account.id)) {
    *existing = std::move(account);
    return;
  }
  accounts.push_back(std::move(account));
}

bool StoredAccounts::remove(std::string_view id) {
  // remove_if moves the remaining accounts forward while it compares, so id must not be a view
  // into an account of this store.
  auto it = std::remove_if(accounts.begin(), accounts.end(),
                           [&](const StoredAccount& a) { return a.account.id == id; });
  // Has to be worked out before erase, which invalidates the iterator.
  bool removed = it != accounts.end();
  accounts.erase(it, accounts.end());
  // Clears the selection even if no account matched, so the removed id cannot stay active.
  if (activeAccountId.has_value() && *activeAccountId == id) activeAccountId.reset();
  return removed;
}

json::Json write_stored_accounts(const StoredAccounts& store) {
  json::Json j = json::Json::object();
  json::Json list = json::Json::array();
  for (const auto& a : store.accounts) list.push_back(write_stored_account(a));
  j["accounts"] = std::move(list);
  j["activeAccountId"] =
      json::text_or_null(store.activeAccountId);
  return j;
}

Result<StoredAccounts> read_stored_accounts(const json::Value& root) {
  KELVO_ASSIGN_OR_RETURN(auto r, root.as_record());
  StoredAccounts store;
  KELVO_ASSIGN_OR_RETURN(auto list, r.req_array("accounts"));
  for (const auto& item : list) {
    KELVO_ASSIGN_OR_RETURN(auto rec, item.as_record());
    KELVO_ASSIGN_OR_RETURN(auto account, read_stored_account(rec));
    // find returns the first match, so a second account with the same id could never be reached;
    // such a store is refused instead.
    if (store.find(account.account.id) != nullptr)
      return fail(fmt::format("{} repeats the account {}", item.pointer(), account.account.id));
    store.accounts.push_back(std::move(account));
  }
  KELVO_ASSIGN_OR_RETURN(store.activeAccountId, r.opt_string("activeAccountId"));
  return store;
}

Result<StoredAccounts> read_account_store_file(const std::filesystem::path& path) {
  if (path.empty()) return auth_fail(AuthErrorKind::account_store_locked, "no launcher data folder");
  auto bytes = fs::read_capped(path, kMaxStoreBytes);
  if (!bytes.has_value()) {
    // A missing file is the normal first start and gives an empty store. Other failures must stay
    // errors: if they looked empty too, the next write would replace the saved accounts.
    if (bytes.error().kind == fs::ReadFailure::missing) return StoredAccounts{};
    return auth_fail(AuthErrorKind::account_store_locked,
                     fmt::format("reading the account store: {}", bytes.error().detail));
  }
  auto plain = platform::unprotect_with_dpapi(*bytes);
  if (!plain.has_value())
    return auth_fail(AuthErrorKind::account_store_locked, "the account store could not be unprotected");
  auto doc = json::parse(*plain);
  if (!doc.has_value())
    // The parser's own text may quote the content, which holds tokens.
    return auth_fail(AuthErrorKind::account_store_locked, "the account store is not JSON");
  // Valid JSON of the wrong shape is also reported as locked, so the caller never receives a
  // partly filled store.
  auto store = read_stored_accounts(doc->root());
  if (!store.has_value())
    return auth_fail(AuthErrorKind::account_store_locked,
                     fmt::format("the account store is not readable: {}", store.error().message));
  return store;
}

Status write_account_store_file(const std::filesystem::path& path, const StoredAccounts& store) {
  if (path.empty()) return auth_fail(AuthErrorKind::account_store_failed, "no launcher data folder");
  std::error_code ec;
  // On an error exists answers false, so the folder is then created or the failure reported there.
  // An existing folder is left as it is.
  if (!std::filesystem::exists(path.parent_path(), ec)) {
    auto made = platform::ensure_private_folder(path.parent_path());
    if (!made.has_value())
      return auth_fail(AuthErrorKind::account_store_failed,
                       fmt::format("creating the launcher data folder: {}", made.error().message));
  }
  // The protected bytes are complete before the file is touched, so a failure here leaves the
  // previous store in place.
  auto blob = platform::protect_with_dpapi(json::to_compact(write_stored_accounts(store)));
  if (!blob.has_value())
    return auth_fail(AuthErrorKind::account_store_failed, "the account store could not be protected");
  // The permissions admit the owner alone, for reading and writing.
  auto written = fs::write_atomic(path, *blob,
                                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written.has_value())
    return auth_fail(AuthErrorKind::account_store_failed,
                     fmt::format("writing the account store: {}", written.error().message));
  return ok();
}

}  // namespace kelvo::auth

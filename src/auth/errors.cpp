/*
 * Holds the texts of the sign-in failures in one table and converts between kinds, codes and
 * `Error` values. Going from a kind to its texts is a direct index into the table, so the rows
 * must stand in enum order, which is checked at compile time. Going back from an `Error` searches
 * by code and then compares the message. `to_error` and `auth_error_kind` form a round trip that
 * depends on both texts staying as the table has them.
 */
#include "auth/errors.hpp"

#include <array>

namespace kelvo::auth {
namespace {

struct KindText {
  AuthErrorKind kind;
  std::string_view code;
  std::string_view message;
};

// A new kind needs a row at the same position as in the enum, and a higher size here and in
// `kOrder`.
constexpr std::array<KindText, 18> kKinds{{
    {AuthErrorKind::client_id_missing, "client_id_missing",
     "Microsoft sign-in is not set up in this copy of Kelvo Launcher. To use it, add a "
     "Microsoft application id as \"microsoftClientId\" to the launcher settings file "
     "kelvo-settings.json in the launcher's data folder, then restart Kelvo Launcher."},
    {AuthErrorKind::login_start_failed, "login_start_failed",
     "The Microsoft sign-in could not be started because the browser or the local sign-in "
     "listener is unavailable."},
    {AuthErrorKind::login_cancelled, "login_cancelled",
     "The Microsoft sign-in was cancelled or not finished within 5 minutes."},
    {AuthErrorKind::callback_rejected, "callback_rejected",
     "The sign-in answer did not belong to this sign-in and was refused. Please try again."},
    {AuthErrorKind::microsoft_auth_failed, "microsoft_auth_failed",
     "Microsoft did not accept the sign-in. Please try again."},
    {AuthErrorKind::token_refresh_failed, "token_refresh_failed",
     "The saved Microsoft session could not be renewed. Check the internet connection or sign "
     "in again."},
    {AuthErrorKind::session_expired, "session_expired",
     "Your Microsoft session has expired. Please sign in again."},
    {AuthErrorKind::xbox_auth_failed, "xbox_auth_failed",
     "Xbox Live did not accept this Microsoft account."},
    {AuthErrorKind::xbox_profile_missing, "xbox_profile_missing",
     "This Microsoft account has no Xbox profile. Create one at xbox.com, then sign in again."},
    {AuthErrorKind::xbox_child_account, "xbox_child_account",
     "This is a child account: an adult must add it to a Microsoft family before it can sign in."},
    {AuthErrorKind::xbox_region_unavailable, "xbox_region_unavailable",
     "Xbox Live is not available in the country or region of this Microsoft account."},
    {AuthErrorKind::minecraft_auth_failed, "minecraft_auth_failed",
     "The Minecraft services did not accept the Xbox Live sign-in."},
    {AuthErrorKind::minecraft_not_owned, "minecraft_not_owned",
     "This Microsoft account does not own Minecraft: Java Edition."},
    {AuthErrorKind::minecraft_profile_missing, "minecraft_profile_missing",
     "This account has no Minecraft profile yet. Create one at minecraft.net, then sign in again."},
    {AuthErrorKind::service_unavailable, "service_unavailable",
     "The Microsoft sign-in services could not be reached. Check the internet connection and try "
     "again."},
    {AuthErrorKind::invalid_answer, "invalid_answer",
     "A sign-in service sent an answer the launcher could not read."},
    {AuthErrorKind::account_store_locked, "account_store_locked",
     "The saved accounts could not be opened on this computer."},
    {AuthErrorKind::account_store_failed, "account_store_failed",
     "The saved accounts could not be saved. Nothing was changed."},
}};

// Compares each row's kind with its index, so `login_cancelled`, the third enumerator, must be in
// row 2. It walks the table and not the enum. A row left out at the end is filled with kind 0 and
// fails the comparison.
constexpr bool in_declaration_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  return true;
}
static_assert(in_declaration_order(), "the table follows the order of AuthErrorKind");

// A separate array of kinds alone, because the span that `all_auth_error_kinds` returns needs them
// side by side in memory. Being static, it outlives any span over it.
constexpr std::array<AuthErrorKind, 18> kOrder = [] {
  std::array<AuthErrorKind, 18> out{};
  for (std::size_t i = 0; i < kKinds.size(); ++i) out[i] = kKinds[i].kind;
  return out;
}();

const KindText& text_of(AuthErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::span<const AuthErrorKind> all_auth_error_kinds() { return kOrder; }

std::string_view auth_error_code(AuthErrorKind kind) { return text_of(kind).code; }
std::string_view auth_error_message(AuthErrorKind kind) { return text_of(kind).message; }

std::optional<AuthErrorKind> auth_error_kind_from_code(std::string_view code) {
  for (const auto& k : kKinds)
    if (k.code == code) return k.kind;
  return std::nullopt;
}

std::optional<AuthErrorKind> auth_error_kind(const Error& e) {
  auto kind = auth_error_kind_from_code(e.code);
  // The code alone is not enough: another part of the launcher could use a word such as
  // "service_unavailable" for its own error. Only the exact sentence from the table makes it a
  // sign-in error.
  if (!kind.has_value() || e.message != auth_error_message(*kind)) return std::nullopt;
  return kind;
}

Error AuthError::to_error() const {
  Error e(std::string(auth_error_code(kind)), std::string(auth_error_message(kind)));
  // The detail goes in as context and not into the sentence, which `auth_error_kind` compares word
  // for word.
  if (!detail.empty()) e.add_context(detail);
  return e;
}

// The codes are above 2147483647, the largest signed 32-bit value, hence the 64-bit parameter.
// 2148916238 gives `xbox_child_account`, while a code without a case, 0 included, gives
// `xbox_auth_failed`.
AuthErrorKind xsts_error_kind(std::uint64_t xerr) {
  // The refusal codes XSTS documents for consumer accounts. The ones the user
  // can act on get their own kind; bans, missing consent, adult verification
  // and parental limits are shown as a plain refusal.
  switch (xerr) {
    case 2148916233ULL:
      return AuthErrorKind::xbox_profile_missing;
    case 2148916235ULL:
      return AuthErrorKind::xbox_region_unavailable;
    case 2148916238ULL:
      return AuthErrorKind::xbox_child_account;
    default:
      return AuthErrorKind::xbox_auth_failed;
  }
}

}  // namespace kelvo::auth

#pragma once
// Data protection for secrets at rest (the account store, the social
// session, saved servers), standing in for the Windows data-protection API.
//
// AES-256-GCM with a random 32-byte key. The user's key lives in the
// desktop's Secret Service when one runs (so a copy of the data folder does
// not carry it), else in a 0600 file beside the data (`.kelvo-data-key` in the
// launcher data folder); an existing key file moves into the keyring once one
// answers. The fixed entropy string is the associated data. The blob is versioned: "KDP1" | 12-byte nonce |
// ciphertext | 16-byte tag. A missing or changed key, a wrong entropy or a
// tampered blob is an error, never a silent reset: the caller decides.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::platform {

// The fixed optional entropy shared by every caller.
inline constexpr std::string_view kProtectionEntropy = "kelvo-launcher-account-store-v1";

// With an explicit key file (created 0600 on first protect when absent).
Result<std::string> protect_with_key_file(const std::filesystem::path& key_file,
                                          std::string_view plain,
                                          std::string_view entropy = kProtectionEntropy);
Result<std::string> unprotect_with_key_file(const std::filesystem::path& key_file,
                                            std::string_view blob,
                                            std::string_view entropy = kProtectionEntropy);

// The key file of the current user where no keyring keeps the key:
// launcher_data_folder()/.kelvo-data-key.
Result<std::filesystem::path> default_key_file();
// With the current user's key: the keyring's when a Secret Service answers
// (moving a key file there first), else the key file. Where the key went into
// the keyring before and the keyring cannot be reached now, both refuse with
// a sentence instead of making a new key.
Result<std::string> protect_with_dpapi(std::string_view plain);
// Where the current user's key is kept, for the sentences that tell the
// player what protects their secrets: the desktop keyring when the key went
// there (or will, since a Secret Service answers and no key file exists
// yet), else the 0600 key file beside the data.
enum class KeyPlace { keyring, key_file };
KeyPlace user_key_place();
Result<std::string> unprotect_with_dpapi(std::string_view blob);

}  // namespace kelvo::platform

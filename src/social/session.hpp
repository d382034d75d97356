#pragma once
// The social session: the anonymous sign-up at the backend's auth service,
// and the window's session kept on disk between runs, protected with the
// platform's data protection, in the roaming data folder (0600 files in a
// 0700 folder). Nothing is kept in memory; the window decides when to save,
// load and clear.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http.hpp"

namespace kelvo::social {

inline constexpr std::size_t kMaxSessionPayloadBytes = 65536;

// The backend's sign-up address for a project address, or its sentence.
Result<std::string> check_social_service_url(std::string_view text);

// One sentence for a refused sign-up.
std::string describe_social_auth_error(long status, std::string_view body);

struct SocialAuthTokens {
  std::string access_token;
  std::string refresh_token;
};

// A new anonymous session from the auth service.
Result<SocialAuthTokens> create_social_auth_session(const http::Client& client, std::string_view supabase_url,
                                                    std::string_view api_key);

// The session file for a protocol: 2 gives ".social-session-v2.bin", anything
// else ".social-session.bin", in the roaming data folder.
Result<std::filesystem::path> resolve_social_session_path(std::optional<std::uint32_t> protocol);

Status check_social_session_payload(std::string_view payload);
// The payload, nothing when no file is stored, or a sentence.
Result<std::optional<std::string>> load_social_session_file(const std::filesystem::path& path);
Status save_social_session_file(const std::filesystem::path& path, std::string_view payload);
Status remove_social_session_file(const std::filesystem::path& path);

}  // namespace kelvo::social

#pragma once
// Chat attachments and code snapshots through signed storage addresses: the
// checked upload (kind, extension, size cap, bucket), the capped streamed
// download that replaces its destination only when complete, and the cache
// of modpacks received in chat.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http.hpp"

namespace kelvo::social {

inline constexpr std::uint64_t kMaxAttachmentBytes = 262144000;  // 250 MiB

struct AttachmentCheck {
  std::string mime_type;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
};

// The content type and size of a file for an attachment kind ("modpack",
// "modpack-code", "screenshot"), or the sentence that refuses it. The
// extension is checked before the file is looked at.
Result<AttachmentCheck> check_chat_attachment_file(const std::filesystem::path& path, std::string_view kind);

struct ChatAttachmentUpload {
  std::string file_name;
  std::string mime_type;
  std::uint64_t size = 0;
};

struct UploadRequest {
  std::filesystem::path source_path;
  std::string kind;
  std::string signed_url;
  std::string api_key;
  std::string access_token;
};

// One PUT of the file's bytes to the signed upload address.
Result<ChatAttachmentUpload> upload_chat_attachment(const http::Client& client, const UploadRequest& request);

// Fetches a signed download address into `destination` within `limit` bytes
// (clamped to 1..250 MiB): streamed to a temporary beside it and moved over
// it only when the whole body arrived.
Status download_signed_attachment(const http::Client& client, std::string_view signed_url,
                                  const std::filesystem::path& destination, std::uint64_t limit);

// The chat modpack cache: `chat-modpacks` in the launcher data folder.
std::filesystem::path chat_modpack_cache(const std::filesystem::path& data_folder);

// A received modpack's name must end in .zip or .mrpack (any case).
Status check_chat_modpack_name(std::string_view file_name);

// Downloads a received modpack ("received-<uuid>.zip|mrpack") into the cache
// and answers its path.
Result<std::filesystem::path> download_chat_modpack_for_import(const http::Client& client,
                                                               const std::filesystem::path& data_folder,
                                                               std::string_view signed_url, std::string_view file_name);

// Deletes a file that lies directly in the cache; a missing file is fine.
Status remove_cached_chat_attachment(const std::filesystem::path& data_folder, const std::filesystem::path& source_path);

}  // namespace kelvo::social

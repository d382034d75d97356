#pragma once
// The player's own mods submitted to the community storage. The preparation
// copies the chosen .dll into the private staging folder <data>/btd6-submissions
// (as <uuid>.dll), scans the copy and answers what the window shows and
// later submits:
//   {"stagedPath": "/…/btd6-submissions/<uuid>.dll", "fileName": "Tool.DLL", "displayName": "Tool",
//    "sizeBytes": 39936, "sha256": "…", "riskSignals": []}
// Only a staged copy can be uploaded, and only while it is byte for byte the
// file that was scanned: the upload reads it once, hashes those bytes,
// compares them with the preparation's digest and sends exactly them. Uploads
// are one PUT to a signed address with the session's headers and never
// follow a redirect. Nothing of the session is kept.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::btd6 {

inline constexpr std::uint64_t kMaxIconBytes = 5242880;

struct Btd6UploadPreparation {
  std::string stagedPath;
  std::string fileName;
  std::string displayName;
  std::uint64_t sizeBytes = 0;
  std::string sha256;
  std::vector<std::string> riskSignals;
};
json::Json to_json(const Btd6UploadPreparation& preparation);

// <data>/btd6-submissions, created when missing.
Result<std::filesystem::path> btd6_submission_staging_dir(const AppHandle& app);
// The canonical path of a copy directly in the staging folder. Errors: "The
// BTD6 upload staging folder is unavailable.", "The scanned upload file no
// longer exists.", "Only BTD6 files prepared by Kelvo can be uploaded."
Result<std::filesystem::path> resolve_staged_upload(const AppHandle& app, std::string_view staged_path);

Result<Btd6UploadPreparation> prepare_btd6_mod_upload(const AppHandle& app, const std::filesystem::path& source);
Status discard_btd6_mod_upload(const AppHandle& app, std::string_view staged_path);

struct SubmissionUpload {
  std::string staged_path;
  std::string expected_sha256;
  std::string signed_url;
  std::string api_key;
  std::string access_token;
};
Status upload_btd6_mod_submission(const AppHandle& app, const SubmissionUpload& upload);

struct IconUpload {
  std::string source_path;
  std::string signed_url;
  std::string api_key;
  std::string access_token;
};
Status upload_btd6_submission_icon(const AppHandle& app, const IconUpload& upload);

// The content type of an icon file ("image/png", "image/jpeg",
// "image/webp") by its extension and leading bytes, and its bytes.
struct CheckedIcon {
  std::string content_type;
  std::string bytes;
};
Result<CheckedIcon> check_submission_icon(const std::filesystem::path& path);

}  // namespace kelvo::btd6

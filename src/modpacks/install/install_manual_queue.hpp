#pragma once
// The manual download queue: CurseForge files that CurseForge serves to no
// launcher are fetched by the player in the browser and pointed at here. A
// waiting install files one request (its files, the mods folder of its
// staging folder) and waits up to 30 minutes; the window lists the open
// requests, hands in each file (checked against CurseForge's size and SHA-1
// and copied into the mods folder under its own name), then continues or
// cancels. "curseforge-manual-changed" (null payload) tells the window to
// list again.
//
// Nothing survives a restart. One mutex guards the table; it is never held
// while a file is copied or hashed: a request being finished is marked so,
// listing answers at once, and a provide or cancel for that request waits
// until the finish has ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace kelvo::modpacks {

inline constexpr std::string_view kManualChangedEvent = "curseforge-manual-changed";
inline constexpr std::string_view kInstallCancelled = "Installation cancelled. No incomplete modpack was added.";
inline constexpr std::string_view kManualExpired = "Manual downloads expired after 30 minutes. Retry the installation.";
inline constexpr std::chrono::seconds kManualRequestLifetime{1800};

// One file the player fetches by hand. Sent to the window with these keys in
// this order.
struct CurseForgeManualFile {
  std::uint64_t projectId = 0;
  std::uint64_t fileId = 0;
  std::string name;      // shown to the player
  std::string fileName;  // its name in the mods folder; a safe file name
  std::uint64_t bytes = 0;
  std::string sha1;      // 40 hex digits, either case
  std::string pageUrl;   // its page on the CurseForge site
  bool ready = false;    // verified and staged

  bool operator==(const CurseForgeManualFile&) const = default;
};
json::Json to_json(const CurseForgeManualFile& file);

struct CurseForgeManualRequest {
  std::string id;
  std::string downloadId;
  std::string title;
  std::vector<CurseForgeManualFile> files;
};
json::Json to_json(const CurseForgeManualRequest& request);

// Nothing, or "A CurseForge file has an unsafe filename." (the safe file
// name rule of shared packs).
Status validate_curseforge_file_name(std::string_view file_name);

// A record with `ready` false and the default page on the CurseForge site.
// Failures: the file name rule; "CurseForge did not provide valid integrity
// data for a required file." (a size of 0 or above 2 GiB, a SHA-1 that is
// not 40 hex digits).
Result<CurseForgeManualFile> build_manual_curseforge_file(std::uint64_t project_id, std::uint64_t file_id,
                                                          std::string name, std::string file_name,
                                                          std::uint64_t bytes, std::string sha1);

// The default page of a CurseForge file: <site>/mc-mods/<project>/files/<file>.
std::string default_curseforge_page(std::uint64_t project_id, std::uint64_t file_id);

// Files the request with `files` (all not ready), reports 94 percent under
// `download_id` and waits until the player finishes (success), cancels
// (kInstallCancelled), or the lifetime passes (kManualExpired). An empty
// list answers at once. The staging folder's `mods` must be a folder of its
// own, not a link ("The install staging folder is unavailable.", "The mods
// staging folder is unavailable.", "The mods staging folder is linked.").
// The request is gone when this answers, whatever the outcome.
Status wait_for_manual_curseforge_files(AppHandle& app, events::EventSink& events,
                                        std::vector<CurseForgeManualFile> files, std::string_view download_id,
                                        std::string_view title, const std::filesystem::path& staging);

// The open requests, sorted by id.
std::vector<CurseForgeManualRequest> list_curseforge_manual_downloads(AppHandle& app);

// Verifies the picked file (opened without following a link and without
// blocking on a FIFO) against the record and stages it in the mods folder
// without replacing anything. A file already ready whose staged copy is still
// there answers at once; one whose copy went missing may be provided again.
Status provide_curseforge_manual_file(AppHandle& app, std::string_view request_id, std::uint64_t file_id,
                                      const std::filesystem::path& source_path);

// Cancels, or continues once every file is ready and its staged copy still
// matches (hashed again on the blocking pool).
Status finish_curseforge_manual_downloads(AppHandle& app, std::string_view request_id, bool cancel);

// The launcher is stopping: every waiting install is answered as cancelled
// (so it removes its staging folder and gives its thread back), and a later
// wait fails at once with the same sentence.
void close_manual_download_queue(AppHandle& app);
// True once the queue was closed: a pack job running then ends as cancelled
// at its next file instead of fetching the rest of the pack.
bool modpack_jobs_stopping(AppHandle& app);

// How long a request waits for the player; tests shorten it.
void set_manual_request_lifetime_for_testing(AppHandle& app, std::chrono::milliseconds lifetime);

}  // namespace kelvo::modpacks

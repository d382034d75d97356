/*
 * Registers the game's commands in the command table, clears up after earlier runs at start and
 * tells which leftover staging files may be recognised by name. A command's handler reads its
 * arguments from the call, hands them to one function of the feature and turns the result into
 * JSON; an argument or a step that fails ends the handler with its error. Import, repair and the
 * two install commands run wholly under the game's operation lock, which start also takes for its
 * recovery. The handlers keep no state between calls, so whatever a later command needs has to
 * come in again as an argument.
 */
#include "btd6/commands.hpp"

#include <mutex>

#include "btd6/community.hpp"
#include "btd6/installation.hpp"
#include "btd6/launch.hpp"
#include "btd6/managed_runtime.hpp"
#include "btd6/mod_scan.hpp"
#include "btd6/mods_folder.hpp"
#include "btd6/performance_mod.hpp"
#include "btd6/repair.hpp"
#include "btd6/submissions.hpp"

namespace kelvo::btd6 {
namespace {

// For operations that succeed without a value: an error is passed on unchanged, and success
// becomes the null answer, since a command has to return some JSON.
Result<json::Json> status_answer(const Status& s) {
  if (!s.has_value()) return std::unexpected(s.error());
  return answer_null();
}

// Runs `body` while holding the game's operation lock.
template <class Fn>
auto locked(Fn&& body) {
  // Held until `body` has returned its result and released on every way out, an exception
  // included. Work that `body` leaves running on another thread is not covered.
  const KeyedLock lock = game_operation_lock(kRuntimeGameId);
  return body();
}

}  // namespace

Status start(AppHandle& app) {
  // A security folder that cannot be had does not fail the start: the recovery is skipped and the
  // answer is still ok.
  if (auto security = security_dir(app); security.has_value()) {
    // Keeps the recovery from overlapping an import, repair or install, which take the lock under
    // the same game id.
    const KeyedLock lock = game_operation_lock(kRuntimeGameId);
    recover_bridge_files(*security);
  }
  return ok();
}

std::vector<fs::StagingPlace> staging_places() {
  // What launchers before the held staging named their copies; a blocked
  // mod's "blocked-<digest>.dll" is kept for the player.
  constexpr auto legacy = [](std::string_view name) {
    // The prefix alone is not enough: "btd6-mod-<uuid>.dll" matches, while "btd6-mod-notes.dll"
    // does not and is left to the tests below, which refuse it too.
    for (std::string_view prefix : {"btd6-mod-", "btd6-community-", "btd6-helper-"})
      if (fs::is_uuid_name(name, prefix, ".dll")) return true;
    // Unlike the names above, this one is matched without a ".dll" ending.
    if (fs::is_uuid_name(name, "performance-")) return true;
    // Sprocket's "<seconds>-<uuid>.dll".
    const auto dash = name.find('-');
    // A leading hyphen leaves no seconds at all, and the digit loop would let that empty part
    // through. Without any hyphen there is nothing to split.
    if (dash == 0 || dash == std::string_view::npos) return false;
    // Only the first hyphen splits the name, so the UUID keeps its own: "1700000000-<uuid>.dll"
    // gives the digits "1700000000" and the rest "<uuid>.dll". A kept "blocked-<digest>.dll" fails
    // here at its "b".
    for (char c : name.substr(0, dash))
      if (c < '0' || c > '9') return false;
    return fs::is_uuid_name(name.substr(dash + 1), "", ".dll");
  };
  // The plus sign turns the lambda into a plain function pointer, which works only while it
  // captures nothing.
  return {{std::filesystem::path("security") / "quarantine", 0, +legacy}};
}

// Each argument is declared with its kind beside the command and read again by the same name in
// the handler, so the two have to change together.
void register_commands(CommandTable& table) {
  table.add_sync("detect_btd6_installation", {},
                 [](Call& call) -> Result<json::Json> { return to_json(detect_btd6_installation(call.app())); });

  table.add_async("list_btd6_mods", {}, [](Call& call) -> Result<json::Json> {
    // Made an array before the loop, so that having no mods answers an empty array and not null.
    json::Json out = json::Json::array();
    for (const auto& entry : list_btd6_mods(call.app())) out.push_back(to_json(entry));
    return out;
  });
  table.add_sync("set_btd6_mod_enabled", {{"fileName", ArgKind::string}, {"enabled", ArgKind::boolean}},
                 [](Call& call) -> Result<json::Json> {
                   KELVO_ASSIGN_OR_RETURN(auto name, call.string("fileName"));
                   KELVO_ASSIGN_OR_RETURN(auto enabled, call.boolean("enabled"));
                   return status_answer(set_btd6_mod_enabled(call.app(), name, enabled));
                 });
  table.add_sync("remove_btd6_mod", {{"fileName", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto name, call.string("fileName"));
    return status_answer(remove_btd6_mod(call.app(), name));
  });
  table.add_sync("open_btd6_path", {{"section", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto section, call.string("section"));
    return status_answer(open_btd6_path(call.app(), section));
  });
  table.add_sync("open_btd6_store", {}, [](Call&) -> Result<json::Json> { return status_answer(open_btd6_store()); });

  table.add_async("scan_btd6_mod", {{"fileName", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto name, call.string("fileName"));
    return status_answer(scan_btd6_mod(call.app(), name));
  });
  table.add_async("import_btd6_mod", {{"sourcePath", ArgKind::string}, {"enabled", ArgKind::boolean}},
                  [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto source, call.string("sourcePath"));
                    KELVO_ASSIGN_OR_RETURN(auto enabled, call.boolean("enabled"));
                    // The arguments are read before the lock is taken, so a call with a bad one
                    // fails without waiting for a running operation. The lambda may capture by
                    // reference because `locked` runs it before it returns.
                    KELVO_ASSIGN_OR_RETURN(auto name,
                                           locked([&] { return import_btd6_mod(call.app(), source, enabled); }));
                    // The caller gets the name the import returned, not the source path it sent.
                    return json::Json(name);
                  });
  table.add_async("repair_btd6_runtime", {}, [](Call& call) -> Result<json::Json> {
    return status_answer(locked([&] { return repair_btd6_runtime(call.app()); }));
  });
  // The launch holds the lock itself, for its preparation only: the
  // watcher's cleanup takes it again when the game has ended.
  table.add_async("launch_btd6", {{"modded", ArgKind::boolean}, {"riskAcknowledged", ArgKind::boolean}},
                  [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto modded, call.boolean("modded"));
                    KELVO_ASSIGN_OR_RETURN(auto acknowledged, call.boolean("riskAcknowledged"));
                    // The acknowledgement is not judged here: both flags go to launch_btd6, whose
                    // refusal comes back as this command's error.
                    KELVO_ASSIGN_OR_RETURN(auto result, launch_btd6(call.app(), modded, acknowledged));
                    return to_json(result);
                  });
  table.add_async("install_btd6_performance_mod", {}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto name, locked([&] { return install_btd6_performance_mod(call.app()); }));
    return json::Json(name);
  });
  table.add_async("install_btd6_community_mod",
                  {{"signedUrl", ArgKind::string},
                   {"fileName", ArgKind::string},
                   {"expectedSha256", ArgKind::string},
                   {"enabled", ArgKind::boolean}},
                  [](Call& call) -> Result<json::Json> {
                    // Filled one argument at a time; the first that fails returns at once, so a
                    // half-filled request does not reach the install.
                    CommunityModRequest request;
                    KELVO_ASSIGN_OR_RETURN(request.signed_url, call.string("signedUrl"));
                    KELVO_ASSIGN_OR_RETURN(request.file_name, call.string("fileName"));
                    KELVO_ASSIGN_OR_RETURN(request.expected_sha256, call.string("expectedSha256"));
                    KELVO_ASSIGN_OR_RETURN(request.enabled, call.boolean("enabled"));
                    return status_answer(locked([&] { return install_btd6_community_mod(call.app(), request); }));
                  });
  // The submission commands work on a staged copy that nothing here remembers: uploading and
  // discarding both name it again through `stagedPath`. None of them is wrapped in the operation
  // lock here.
  table.add_async("prepare_btd6_mod_upload", {{"sourcePath", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto source, call.string("sourcePath"));
    KELVO_ASSIGN_OR_RETURN(auto prepared, prepare_btd6_mod_upload(call.app(), source));
    return to_json(prepared);
  });
  table.add_sync("discard_btd6_mod_upload", {{"stagedPath", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto staged, call.string("stagedPath"));
    return status_answer(discard_btd6_mod_upload(call.app(), staged));
  });
  table.add_async("upload_btd6_mod_submission",
                  {{"stagedPath", ArgKind::string},
                   {"expectedSha256", ArgKind::string},
                   {"signedUrl", ArgKind::string},
                   {"apiKey", ArgKind::string},
                   {"accessToken", ArgKind::string}},
                  [](Call& call) -> Result<json::Json> {
                    // The staged path and the expected hash both come from the caller and are
                    // passed on together; the handler itself compares nothing.
                    SubmissionUpload upload;
                    KELVO_ASSIGN_OR_RETURN(upload.staged_path, call.string("stagedPath"));
                    KELVO_ASSIGN_OR_RETURN(upload.expected_sha256, call.string("expectedSha256"));
                    KELVO_ASSIGN_OR_RETURN(upload.signed_url, call.string("signedUrl"));
                    KELVO_ASSIGN_OR_RETURN(upload.api_key, call.string("apiKey"));
                    KELVO_ASSIGN_OR_RETURN(upload.access_token, call.string("accessToken"));
                    return status_answer(upload_btd6_mod_submission(call.app(), upload));
                  });
  table.add_async("upload_btd6_submission_icon",
                  {{"sourcePath", ArgKind::string},
                   {"signedUrl", ArgKind::string},
                   {"apiKey", ArgKind::string},
                   {"accessToken", ArgKind::string}},
                  [](Call& call) -> Result<json::Json> {
                    // The icon goes straight from its `sourcePath`: unlike the mod it has no
                    // prepare command and no expected hash.
                    IconUpload upload;
                    KELVO_ASSIGN_OR_RETURN(upload.source_path, call.string("sourcePath"));
                    KELVO_ASSIGN_OR_RETURN(upload.signed_url, call.string("signedUrl"));
                    KELVO_ASSIGN_OR_RETURN(upload.api_key, call.string("apiKey"));
                    KELVO_ASSIGN_OR_RETURN(upload.access_token, call.string("accessToken"));
                    return status_answer(upload_btd6_submission_icon(call.app(), upload));
                  });
}

}  // namespace kelvo::btd6

// The game side's entries: detect, launch, the three page openers, the
// profile folder and profile removal, one per game and family, each bound to
// its game's row by its name.

#include <string>

#include "platform/scan.hpp"
#include "thunderstore/commands.hpp"
#include "thunderstore/detection.hpp"
#include "thunderstore/games.hpp"
#include "thunderstore/launch.hpp"
#include "thunderstore/pages.hpp"
#include "thunderstore/profile_pages.hpp"
#include "thunderstore/profile_prepare.hpp"

namespace kelvo::thunderstore {
namespace {

// A Status carries no value, so success is answered with null, while an error passes on unchanged.
Result<json::Json> status_answer(const Status& s) {
  if (!s.has_value()) return std::unexpected(s.error());
  return answer_null();
}

// The preparation a modded launch runs first: the prepare commands' own,
// with the scanner the application was set up with.
ProfilePreparer preparer_for(Call& call) {
  PrepareOptions options;
  // Without registered scan settings the default options stay in force.
  if (auto settings = call.state<platform::ScanSettings>()) options.scan = *settings;
  // The options are captured by value because the returned function outlives this local; `call` is
  // not captured, so the preparer takes the app from whoever runs it.
  return [options](AppHandle& app, const ThunderstoreGame& game, const std::string& profile_id,
                   const std::vector<std::string>& package_ids) {
    return prepare_thunderstore_profile(app, game, profile_id, package_ids, options);
  };
}

void register_game(CommandTable& table, const ThunderstoreGame& game) {
  const std::string word(game.command_word);
  // The handlers copy this pointer and run long after registration, so it must point at a row that
  // lives as long as the table; the constant rows of kGames do.
  const ThunderstoreGame* g = &game;

  // The row's word completes the name, for example "detect_lethal_company_installation".
  table.add_sync("detect_" + word + "_installation", {},
                 [g](Call&) -> Result<json::Json> { return to_json(detect_thunderstore_game(*g)); });

  table.add_async("launch_" + word,
                  {{"profileId", ArgKind::string, true}, {"packageIds", ArgKind::array}},
                  [g](Call& call) -> Result<json::Json> {
                    // Both arguments are read before anything starts, so an unusable one ends the
                    // command with its error and no launch is attempted.
                    KELVO_ASSIGN_OR_RETURN(auto profile_id, call.opt_string("profileId"));
                    KELVO_ASSIGN_OR_RETURN(auto package_ids, call.string_list("packageIds"));
                    // The preparer is only built here and handed over; launch_thunderstore_game
                    // decides when to call it, so launching and preparing share the same
                    // preparation code.
                    KELVO_ASSIGN_OR_RETURN(auto result, launch_thunderstore_game(call.app(), *g, profile_id,
                                                                                 package_ids, preparer_for(call)));
                    return to_json(result);
                  });

  table.add_sync("open_" + word + "_store", {},
                 [g](Call&) -> Result<json::Json> { return status_answer(open_game_store_page(*g)); });
  table.add_sync("open_" + word + "_thunderstore", {},
                 [g](Call&) -> Result<json::Json> { return status_answer(open_thunderstore_community_page(*g)); });
  table.add_sync("open_" + word + "_package", {{"url", ArgKind::string}}, [g](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto url, call.string("url"));
    return status_answer(open_thunderstore_package_page(*g, url));
  });
  table.add_sync("open_" + word + "_modpack_folder", {{"profileId", ArgKind::string}},
                 [g](Call& call) -> Result<json::Json> {
                   // A profile id does not say which game it belongs to; the bound row supplies
                   // that, so the same id under another game's command means another folder.
                   KELVO_ASSIGN_OR_RETURN(auto id, call.string("profileId"));
                   return status_answer(open_thunderstore_profile_folder(call.app(), *g, id));
                 });
  table.add_sync("remove_" + word + "_modpack", {{"profileId", ArgKind::string}},
                 [g](Call& call) -> Result<json::Json> {
                   KELVO_ASSIGN_OR_RETURN(auto id, call.string("profileId"));
                   return status_answer(remove_thunderstore_profile(call.app(), *g, id));
                 });
}

}  // namespace

void register_game_commands(CommandTable& table) {
  // Seven entries for each of the four rows make 28 commands. Their names stay apart only because
  // each row has its own command_word, so a row added to kGames needs a new one.
  for (const ThunderstoreGame* game : kGames) register_game(table, *game);
}

}  // namespace kelvo::thunderstore

// FiveM in the game registry. The library has no FiveM entry: the pages show
// once the active game is `fivem`.

import { registerGame } from "../registry";
import { FiveMHomePage, FiveMModsPage, FiveMServersPage } from "./index";

registerGame({
  game: "fivem",
  pages: { home: FiveMHomePage, modpacks: FiveMServersPage, store: FiveMServersPage, mods: FiveMModsPage },
});

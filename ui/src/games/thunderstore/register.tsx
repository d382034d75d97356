// The four Thunderstore games in the game registry: each game's home,
// catalogue and modpacks pages, drawn by the shared pages with its row of
// the game table.

import type { ComponentType } from "react";

import { registerGame } from "../registry";
import { THUNDERSTORE_GAMES, ThunderstoreHomePage, ThunderstoreModpacksPage, ThunderstoreModsPage } from "./index";
import type { ThunderstoreGameInfo } from "./gameTable";

function bound(Page: ComponentType<{ game: ThunderstoreGameInfo }>, game: ThunderstoreGameInfo): ComponentType {
  const Bound = () => <Page game={game} />;
  Bound.displayName = `${Page.name}(${game.slug})`;
  return Bound;
}

for (const game of Object.values(THUNDERSTORE_GAMES)) {
  registerGame({
    game: game.slug,
    pages: {
      home: bound(ThunderstoreHomePage, game),
      mods: bound(ThunderstoreModsPage, game),
      modpacks: bound(ThunderstoreModpacksPage, game),
    },
  });
}

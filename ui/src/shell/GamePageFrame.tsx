// The frame every game page sits in: a header naming the game and the page,
// and the page's body below. Pages that have not arrived yet show the frame
// alone.

import type { ReactNode } from "react";

import { GameArt } from "./GameLibraryDialog";
import { GAME_LIBRARY, type GameKey, type PageId, RAIL_ITEMS, gameName } from "./games";

function pageTitle(game: GameKey, page: PageId): string {
  if (page === "settings") return "Settings";
  return RAIL_ITEMS[game].find((item) => item.page === page)?.label ?? page;
}

export function GamePageFrame({ game, page, children }: { game: GameKey; page: PageId; children?: ReactNode }) {
  const entry = GAME_LIBRARY.find((e) => e.gameId === game || e.id === game);
  return (
    <section className="game-page" data-game={game} data-page={page} aria-labelledby={`page-title-${game}-${page}`}>
      <header className="game-page-header panel">
        {entry ? <GameArt entry={entry} size="hero" /> : null}
        <div className="game-page-heading">
          <span className="game-page-kicker">{entry ? `${gameName(game)} · ${entry.platform}` : gameName(game)}</span>
          <h1 id={`page-title-${game}-${page}`}>{pageTitle(game, page)}</h1>
          {entry ? <p>{entry.detail}</p> : null}
        </div>
      </header>
      <div className="game-page-body">{children}</div>
    </section>
  );
}

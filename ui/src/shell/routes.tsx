// The route table: for each game, the pages it offers. Every entry shows the
// page frame until the game registers its own screen for the page (the game
// registry), except "settings", the launcher's settings page; the shell
// itself imports no game.

import type { ComponentType } from "react";

import { registeredPage } from "../games/registry";
import { GamePageFrame } from "./GamePageFrame";
import type { GameKey, PageId } from "./games";
import { SettingsPage } from "./SettingsPage";

export type PageComponent = ComponentType;

function framePage(game: GameKey, page: PageId): PageComponent {
  // The launcher's settings are the shell's own page for every game.
  const Page: PageComponent =
    page === "settings" ? () => <SettingsPage game={game} /> : () => <GamePageFrame game={game} page={page} />;
  Page.displayName = `FramePage(${game}:${page})`;
  return Page;
}

function gamePages(game: GameKey, pages: readonly PageId[]): Partial<Record<PageId, PageComponent>> {
  return Object.fromEntries(pages.map((page) => [page, framePage(game, page)]));
}

const MOD_GAME_PAGES = ["home", "modpacks", "mods", "settings"] as const;
const FULL_PAGES = ["home", "modpacks", "mods", "store", "settings"] as const;

export const ROUTES: Readonly<Record<GameKey, Partial<Record<PageId, PageComponent>>>> = {
  minecraft: gamePages("minecraft", MOD_GAME_PAGES),
  btd6: gamePages("btd6", FULL_PAGES),
  "lethal-company": gamePages("lethal-company", MOD_GAME_PAGES),
  repo: gamePages("repo", MOD_GAME_PAGES),
  peak: gamePages("peak", MOD_GAME_PAGES),
  "content-warning": gamePages("content-warning", MOD_GAME_PAGES),
  sprocket: gamePages("sprocket", FULL_PAGES),
  fivem: gamePages("fivem", FULL_PAGES),
  battlefront2: {},
};

/** The page to show; a page the game does not offer shows its home page. */
export function resolveRoute(game: GameKey, page: PageId): { page: PageId; Component: PageComponent | null } {
  const table = ROUTES[game];
  // A game's own screen replaces the frame of a page the game offers.
  const offered = (id: PageId) => (table[id] ? (registeredPage(game, id) ?? table[id]) : undefined);
  const Component = offered(page);
  if (Component) return { page, Component };
  return { page: "home", Component: offered("home") ?? null };
}

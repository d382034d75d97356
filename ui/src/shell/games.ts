// Games, pages and the game library. Pages are chosen by two keys only, the
// active game and the page id; there is no address routing.

export type GameKey =
  | "minecraft"
  | "btd6"
  | "lethal-company"
  | "repo"
  | "peak"
  | "content-warning"
  | "sprocket"
  | "battlefront2"
  | "fivem";

export type PageId = "home" | "modpacks" | "mods" | "store" | "settings";

export const DEFAULT_GAME: GameKey = "minecraft";
export const ACTIVE_GAME_STORAGE_KEY = "kelvo-launcher.active-game";

/** The games `setActiveGame` refuses: their library cards are coming soon. */
export const REFUSED_GAMES: ReadonlySet<GameKey> = new Set<GameKey>(["sprocket", "battlefront2"]);

// Only these are accepted from storage besides the default; a stored
// "sprocket", "battlefront2" or "fivem" starts on Minecraft.
const RESTORABLE_GAMES: ReadonlySet<string> = new Set(["btd6", "lethal-company", "repo", "peak", "content-warning"]);

/** The stored active game, or Minecraft for anything unrecognised. */
export function parseStoredActiveGame(text: string | null | undefined): GameKey {
  return typeof text === "string" && RESTORABLE_GAMES.has(text) ? (text as GameKey) : DEFAULT_GAME;
}

export type ArtSymbol =
  | "blocks"
  | "target"
  | "helmet"
  | "bot"
  | "mountain"
  | "camera"
  | "cloud"
  | "axe"
  | "flask"
  | "moon"
  | "waves"
  | "snow"
  | "fish"
  | "orbit"
  | "cog";

export interface GameLibraryEntry {
  id: string;
  gameId?: GameKey;
  name: string;
  platform: string;
  detail: string;
  status: "ready" | "soon";
  art: { symbol: ArtSymbol; color: string; monogram: string };
}

function entry(
  id: string,
  gameId: GameKey | undefined,
  name: string,
  platform: string,
  detail: string,
  status: "ready" | "soon",
  symbol: ArtSymbol,
  color: string,
  monogram: string,
): GameLibraryEntry {
  const out: GameLibraryEntry = { id, name, platform, detail, status, art: { symbol, color, monogram } };
  if (gameId) out.gameId = gameId;
  return out;
}

const THUNDERSTORE = "Steam · Thunderstore";

export const GAME_LIBRARY: readonly GameLibraryEntry[] = [
  entry("minecraft", "minecraft", "Minecraft", "Java Edition", "Mods, modpacks and local worlds", "ready", "blocks", "#76bf7b", "MC"),
  entry("btd6", "btd6", "Bloons TD 6", "Steam", "Vanilla and scanned mods", "ready", "target", "#e9b465", "B6"),
  entry("lethal-company", "lethal-company", "Lethal Company", THUNDERSTORE, "Crew modpacks and BepInEx mods", "ready", "helmet", "#e89164", "LC"),
  entry("repo", "repo", "R.E.P.O", THUNDERSTORE, "R.E.P.O modpacks and BepInEx mods", "ready", "bot", "#b4a0ed", "RE"),
  entry("peak", "peak", "PEAK", THUNDERSTORE, "Climbing modpacks and BepInEx mods", "ready", "mountain", "#8fcbb9", "PK"),
  entry("content-warning", "content-warning", "Content Warning", THUNDERSTORE, "Filming modpacks and BepInEx mods", "ready", "camera", "#e0ce7e", "CW"),
  entry("risk-of-rain-2", undefined, "Risk of Rain 2", THUNDERSTORE, "Survivor mods and modpacks", "soon", "cloud", "#9abbea", "R2"),
  entry("valheim", undefined, "Valheim", THUNDERSTORE, "Viking modpacks and server mods", "soon", "axe", "#beab83", "VH"),
  entry("schedule-i", undefined, "Schedule I", THUNDERSTORE, "Community mods and profiles", "soon", "flask", "#93b87b", "SI"),
  entry("v-rising", undefined, "V Rising", THUNDERSTORE, "Client and server modpacks", "soon", "moon", "#d68297", "VR"),
  entry("subnautica", undefined, "Subnautica", "Steam", "Underwater mod profiles", "soon", "waves", "#73c0db", "SN"),
  entry("subnautica-below-zero", undefined, "Subnautica: Below Zero", "Steam", "Arctic mod profiles", "soon", "snow", "#acd9e7", "BZ"),
  entry("subnautica-2", undefined, "Subnautica 2", "Steam", "Future mod support", "soon", "fish", "#7ed2c4", "S2"),
  entry("battlefront2", undefined, "Battlefront II", "Steam", "Mods and KYBER multiplayer", "soon", "orbit", "#a6aee9", "B2"),
  entry("sprocket", undefined, "Sprocket", "Steam", "Blueprints and engineering", "soon", "cog", "#b1b895", "SP"),
];

/** Entries whose name, platform and detail contain the trimmed query. */
export function filterGameLibrary(query: string, entries: readonly GameLibraryEntry[] = GAME_LIBRARY): GameLibraryEntry[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...entries];
  return entries.filter((e) => `${e.name} ${e.platform} ${e.detail}`.toLowerCase().includes(needle));
}

export interface RailItem {
  page: PageId;
  label: string;
}

/** The rail's items per game; "Settings" follows at the bottom for every game. */
export const RAIL_ITEMS: Readonly<Record<GameKey, readonly RailItem[]>> = {
  minecraft: [
    { page: "home", label: "Home" },
    { page: "modpacks", label: "My Modpacks" },
    { page: "mods", label: "Mods" },
  ],
  sprocket: [
    { page: "home", label: "Sprocket Home" },
    { page: "modpacks", label: "My Blueprints" },
    { page: "mods", label: "Mods & Tuning" },
    { page: "store", label: "Backups" },
  ],
  btd6: [
    { page: "home", label: "Bloons TD 6 Home" },
    { page: "modpacks", label: "My BTD6 Modpacks" },
    { page: "mods", label: "BTD6 Mods" },
  ],
  fivem: [
    { page: "home", label: "Home" },
    { page: "modpacks", label: "Servers" },
    { page: "mods", label: "Mods" },
  ],
  "lethal-company": [
    { page: "home", label: "Lethal Company Home" },
    { page: "modpacks", label: "Crew Modpacks" },
    { page: "mods", label: "Thunderstore Mods" },
  ],
  repo: [
    { page: "home", label: "R.E.P.O Home" },
    { page: "modpacks", label: "R.E.P.O Modpacks" },
    { page: "mods", label: "Thunderstore Mods" },
  ],
  peak: [
    { page: "home", label: "PEAK Home" },
    { page: "modpacks", label: "Expedition Modpacks" },
    { page: "mods", label: "Thunderstore Mods" },
  ],
  "content-warning": [
    { page: "home", label: "Content Warning Home" },
    { page: "modpacks", label: "Crew Modpacks" },
    { page: "mods", label: "Thunderstore Mods" },
  ],
  battlefront2: [],
};

/** The display name of a game key (the library's name, or the key itself). */
export function gameName(game: GameKey): string {
  if (game === "fivem") return "FiveM";
  return GAME_LIBRARY.find((e) => e.gameId === game || e.id === game)?.name ?? game;
}

// The game files' commands: the versions the manifest offers.

import type { ArgumentMap } from "./arguments";

export interface GamefilesResults {
  /** Read by the pages through their own reader. */
  list_minecraft_versions: unknown;
}

export const GAMEFILES_ARGUMENTS = {
  list_minecraft_versions: {},
} as const satisfies ArgumentMap<GamefilesResults>;

// The Thunderstore games' commands: one family per game, the same arguments
// and answers for each, named by the game's command word.

import type { ArgumentMap } from "./arguments";

/** The command words of the four Thunderstore games. */
export const THUNDERSTORE_COMMAND_WORDS = ["lethal_company", "content_warning", "peak", "repo"] as const;
export type ThunderstoreCommandWord = (typeof THUNDERSTORE_COMMAND_WORDS)[number];

/** `ThunderstoreInstallation` as detection answers it. */
export interface ThunderstoreInstallation {
  installed: boolean;
  appId: string;
  installDir: string | null;
  executablePath: string | null;
  buildId: string | null;
}

/** One `ThunderstoreCatalogItem`. */
export interface ThunderstoreCatalogItem {
  namespace: string;
  name: string;
  fullName: string;
  version: string;
  description: string;
  iconUrl: string;
  packageUrl: string;
  downloads: number;
  dependencies: string[];
  categories: string[];
}

/** What preparing a profile answers (the members the pages read). */
export interface ThunderstorePrepareResult {
  installedPackages: number;
  [member: string]: unknown;
}

/** What a launch answers. */
export interface ThunderstoreLaunchResult {
  modded: boolean;
  installedPackages: number;
  versionId: string;
}

type Family<W extends string> = {
  [K in `detect_${W}_installation`]: ThunderstoreInstallation;
} & { [K in `list_${W}_catalog`]: ThunderstoreCatalogItem[] } & {
  [K in `prepare_${W}_modpack`]: ThunderstorePrepareResult;
} & { [K in `launch_${W}`]: ThunderstoreLaunchResult } & {
  [K in `remove_${W}_modpack` | `open_${W}_modpack_folder` | `open_${W}_package` | `open_${W}_store` | `open_${W}_thunderstore`]: null;
};

export type ThunderstoreResults = Family<"lethal_company"> & Family<"content_warning"> & Family<"peak"> & Family<"repo">;

const PROFILE = { profileId: { kind: "string" } } as const;
const PREPARE = { profileId: { kind: "string" }, packageIds: { kind: "array" } } as const;
const LAUNCH = { profileId: { kind: "string", optional: true }, packageIds: { kind: "array" } } as const;
const URL_ARG = { url: { kind: "string" } } as const;

function family<W extends ThunderstoreCommandWord>(word: W) {
  return {
    [`detect_${word}_installation`]: {},
    [`list_${word}_catalog`]: {},
    [`prepare_${word}_modpack`]: PREPARE,
    [`launch_${word}`]: LAUNCH,
    [`remove_${word}_modpack`]: PROFILE,
    [`open_${word}_modpack_folder`]: PROFILE,
    [`open_${word}_package`]: URL_ARG,
    [`open_${word}_store`]: {},
    [`open_${word}_thunderstore`]: {},
  } as {
    [K in `detect_${W}_installation` | `list_${W}_catalog` | `open_${W}_store` | `open_${W}_thunderstore`]: Record<string, never>;
  } & { [K in `prepare_${W}_modpack`]: typeof PREPARE } & { [K in `launch_${W}`]: typeof LAUNCH } & {
    [K in `remove_${W}_modpack` | `open_${W}_modpack_folder`]: typeof PROFILE;
  } & { [K in `open_${W}_package`]: typeof URL_ARG };
}

export const THUNDERSTORE_ARGUMENTS = {
  ...family("lethal_company"),
  ...family("content_warning"),
  ...family("peak"),
  ...family("repo"),
} satisfies ArgumentMap<ThunderstoreResults>;

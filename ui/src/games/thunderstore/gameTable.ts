// The four Thunderstore games share one set of pages; this table holds what
// differs between them: names, command words and the texts of each game.

import type { ThunderstoreCommandWord } from "../../foundation";
import type { FeatureCard } from "../common/FeatureCardMarquee";
import type { GameKey } from "../../shell/games";

export type ThunderstoreGameKey = Extract<GameKey, "lethal-company" | "repo" | "peak" | "content-warning">;

export type { FeatureCard } from "../common/FeatureCardMarquee";

export interface ThunderstoreGameInfo {
  /** The game id, the storage slug, the Thunderstore community and the launch events' `instanceId`. */
  slug: ThunderstoreGameKey;
  word: ThunderstoreCommandWord;
  displayName: string;
  appId: string;
  storePath: string;
  introduction: string;
  statusHeading: string;
  /** The default name of a new modpack, given the number it would get. */
  defaultModpackName: (n: number) => string;
  namePlaceholder: string;
  noModpackWarning: string;
  emptyModpackText: string;
  emptySearchText: string;
  featureCards: readonly FeatureCard[];
}

const THUNDERSTORE_CARD: FeatureCard = { category: "THUNDERSTORE", title: "Browse real community packages", page: "mods" };

export const THUNDERSTORE_GAMES: Readonly<Record<ThunderstoreGameKey, ThunderstoreGameInfo>> = {
  "lethal-company": {
    slug: "lethal-company",
    word: "lethal_company",
    displayName: "Lethal Company",
    appId: "1966720",
    storePath: "/app/1966720/Lethal_Company/",
    introduction: "Launch through Steam or manage Thunderstore mods through Kelvo's isolated crew workspace.",
    statusHeading: "LETHAL STATUS",
    defaultModpackName: (n) => `Crew Modpack ${n}`,
    namePlaceholder: "Crew Modpack",
    noModpackWarning: "Create a crew modpack first",
    emptyModpackText: "Browse Thunderstore packages and add them to this crew profile.",
    emptySearchText: "Clear the search to show your crew profiles.",
    featureCards: [
      THUNDERSTORE_CARD,
      { category: "MODPACKS", title: "Keep every crew setup separate", page: "modpacks" },
      { category: "CREW READY", title: "Build one matching mod list", page: "modpacks" },
    ],
  },
  repo: {
    slug: "repo",
    word: "repo",
    displayName: "R.E.P.O",
    appId: "3241660",
    storePath: "/app/3241660/REPO/",
    introduction: "Launch through Steam or manage Thunderstore mods through Kelvo's isolated team workspace.",
    statusHeading: "R.E.P.O STATUS",
    defaultModpackName: (n) => `R.E.P.O Modpack ${n}`,
    namePlaceholder: "R.E.P.O Modpack",
    noModpackWarning: "Create a R.E.P.O modpack first",
    emptyModpackText: "Browse Thunderstore packages and add them to this R.E.P.O profile.",
    emptySearchText: "Clear the search to show your R.E.P.O profiles.",
    featureCards: [
      THUNDERSTORE_CARD,
      { category: "MODPACKS", title: "Keep every R.E.P.O setup separate", page: "modpacks" },
      { category: "TEAM READY", title: "Build one matching R.E.P.O mod list", page: "modpacks" },
    ],
  },
  peak: {
    slug: "peak",
    word: "peak",
    displayName: "PEAK",
    appId: "3527290",
    storePath: "/app/3527290/PEAK/",
    introduction: "Launch through Steam or manage PEAK's Thunderstore mods through Kelvo's isolated climbing workspace.",
    statusHeading: "PEAK STATUS",
    defaultModpackName: (n) => `PEAK Modpack ${n}`,
    namePlaceholder: "PEAK Modpack",
    noModpackWarning: "Create a PEAK modpack first",
    emptyModpackText: "Browse Thunderstore packages and add them to this PEAK profile.",
    emptySearchText: "Clear the search to show your PEAK profiles.",
    featureCards: [
      THUNDERSTORE_CARD,
      { category: "MODPACKS", title: "Keep every PEAK setup separate", page: "modpacks" },
      { category: "TEAM READY", title: "Build one matching PEAK mod list", page: "modpacks" },
      { category: "ISOLATED", title: "Climb with one clean mod profile", page: "modpacks" },
    ],
  },
  "content-warning": {
    slug: "content-warning",
    word: "content_warning",
    displayName: "Content Warning",
    appId: "2881650",
    storePath: "/app/2881650/Content_Warning/",
    introduction:
      "Launch through Steam or manage Content Warning's Thunderstore mods through Kelvo's isolated filming workspace.",
    statusHeading: "CONTENT WARNING STATUS",
    defaultModpackName: (n) => `Content Warning Modpack ${n}`,
    namePlaceholder: "Content Warning Modpack",
    noModpackWarning: "Create a Content Warning modpack first",
    emptyModpackText: "Browse Thunderstore packages and add them to this Content Warning profile.",
    emptySearchText: "Clear the search to show your Content Warning profiles.",
    featureCards: [
      THUNDERSTORE_CARD,
      { category: "MODPACKS", title: "Keep every filming setup separate", page: "modpacks" },
      { category: "CREW READY", title: "Build one matching crew mod list", page: "modpacks" },
      { category: "ISOLATED", title: "Record with one clean mod profile", page: "modpacks" },
    ],
  },
};

// The one typed map of every back-end command the UI calls: its camelCase
// arguments and its answer. Each subsystem declares its commands in its own
// file, the arguments once as a table; the argument types follow from that
// table, and a test of the build compares `COMMAND_ARGUMENTS` with the
// program's command table (`kelvo-launcher commands`). Pages call commands
// only through this map.

import type { ArgumentsOf } from "./arguments";
import { AUTH_ARGUMENTS, type AuthResults } from "./auth";
// Bloons TD 6 mods, launch and community uploads.
import { BTD6_ARGUMENTS, type Btd6Results } from "./btd6";
// The in-game client bridge and the client mod's settings.
import { CLIENT_BRIDGE_ARGUMENTS, type ClientBridgeResults } from "./clientBridge";
import { CONTENT_ARGUMENTS, type ContentResults } from "./content";
import { CORE_ARGUMENTS, type CoreResults } from "./core";
import { DIAGNOSTICS_ARGUMENTS, type DiagnosticsResults } from "./diagnostics";
import { DISCORD_PRESENCE_ARGUMENTS, type DiscordPresenceResults } from "./discordPresence";
// The FiveM server.
import { FIVEM_ARGUMENTS, type FiveMResults } from "./fivem";
import { GAMEFILES_ARGUMENTS, type GamefilesResults } from "./gamefiles";
import { HOSTING_ARGUMENTS, type HostingResults } from "./hosting";
import { INSTANCES_ARGUMENTS, type InstancesResults } from "./instances";
import { LAUNCH_ARGUMENTS, type LaunchResults } from "./launch";
import {
  MODPACK_EXPORT_ARGUMENTS,
  MODPACK_INSTALL_ARGUMENTS,
  MODPACK_UPDATE_ARGUMENTS,
  type ModpackExportResults,
  type ModpackInstallResults,
  type ModpackUpdateResults,
} from "./modpacks";
// Mod repairs and their undo.
import { REPAIRS_ARGUMENTS, type RepairsResults } from "./repairs";
import { SELF_UPDATE_ARGUMENTS, type SelfUpdateResults } from "./selfUpdate";
// Saved servers and server deployment.
import { SERVER_DEPLOY_ARGUMENTS, type ServerDeployResults } from "./serverDeploy";
import { SOCIAL_ARGUMENTS, type SocialResults } from "./social";
import { SPROCKET_ARGUMENTS, type SprocketResults } from "./sprocket";
import { THUNDERSTORE_ARGUMENTS, type ThunderstoreResults } from "./thunderstore";

export type { ArgumentKind, ArgumentSpec, ArgumentTable, ArgumentsOf } from "./arguments";
export type { MicrosoftLoginTicket, PublicAccount } from "./auth";
export type { Btd6Installation, Btd6LaunchResult, Btd6ModEntry, Btd6UploadPreparation } from "./btd6";
export type {
  ContentInstallFile,
  ContentInstallPlan,
  ContentMedia,
  ContentProject,
  ContentProjectDetail,
  ContentRelease,
  ContentReleasePage,
  ContentSearchPage,
} from "./content";
export type { HostFacts, SystemMemoryInfo } from "./core";
export type { KelvoClientSettings } from "./clientBridge";
export type { CurseForgeManualFile, CurseForgeManualRequest, InstalledModpackSummary } from "./modpacks";
export type { DiscordPresenceStatus } from "./discordPresence";
export type { FiveMResource, FiveMSettings, FiveMStatus } from "./fivem";
export type {
  ChatAttachmentUpload,
  RetirementResult,
  RetirementWorldTarget,
  SocialAuthTokens,
  SocialBackendConfig,
} from "./social";
export type {
  ThunderstoreCatalogItem,
  ThunderstoreCommandWord,
  ThunderstoreInstallation,
  ThunderstoreLaunchResult,
  ThunderstorePrepareResult,
} from "./thunderstore";
export type {
  SprocketBackup,
  SprocketBlueprint,
  SprocketBlueprintValue,
  SprocketInstallation,
  SprocketLaunchResult,
  SprocketMod,
  SprocketValueUpdate,
  SprocketWeapon,
} from "./sprocket";
export type { LauncherUpdateManifest, LauncherUpdateResult, UpdateDownloadEvent } from "./selfUpdate";

/** Every command's argument keys and kinds, at run time. */
export const COMMAND_ARGUMENTS = {
  ...CORE_ARGUMENTS,
  ...AUTH_ARGUMENTS,
  ...INSTANCES_ARGUMENTS,
  ...GAMEFILES_ARGUMENTS,
  ...LAUNCH_ARGUMENTS,
  ...DIAGNOSTICS_ARGUMENTS,
  ...DISCORD_PRESENCE_ARGUMENTS,
  ...SOCIAL_ARGUMENTS,
  ...CONTENT_ARGUMENTS,
  ...MODPACK_INSTALL_ARGUMENTS,
  ...THUNDERSTORE_ARGUMENTS,
  ...SPROCKET_ARGUMENTS,
  ...HOSTING_ARGUMENTS,
  ...SELF_UPDATE_ARGUMENTS,
  ...REPAIRS_ARGUMENTS,
  ...MODPACK_UPDATE_ARGUMENTS,
  ...MODPACK_EXPORT_ARGUMENTS,
  ...SERVER_DEPLOY_ARGUMENTS,
  ...CLIENT_BRIDGE_ARGUMENTS,
  ...FIVEM_ARGUMENTS,
  ...BTD6_ARGUMENTS,
} as const;

type CommandResults = CoreResults &
  AuthResults &
  InstancesResults &
  GamefilesResults &
  LaunchResults &
  DiagnosticsResults &
  DiscordPresenceResults &
  SocialResults &
  ContentResults &
  ModpackInstallResults &
  ThunderstoreResults &
  SprocketResults &
  HostingResults &
  SelfUpdateResults &
  RepairsResults &
  ModpackUpdateResults &
  ModpackExportResults &
  ServerDeployResults &
  ClientBridgeResults &
  FiveMResults &
  Btd6Results;

/** Command name → its arguments object (from the argument table) and its answer. */
export type CommandMap = {
  [K in keyof typeof COMMAND_ARGUMENTS]: { args: ArgumentsOf<(typeof COMMAND_ARGUMENTS)[K]>; result: CommandResults[K] };
};

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]["args"];
export type CommandResult<K extends CommandName> = CommandMap[K]["result"];

export const COMMAND_NAMES = Object.keys(COMMAND_ARGUMENTS).sort() as CommandName[];

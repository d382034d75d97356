// The foundation: the only code of the UI that talks to the back end and the
// shell. Every page uses these calls and nothing else.

export { COMMAND_ARGUMENTS, COMMAND_NAMES } from "./commands";
export type {
  ArgumentKind,
  ArgumentSpec,
  Btd6Installation,
  Btd6LaunchResult,
  Btd6ModEntry,
  Btd6UploadPreparation,
  CommandArgs,
  CommandMap,
  CommandName,
  CommandResult,
  DiscordPresenceStatus,
  KelvoClientSettings,
  MicrosoftLoginTicket,
  PublicAccount,
  SprocketBackup,
  SprocketBlueprint,
  SprocketBlueprintValue,
  SprocketInstallation,
  SprocketLaunchResult,
  SprocketMod,
  SprocketValueUpdate,
  SprocketWeapon,
  SystemMemoryInfo,
  ThunderstoreCatalogItem,
  ThunderstoreCommandWord,
  ThunderstoreInstallation,
  ThunderstoreLaunchResult,
  ThunderstorePrepareResult,
} from "./commands";
export {
  DESKTOP_ONLY_MESSAGE,
  desktopOrNeutral,
  desktopOrRefuse,
  invokeCommand,
  invokeDesktopOnly,
  isDesktopApp,
} from "./desktop";
export { listenEvent, listenWhileLive, useBackendEvent } from "./events";
export type { EventEnvelope, Unlisten } from "./events";
export { createChannel } from "./channel";
export type { Channel } from "./channel";
export {
  BUILT_IN_VERSION,
  appVersion,
  currentDeepLink,
  currentWindow,
  localFileUrl,
  openFileDialog,
  saveFileDialog,
} from "./shell";
export type { DialogFilter, OpenDialogOptions, SaveDialogOptions } from "./shell";
export { AUTH_FALLBACK, CATALOGUE_FALLBACK, errorText, normalizeAuthError, normalizeCatalogError, normalizeUiError } from "./errors";
export type { UiError } from "./errors";
export { filterEntries, readStored, writeStored } from "./storage";
export { createRequestCounter, startPolling } from "./polling";
export type { RequestCounter } from "./polling";

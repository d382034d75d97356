// Sprocket: detection, the Mods folder, the launch, the managed runtime,
// backups of the game's data, the blueprint files and their numbers.

import type { ArgumentMap } from "./arguments";

/** `SprocketInstallation` as detection answers it. */
export interface SprocketInstallation {
  installed: boolean;
  appId: string;
  installDir: string | null;
  executablePath: string | null;
  steamLibrary: string | null;
  buildId: string | null;
  dataDir: string;
  melonLoaderInstalled: boolean;
  kelvoRuntimeInstalled: boolean;
  kelvoRuntimeVersion: string | null;
  securityScannerAvailable: boolean;
  /** The scanner that checks mods ("ClamAV"; "Microsoft Defender" on Windows). */
  scannerName: string;
}

/** One DLL of the game's `Mods` folder. */
export interface SprocketMod {
  fileName: string;
  displayName: string;
  path: string;
  enabled: boolean;
  sizeBytes: number;
}

export interface SprocketLaunchResult {
  pid: number;
  versionId: string;
  loader: string;
  logPath: string;
}

export interface SprocketBackup {
  id: string;
  createdAt: number;
  sizeBytes: number;
  path: string;
}

export interface SprocketBlueprint {
  id: string;
  name: string;
  faction: string;
  path: string;
  modifiedAt: number;
  sizeBytes: number;
  previewPath: string | null;
}

/** One number of a blueprint the launcher can edit. */
export interface SprocketBlueprintValue {
  pointer: string;
  label: string;
  category: string;
  value: number;
  min: number;
  max: number;
  step: number;
  unit: string;
  requiresReload: boolean;
}

export interface SprocketWeapon {
  id: string;
  name: string;
  operatorName: string | null;
  linkageId: string | null;
  fields: SprocketBlueprintValue[];
}

export interface SprocketValueUpdate {
  pointer: string;
  value: number;
}

export interface SprocketResults {
  detect_sprocket_installation: SprocketInstallation;
  list_sprocket_mods: SprocketMod[];
  import_sprocket_mod: null;
  set_sprocket_mod_enabled: null;
  remove_sprocket_mod: null;
  open_sprocket_path: null;
  open_sprocket_store: null;
  launch_sprocket: SprocketLaunchResult;
  repair_sprocket_runtime: null;
  remove_sprocket_runtime: null;
  create_sprocket_backup: SprocketBackup;
  list_sprocket_backups: SprocketBackup[];
  restore_sprocket_backup: null;
  list_sprocket_profiles: SprocketBlueprint[];
  export_sprocket_blueprint: null;
  import_sprocket_blueprint: SprocketBlueprint;
  inspect_sprocket_blueprint: SprocketBlueprintValue[];
  update_sprocket_blueprint_values: null;
  inspect_sprocket_weapons: SprocketWeapon[];
}

const FILE_NAME = { fileName: { kind: "string" } } as const;
const SOURCE = { sourcePath: { kind: "string" } } as const;
const PROFILE = { profileId: { kind: "string" } } as const;

export const SPROCKET_ARGUMENTS = {
  detect_sprocket_installation: {},
  list_sprocket_mods: {},
  import_sprocket_mod: SOURCE,
  set_sprocket_mod_enabled: { fileName: { kind: "string" }, enabled: { kind: "boolean" } },
  remove_sprocket_mod: FILE_NAME,
  open_sprocket_path: { section: { kind: "string" } },
  open_sprocket_store: {},
  launch_sprocket: { safeMode: { kind: "boolean" } },
  repair_sprocket_runtime: {},
  remove_sprocket_runtime: {},
  create_sprocket_backup: {},
  list_sprocket_backups: {},
  restore_sprocket_backup: { backupId: { kind: "string" } },
  list_sprocket_profiles: {},
  export_sprocket_blueprint: { profileId: { kind: "string" }, destinationPath: { kind: "string" } },
  import_sprocket_blueprint: SOURCE,
  inspect_sprocket_blueprint: PROFILE,
  update_sprocket_blueprint_values: { profileId: { kind: "string" }, updates: { kind: "array" } },
  inspect_sprocket_weapons: PROFILE,
} satisfies ArgumentMap<SprocketResults>;

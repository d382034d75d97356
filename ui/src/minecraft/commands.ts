// The Minecraft pages' calls to the back end, each with its rule for the
// browser preview: refuse with the page's own sentence, answer a neutral
// value, or skip. Answers go through the defensive readers.

import { desktopOrNeutral, desktopOrRefuse, invokeCommand, isDesktopApp } from "../foundation/desktop";
import { getSettingsStore } from "../settings/settings";
import {
  type CompatibilityReport,
  type CrashHelp,
  type InstanceContentItem,
  type LaunchResult,
  readCompatibilityReport,
  readContentList,
  readCrashHelp,
  readLaunchResult,
  readScanResult,
  type ScanResult,
} from "./backend";
import { REPAIRS_NATIVE_ONLY } from "./diagnostics/diagnostics";
import { BROWSER_COMPATIBILITY, BROWSER_SCAN } from "./manager/manager";

export const FOLDERS_NATIVE_ONLY = "Instance folders are available in the native launcher.";
export const ICONS_NATIVE_ONLY = "Custom modpack icons are available in the native launcher.";
export const ADD_FILES_NATIVE_ONLY = "Adding local files is available in the native launcher.";

/** Creates a new instance's folders; skipped outside the desktop app. */
export async function createInstanceStructure(instanceId: string): Promise<void> {
  if (!isDesktopApp()) return;
  await invokeCommand("create_instance_structure", { instanceId });
}

export function openInstanceFolder(instanceId: string): Promise<null> {
  return desktopOrRefuse(FOLDERS_NATIVE_ONLY, () => invokeCommand("open_instance_folder", { instanceId }));
}

export function openContentFolder(instanceId: string, section: string): Promise<null> {
  return desktopOrRefuse(FOLDERS_NATIVE_ONLY, () => invokeCommand("open_instance_content_folder", { instanceId, section }));
}

/** The stored icon's file path. */
export function setInstanceIcon(instanceId: string, sourcePath: string): Promise<string> {
  return desktopOrRefuse(ICONS_NATIVE_ONLY, () => invokeCommand("set_instance_icon", { instanceId, sourcePath }));
}

/** The release versions of the manifest; an empty list outside the desktop app. */
export function listMinecraftVersions(): Promise<unknown> {
  return desktopOrNeutral<unknown>([], () => invokeCommand("list_minecraft_versions"));
}

export function listInstanceContent(instanceId: string): Promise<InstanceContentItem[]> {
  return desktopOrNeutral([], async () => readContentList(await invokeCommand("list_instance_content", { instanceId })));
}

export async function importInstanceContent(instanceId: string, section: string, sourcePath: string): Promise<void> {
  await desktopOrRefuse(ADD_FILES_NATIVE_ONLY, () => invokeCommand("import_instance_content", { instanceId, section, sourcePath }));
}

export async function removeInstanceContent(instanceId: string, section: string, fileName: string): Promise<void> {
  await invokeCommand("remove_instance_content", { instanceId, section, fileName });
}

export async function setContentEnabled(instanceId: string, section: string, fileName: string, enabled: boolean): Promise<void> {
  await invokeCommand("set_instance_content_enabled", { instanceId, section, fileName, enabled });
}

export function checkCompatibility(instanceId: string, gameVersion: string, loader: string): Promise<CompatibilityReport> {
  return desktopOrNeutral(BROWSER_COMPATIBILITY, async () =>
    readCompatibilityReport(await invokeCommand("check_instance_compatibility", { instanceId, gameVersion, loader })),
  );
}

export function scanInstanceMods(instanceId: string): Promise<ScanResult> {
  return desktopOrNeutral(BROWSER_SCAN, async () => readScanResult(await invokeCommand("scan_instance_mods", { instanceId })));
}

export function getCrashHelp(instanceId: string): Promise<CrashHelp | null> {
  return desktopOrNeutral<CrashHelp | null>(null, async () =>
    readCrashHelp(await invokeCommand("get_minecraft_crash_help", { instanceId })),
  );
}

/**
 * `launch_instance` with the memory and settings sync read from the
 * launcher settings at the moment of the launch.
 */
export async function launchInstance(instanceId: string, gameVersion: string, loader: string): Promise<LaunchResult> {
  const { memoryGb, syncMinecraftSettings } = getSettingsStore().read();
  const answer = await invokeCommand("launch_instance", {
    instanceId,
    gameVersion,
    loader,
    memoryGb,
    syncSettings: syncMinecraftSettings,
  });
  return readLaunchResult(answer);
}

// ------------------------------------------------------------ mod repairs

export interface RepairRequest {
  instanceId: string;
  gameVersion: string;
  loader: string;
  fileName: string;
  issueIndex: number;
  issueSummary: string;
  action: "disable" | "install";
  provider?: string;
  projectId?: string;
  releaseId?: string;
  downloadId: string;
}

/** `repair_minecraft_mod`; its answer as sent (the dialog reads it). */
export function repairMod(request: RepairRequest): Promise<unknown> {
  return desktopOrRefuse(REPAIRS_NATIVE_ONLY, () => invokeCommand("repair_minecraft_mod", { ...request }));
}

/** `undo_minecraft_mod_repair`: the report after the undo. */
export function undoModRepair(instanceId: string, backupId: string, gameVersion: string, loader: string): Promise<CompatibilityReport> {
  return desktopOrRefuse(REPAIRS_NATIVE_ONLY, async () =>
    readCompatibilityReport(await invokeCommand("undo_minecraft_mod_repair", { instanceId, backupId, gameVersion, loader })),
  );
}

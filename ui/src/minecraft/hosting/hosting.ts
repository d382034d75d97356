// Local world hosting as the window sees it: the records of the hosting
// commands with their defensive readers, the defaults of the settings form,
// the console's bounded list, and the calls with their browser-preview rules.

import { desktopOrNeutral, desktopOrRefuse, invokeCommand, isDesktopApp } from "../../foundation/desktop";

export const HOST_NATIVE_ONLY = "Kelvo Host is available in the native launcher.";
export const HOST_STATUS_EVENT = "host-status";
export const CONSOLE_LIMIT = 600;
export const MEMORY_CHOICES = [2, 3, 4, 6, 8, 12, 16] as const;
export const TUNNEL_SETUP_URL = "https://playit.gg/download";
export const EULA_URL = "https://www.minecraft.net/en-us/eula";

export interface HostServerSettings {
  motd: string;
  gameMode: string;
  difficulty: string;
  maxPlayers: number;
  port: number;
  memoryGb: number;
  pvp: boolean;
  allowFlight: boolean;
  whitelist: boolean;
  viewDistance: number;
  simulationDistance: number;
  spawnProtection: number;
}

export const DEFAULT_HOST_SETTINGS: HostServerSettings = Object.freeze({
  motd: "Kelvo Host",
  gameMode: "survival",
  difficulty: "normal",
  maxPlayers: 8,
  port: 25565,
  memoryGb: 4,
  pvp: true,
  allowFlight: true,
  whitelist: false,
  viewDistance: 10,
  simulationDistance: 8,
  spawnProtection: 0,
});

export interface HostedWorldStatus {
  instanceId: string;
  worldName: string;
  port: number;
  pid: number;
  lanAddress: string;
}

export interface HostConsoleLine {
  id: number;
  stream: string;
  text: string;
}

export interface HostConsolePage {
  lines: HostConsoleLine[];
  nextCursor: number;
  running: boolean;
}

export interface HostStatusEvent {
  instanceId: string;
  status: string;
  detail: string;
  exitCode: number | null;
}

type Loose = Record<string, unknown>;
const isObject = (v: unknown): v is Loose => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const num = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const bool = (v: unknown, fallback: boolean): boolean => (typeof v === "boolean" ? v : fallback);

export function readHostSettings(value: unknown): HostServerSettings {
  const v = isObject(value) ? value : {};
  const d = DEFAULT_HOST_SETTINGS;
  return {
    motd: text(v.motd, d.motd),
    gameMode: text(v.gameMode, d.gameMode),
    difficulty: text(v.difficulty, d.difficulty),
    maxPlayers: num(v.maxPlayers, d.maxPlayers),
    port: num(v.port, d.port),
    memoryGb: num(v.memoryGb, d.memoryGb),
    pvp: bool(v.pvp, d.pvp),
    allowFlight: bool(v.allowFlight, d.allowFlight),
    whitelist: bool(v.whitelist, d.whitelist),
    viewDistance: num(v.viewDistance, d.viewDistance),
    simulationDistance: num(v.simulationDistance, d.simulationDistance),
    spawnProtection: num(v.spawnProtection, d.spawnProtection),
  };
}

export function readHostedStatus(value: unknown): HostedWorldStatus | null {
  if (!isObject(value) || typeof value.instanceId !== "string") return null;
  return {
    instanceId: value.instanceId,
    worldName: text(value.worldName),
    port: num(value.port),
    pid: num(value.pid),
    lanAddress: text(value.lanAddress),
  };
}

export function readConsolePage(value: unknown, afterId: number): HostConsolePage {
  if (!isObject(value)) return { lines: [], nextCursor: afterId, running: false };
  const lines = Array.isArray(value.lines)
    ? value.lines.filter(isObject).map((l) => ({ id: num(l.id), stream: text(l.stream), text: text(l.text) }))
    : [];
  return { lines, nextCursor: num(value.nextCursor, afterId), running: value.running === true };
}

export function readStatusEvent(value: unknown): HostStatusEvent {
  const v = isObject(value) ? value : {};
  return {
    instanceId: text(v.instanceId),
    status: text(v.status),
    detail: text(v.detail),
    exitCode: typeof v.exitCode === "number" ? v.exitCode : null,
  };
}

/** The console's lines after appending `more`: only the newest 600 stay. */
export function appendConsole(lines: readonly HostConsoleLine[], more: readonly HostConsoleLine[]): HostConsoleLine[] {
  const all = [...lines, ...more];
  return all.length > CONSOLE_LIMIT ? all.slice(all.length - CONSOLE_LIMIT) : all;
}

/** The label a console line shows for its stream. */
export function streamLabel(stream: string): string {
  return stream === "command" ? "CMD" : stream.toUpperCase();
}

/** Only Fabric and Vanilla instances can be hosted. */
export function hostableLoader(loader: string): boolean {
  const l = loader.trim().toLowerCase();
  return l === "fabric" || l === "vanilla";
}

/** The settings typed as numbers, each checked where it is typed. */
export type HostNumberField = "maxPlayers" | "port" | "memoryGb" | "viewDistance" | "simulationDistance" | "spawnProtection";

// The back end's own checks and sentences: a value it would refuse is named
// where the player typed it, before anything is sent (a value beyond the
// field's width would otherwise come back as the command layer's refusal).
const NUMBER_RULES: Record<HostNumberField, { min: number; max: number; sentence: string }> = {
  maxPlayers: { min: 2, max: 100, sentence: "Choose between 2 and 100 player slots." },
  port: { min: 1024, max: 65535, sentence: "Choose a server port between 1024 and 65535." },
  memoryGb: { min: 2, max: 16, sentence: "Choose between 2 and 16 GB of server memory." },
  viewDistance: { min: 2, max: 32, sentence: "View and simulation distance must be between 2 and 32." },
  simulationDistance: { min: 2, max: 32, sentence: "View and simulation distance must be between 2 and 32." },
  spawnProtection: { min: 0, max: 32, sentence: "Spawn protection must be between 0 and 32 blocks." },
};

/** The sentence for a value the back end would refuse, or null when it is accepted. */
export function hostFieldError(field: HostNumberField, value: number): string | null {
  const rule = NUMBER_RULES[field];
  return Number.isInteger(value) && value >= rule.min && value <= rule.max ? null : rule.sentence;
}

/** The first refused value's sentence in the back end's order of checks, or null. */
export function hostSettingsError(settings: HostServerSettings): string | null {
  const order: HostNumberField[] = ["maxPlayers", "port", "memoryGb", "viewDistance", "simulationDistance", "spawnProtection"];
  for (const field of order) {
    const error = hostFieldError(field, settings[field]);
    if (error !== null) return error;
  }
  return null;
}

/** The settings message shows as an error when it says something failed. */
export function isErrorMessage(message: string): boolean {
  return message.includes("could not");
}

// ---------------------------------------------------------------- calls

export async function getHostedWorldStatus(): Promise<HostedWorldStatus | null> {
  if (!isDesktopApp()) return null;
  return readHostedStatus(await invokeCommand("get_hosted_world_status"));
}

export function startHostedWorld(args: {
  instanceId: string;
  gameVersion: string;
  loader: string;
  worldName: string;
  port: number;
  maxPlayers: number;
  memoryGb: number;
  acceptedEula: boolean;
}): Promise<HostedWorldStatus | null> {
  return desktopOrRefuse(HOST_NATIVE_ONLY, async () => readHostedStatus(await invokeCommand("start_hosted_world", args)));
}

export function stopHostedWorld(instanceId: string): Promise<null> {
  return desktopOrRefuse(HOST_NATIVE_ONLY, () => invokeCommand("stop_hosted_world", { instanceId }));
}

export function getHostServerSettings(instanceId: string, worldName: string): Promise<HostServerSettings> {
  return desktopOrNeutral<HostServerSettings>({ ...DEFAULT_HOST_SETTINGS }, async () =>
    readHostSettings(await invokeCommand("get_host_server_settings", { instanceId, worldName })),
  );
}

export async function saveHostServerSettings(
  instanceId: string,
  worldName: string,
  settings: HostServerSettings,
): Promise<{ settings: HostServerSettings; restartRequired: boolean }> {
  if (!isDesktopApp()) return { settings, restartRequired: false };
  const answer = await invokeCommand("save_host_server_settings", {
    instanceId,
    worldName,
    settings: { ...settings } as unknown as Record<string, unknown>,
  });
  const v = isObject(answer) ? answer : {};
  return { settings: readHostSettings(v.settings), restartRequired: v.restartRequired === true };
}

export function getHostConsole(instanceId: string, afterId: number): Promise<HostConsolePage> {
  return desktopOrNeutral<HostConsolePage>({ lines: [], nextCursor: afterId, running: false }, async () =>
    readConsolePage(await invokeCommand("get_host_console", { instanceId, afterId }), afterId),
  );
}

export function sendHostConsoleCommand(instanceId: string, command: string): Promise<null> {
  return desktopOrRefuse(HOST_NATIVE_ONLY, () => invokeCommand("send_host_console_command", { instanceId, command }));
}

/** Opens the tunnel service's set-up page: the launcher's command, or a new tab outside it. */
export async function openTunnelSetup(): Promise<void> {
  if (!isDesktopApp()) {
    window.open(TUNNEL_SETUP_URL, "_blank", "noopener");
    return;
  }
  await invokeCommand("open_hosting_tunnel_setup");
}

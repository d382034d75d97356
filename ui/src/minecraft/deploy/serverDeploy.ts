// Server deployment as the window sees it: the records of the saved-server
// and deployment commands with their defensive readers, the rules of the
// review (which files may go, which start selected, which are configs, what
// counts as a change), the texts built from them, and the calls with their
// browser-preview rule.

import { desktopOrRefuse, invokeCommand } from "../../foundation/desktop";

export const DEPLOY_NATIVE_ONLY = "Server deployment requires the desktop launcher.";
export const DEPLOY_FAILED = "The server operation failed.";
export const NO_DEPLOYMENT_RESULT = "No deployment result received.";
export const DEPLOY_PROGRESS_EVENT = "server-deploy-progress";
export const LOADERS = ["Fabric", "Forge", "NeoForge", "Quilt", "Vanilla"] as const;
export const BACKUP_ID_LENGTH = 36;

export interface ServerConnection {
  id: string;
  name: string;
  folder: string;
  gameVersion: string;
  loader: string;
  /** Present when a hosting panel is linked. */
  panelUrl: string | null;
}

export interface NewServer {
  name: string;
  host: string;
  port: number;
  username: string;
  password: string;
  folder: string;
  gameVersion: string;
  loader: string;
  fingerprint: string;
}

export type DeploySide = "server" | "client" | "config" | "unknown" | "incompatible";
export type DeployAction = "add" | "replace" | "unchanged" | "skip";

export interface DeployFile {
  path: string;
  side: DeploySide;
  action: DeployAction;
  bytes: number;
  warning: string | null;
}

export interface DeploymentPreview {
  id: string;
  files: DeployFile[];
  /** The server's mods: path → SHA-256. */
  existingMods: Record<string, string>;
  recommendedFiles: string[] | null;
  replaceMods: boolean;
  includeConfigs: boolean;
}

export interface DeploymentResult {
  success: boolean;
  message: string;
  backupId: string;
  restored: boolean;
}

export interface DeployProgress {
  id: string;
  progress: number;
  detail: string;
}

type Loose = Record<string, unknown>;
const isObject = (v: unknown): v is Loose => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const num = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const SIDES: readonly DeploySide[] = ["server", "client", "config", "unknown", "incompatible"];
const ACTIONS: readonly DeployAction[] = ["add", "replace", "unchanged", "skip"];

/** A failure as the dialog shows it: its message, else its text, else the general sentence. */
export function deployErrorText(error: unknown): string {
  if (error instanceof Error && error.message !== "") return error.message;
  if (isObject(error) && typeof error.message === "string" && error.message !== "") return error.message;
  if (typeof error === "string" && error !== "") return error;
  return DEPLOY_FAILED;
}

export function readServer(value: unknown): ServerConnection | null {
  if (!isObject(value) || typeof value.id !== "string" || value.id === "") return null;
  const panel = text(value.panelUrl);
  return {
    id: value.id,
    name: text(value.name),
    folder: text(value.folder, "/"),
    gameVersion: text(value.gameVersion),
    loader: text(value.loader),
    panelUrl: panel === "" ? null : panel,
  };
}

export function readServers(value: unknown): ServerConnection[] {
  if (!Array.isArray(value)) return [];
  return value.map(readServer).filter((s): s is ServerConnection => s !== null);
}

function readFile(value: unknown): DeployFile | null {
  if (!isObject(value) || typeof value.path !== "string") return null;
  const side = SIDES.find((s) => s === value.side) ?? "unknown";
  const action = ACTIONS.find((a) => a === value.action) ?? "skip";
  const warning = text(value.warning);
  return { path: value.path, side, action, bytes: Math.max(0, num(value.bytes)), warning: warning === "" ? null : warning };
}

export function readPreview(value: unknown): DeploymentPreview | null {
  if (!isObject(value) || typeof value.id !== "string" || value.id === "") return null;
  const files = Array.isArray(value.files) ? value.files.map(readFile).filter((f): f is DeployFile => f !== null) : [];
  const existingMods: Record<string, string> = {};
  if (isObject(value.existingMods))
    for (const [path, sha] of Object.entries(value.existingMods)) existingMods[path] = text(sha);
  const recommended = Array.isArray(value.recommendedFiles)
    ? value.recommendedFiles.filter((p): p is string => typeof p === "string")
    : null;
  return {
    id: value.id,
    files,
    existingMods,
    recommendedFiles: recommended,
    replaceMods: value.replaceMods === true,
    includeConfigs: value.includeConfigs === true,
  };
}

export function readResult(value: unknown): DeploymentResult | null {
  if (!isObject(value) || typeof value.success !== "boolean") return null;
  return {
    success: value.success,
    message: text(value.message),
    backupId: text(value.backupId),
    restored: value.restored === true,
  };
}

export function readProgress(value: unknown): DeployProgress | null {
  if (!isObject(value) || typeof value.id !== "string") return null;
  return { id: value.id, progress: Math.min(100, Math.max(0, num(value.progress))), detail: text(value.detail) };
}

/** Files that may go to the server: neither client-only nor incompatible. */
export function isEligible(file: DeployFile): boolean {
  return file.side !== "client" && file.side !== "incompatible";
}

/** The recommended files that may go, or without recommendations every server-side file. */
export function initialSelection(preview: DeploymentPreview): string[] {
  const eligible = new Set(preview.files.filter(isEligible).map((f) => f.path));
  if (preview.recommendedFiles !== null) return preview.recommendedFiles.filter((p) => eligible.has(p));
  return preview.files.filter((f) => isEligible(f) && f.side === "server").map((f) => f.path);
}

// A name "client.<ext>" at the start of the path, after a slash or after a hyphen.
const CLIENT_CONFIG = /(?:^|[/-])client\.[^/]+$/i;

/** The configs the configs box adds: side "config", except client configs by their name. */
export function configPaths(preview: DeploymentPreview): string[] {
  return preview.files.filter((f) => f.side === "config" && !CLIENT_CONFIG.test(f.path)).map((f) => f.path);
}

/** The selection with every config path added (without duplicates) or removed. */
export function withConfigs(selection: readonly string[], preview: DeploymentPreview, include: boolean): string[] {
  const configs = configPaths(preview);
  if (!include) return selection.filter((p) => !configs.includes(p));
  return [...selection, ...configs.filter((p) => !selection.includes(p))];
}

/** The server's mods that "Replace server mod list" moves to the backup. */
export function retiredMods(preview: DeploymentPreview, selection: readonly string[], replace: boolean): string[] {
  if (!replace) return [];
  return Object.keys(preview.existingMods)
    .sort()
    .filter((path) => !selection.includes(path));
}

/** Selected files that change something on the server, plus the retired mods. */
export function changeCount(preview: DeploymentPreview, selection: readonly string[], replace: boolean): number {
  const changed = preview.files.filter((f) => selection.includes(f.path) && f.action !== "unchanged").length;
  return changed + retiredMods(preview, selection, replace).length;
}

export function summaryText(changes: number, panel: boolean): string {
  return `${changes} changes · Backup included · Worlds untouched${panel ? " · Automatic stop & start" : " · Stop/start in your panel"}`;
}

export function retiredLabel(count: number): string {
  return `Move ${count} unselected server mod${count === 1 ? "" : "s"} to backup`;
}

/** Below 1 MiB the kilobytes rounded up, else mebibytes with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024 * 1024) return `${Math.ceil(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function fileNote(file: DeployFile): string {
  if (file.warning !== null) return file.warning;
  if (file.side === "client") return "Client only · excluded";
  if (file.side === "unknown") return "Unknown side · review before selecting";
  if (file.side === "config") return "Config · review for private information";
  return "Server-side metadata";
}

export function actionLabel(action: DeployAction): string {
  if (action === "unchanged") return "Up to date";
  if (action === "skip") return "Excluded";
  if (action === "replace") return "Replace";
  return "Add";
}

export function serverLine(server: ServerConnection): string {
  return server.panelUrl !== null
    ? "Automatic stop · backup · upload · start"
    : "SFTP connected · add panel API for automatic control";
}

/** The panel view's folder: the server's, or "/" when it names the mods folder. */
export function panelFolderFor(server: ServerConnection): string {
  const trimmed = server.folder.replace(/\/+$/, "");
  return trimmed.endsWith("/mods") ? "/" : server.folder;
}

/** The loader as the form's choice names it, Fabric when it is none of them. */
export function formLoader(loader: string): string {
  return LOADERS.find((l) => l.toLowerCase() === loader.toLowerCase()) ?? "Fabric";
}

export function newJobId(): string {
  return globalThis.crypto.randomUUID();
}

const desktop = <T>(work: () => Promise<T>): Promise<T> => desktopOrRefuse(DEPLOY_NATIVE_ONLY, work);

export const listServers = (): Promise<ServerConnection[]> =>
  desktop(() => invokeCommand("list_server_connections")).then(readServers);

export const probeFingerprint = (host: string, port: number): Promise<string> =>
  desktop(() => invokeCommand("probe_server_fingerprint", { host, port })).then((v) => text(v));

function connection(value: unknown): ServerConnection {
  const server = readServer(value);
  if (server === null) throw new Error(DEPLOY_FAILED);
  return server;
}

export const saveServer = (input: NewServer): Promise<ServerConnection> =>
  desktop(() => invokeCommand("save_server_connection", { input: { ...input } })).then(connection);

export const removeServer = (serverId: string): Promise<void> =>
  desktop(() => invokeCommand("remove_server_connection", { serverId })).then(() => undefined);

export interface PanelInput {
  serverUrl: string;
  apiKey: string;
  serverFolder?: string;
}

export const configurePanel = (serverId: string, input: PanelInput): Promise<ServerConnection> =>
  desktop(() => invokeCommand("configure_server_panel", { serverId, input: { ...input } })).then(connection);

export const disconnectPanel = (serverId: string): Promise<ServerConnection> =>
  desktop(() => invokeCommand("disconnect_server_panel", { serverId })).then(connection);

export interface PreviewRequest {
  serverId: string;
  instanceId: string;
  gameVersion: string;
  loader: string;
  jobId: string;
}

export const previewDeployment = (request: PreviewRequest): Promise<DeploymentPreview> =>
  desktop(() => invokeCommand("preview_server_deployment", { ...request })).then((v) => {
    const preview = readPreview(v);
    if (preview === null) throw new Error(DEPLOY_FAILED);
    return preview;
  });

export interface InstallRequest {
  previewId: string;
  selectedFiles: string[];
  replaceMods: boolean;
  serverStopped: boolean;
  jobId: string;
  includeConfigs: boolean;
}

function result(value: unknown): DeploymentResult {
  const r = readResult(value);
  if (r === null) throw new Error(DEPLOY_FAILED);
  return r;
}

export const installDeployment = (request: InstallRequest): Promise<DeploymentResult> =>
  desktop(() => invokeCommand("install_server_deployment", { ...request })).then(result);

export type OneClickAnswer = { preview: DeploymentPreview } | { result: DeploymentResult };

/** The one-click answer: a result when it installed, else the preview to review. */
export const deployModpack = (request: PreviewRequest): Promise<OneClickAnswer> =>
  desktop(() => invokeCommand("deploy_server_modpack", { ...request })).then((v) => {
    const answer = isObject(v) ? v : {};
    const r = readResult(answer.result);
    if (r !== null) return { result: r };
    const p = readPreview(answer.preview);
    if (p !== null) return { preview: p };
    throw new Error(NO_DEPLOYMENT_RESULT);
  });

export const restoreDeployment = (serverId: string, backupId: string, serverStopped: boolean): Promise<void> =>
  desktop(() => invokeCommand("restore_server_deployment", { serverId, backupId, serverStopped })).then(() => undefined);

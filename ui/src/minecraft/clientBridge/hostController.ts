// `ClientHostController`: the hosting actions the client mod asks for, on the
// managed profile only, with the little state (busy, detail, error) the mod
// reads back through "hostSnapshot" while a start runs in the background.

import { errorText, invokeCommand } from "../../foundation";
import { MANAGED_PROFILE_ID } from "../library/library";

export const HOST_GAME_VERSION = "1.20.1";
export const HOST_LOADER = "Fabric";

/** Runs a back-end command; its rejection (a sentence) becomes an error object. */
async function command<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (e) {
    throw e instanceof Error ? e : new Error(errorText(e));
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A world's folder name as the client mod may send it; else "Choose a valid world.". */
export function checkWorldName(value: unknown): string {
  const bad = () => new Error("Choose a valid world.");
  if (typeof value !== "string" || value.trim() === "" || value.length > 180) throw bad();
  if (value === "." || value === "..") throw bad();
  for (const c of value) if (c === "\\" || c === "/" || c.charCodeAt(0) < 32) throw bad();
  return value;
}

/** One console line for the server; else "Enter one server command.". */
export function checkConsoleCommand(value: unknown): string {
  if (typeof value !== "string" || value.trim() === "" || value.length > 500 || /[\r\n\0]/.test(value))
    throw new Error("Enter one server command.");
  return value;
}

export interface ClientHostController {
  readonly busy: boolean;
  readonly detail: string;
  readonly error: string;
  /** Follows "host-status" of the managed profile. */
  onHostStatus(payload: unknown): void;
  /** Carries out one "host…" action; its result becomes the answer's `data`. */
  run(action: string, payload: Record<string, unknown>): Promise<unknown>;
}

export function createClientHostController(): ClientHostController {
  let busy = false;
  let detail = "";
  let error = "";

  async function startInBackground(worldName: string): Promise<void> {
    try {
      const status = await command(() => invokeCommand("get_hosted_world_status"));
      if (isRecord(status) && status.running === true) throw new Error("Another Kelvo Host is already running.");
      const settings = await command(() =>
        invokeCommand("get_host_server_settings", { instanceId: MANAGED_PROFILE_ID, worldName }),
      );
      const s = isRecord(settings) ? settings : {};
      await command(() =>
        invokeCommand("start_hosted_world", {
          instanceId: MANAGED_PROFILE_ID,
          worldName,
          gameVersion: HOST_GAME_VERSION,
          loader: HOST_LOADER,
          port: Number(s.port),
          maxPlayers: Number(s.maxPlayers),
          memoryGb: Number(s.memoryGb),
          acceptedEula: true,
        }),
      );
      detail = "Your world is live.";
    } catch (e) {
      error = errorText(e);
      detail = "";
    } finally {
      busy = false;
    }
  }

  async function run(action: string, payload: Record<string, unknown>): Promise<unknown> {
    switch (action) {
      case "hostSnapshot": {
        const status = await command(() => invokeCommand("get_hosted_world_status"));
        const snapshot = { busy, detail, error };
        const content = await command(() => invokeCommand("list_instance_content", { instanceId: MANAGED_PROFILE_ID }));
        const worlds = (Array.isArray(content) ? content : [])
          .filter((item): item is Record<string, unknown> => isRecord(item) && item.kind === "worlds")
          .map((item) => ({ name: item.name, fileName: item.fileName }));
        return { status: status ?? null, ...snapshot, worlds };
      }
      case "hostSettings": {
        const worldName = checkWorldName(payload.worldName);
        const settings = await command(() =>
          invokeCommand("get_host_server_settings", { instanceId: MANAGED_PROFILE_ID, worldName }),
        );
        return { settings };
      }
      case "hostSave": {
        if (busy) throw new Error("Wait for the host to finish preparing.");
        const settings = payload.settings;
        if (!isRecord(settings)) throw new Error("Invalid settings.");
        const worldName = checkWorldName(payload.worldName);
        return command(() =>
          invokeCommand("save_host_server_settings", { instanceId: MANAGED_PROFILE_ID, worldName, settings }),
        );
      }
      case "hostStart": {
        if (busy) throw new Error("The host is already preparing.");
        const worldName = checkWorldName(payload.worldName);
        if (payload.acceptedEula !== true) throw new Error("Accept the Minecraft EULA before hosting.");
        busy = true;
        detail = "Preparing the server…";
        error = "";
        void startInBackground(worldName);
        return { accepted: true };
      }
      case "hostStop": {
        busy = true;
        detail = "Saving and stopping…";
        try {
          await command(() => invokeCommand("stop_hosted_world", { instanceId: MANAGED_PROFILE_ID }));
        } catch (e) {
          busy = false;
          throw e;
        }
        return {};
      }
      case "hostConsole":
        return command(() => invokeCommand("get_host_console", { instanceId: MANAGED_PROFILE_ID }));
      case "hostCommand": {
        const line = checkConsoleCommand(payload.command);
        await command(() => invokeCommand("send_host_console_command", { instanceId: MANAGED_PROFILE_ID, command: line }));
        return {};
      }
      case "hostTunnel":
        await command(() => invokeCommand("open_hosting_tunnel_setup"));
        return {};
      default:
        throw new Error("Unknown hosting action.");
    }
  }

  return {
    get busy() {
      return busy;
    },
    get detail() {
      return detail;
    },
    get error() {
      return error;
    },
    onHostStatus(value) {
      if (!isRecord(value) || value.instanceId !== MANAGED_PROFILE_ID) return;
      detail = typeof value.detail === "string" ? value.detail : "";
      const status = value.status;
      if (status === "stopping" || status === "preparing") busy = true;
      if (status === "preparing" || status === "running") error = "";
      if (status === "running" || status === "stopped") busy = false;
    },
    run,
  };
}

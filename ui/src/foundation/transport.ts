// The one way the page reaches the shell: a bridge object in the page's
// global scope. In the window the shell injects it (WebKit's script-message
// handler, no network port); in headless mode this module builds it over a
// WebSocket to the server that served the page. Outside both (a plain
// browser preview) there is none.

/** A message of the shell to the page. */
export type ShellMessage =
  | { kind: "reply"; id: number; ok: boolean; value: unknown }
  | { kind: "event"; id: number; event: string; payload: unknown }
  | { kind: "channel"; channel: number; index: number; message?: unknown; end?: true };

/** The bridge object the shell (or headless mode) places in the page. */
export interface BridgeObject {
  readonly transport: "webkit" | "websocket";
  /** Prefix of local-file addresses through the asset protocol. */
  readonly assetBase: string;
  send(text: string): void;
  /** Adds a listener of every message; messages that came before the first are kept for it. */
  onMessage(listener: (message: ShellMessage) => void): void;
}

declare global {
  // eslint-disable-next-line no-var
  var __KELVO_BRIDGE__: BridgeObject | undefined;
}

export const HEADLESS_BRIDGE_PATH = "/__kelvo/bridge";
export const HEADLESS_ASSET_PATH = "/__kelvo/asset/";
const TOKEN_KEY = "kelvo-headless-token";

/** The per-run token of headless mode: from the address, else kept for this tab. */
export function headlessToken(): string | null {
  const loc = globalThis.location;
  if (!loc || (loc.protocol !== "http:" && loc.protocol !== "https:")) return null;
  const fromQuery = new URLSearchParams(loc.search).get("token");
  let storage: Storage | undefined;
  try {
    storage = globalThis.sessionStorage;
  } catch {
    storage = undefined;
  }
  if (fromQuery) {
    try {
      storage?.setItem(TOKEN_KEY, fromQuery);
    } catch {
      // A page without session storage still works for this load.
    }
    return fromQuery;
  }
  try {
    return storage?.getItem(TOKEN_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Builds the WebSocket bridge object of headless mode. */
export function createWebSocketBridge(token: string, loc: Location = globalThis.location): BridgeObject {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${loc.host}${HEADLESS_BRIDGE_PATH}?token=${encodeURIComponent(token)}`);
  const outbox: string[] = [];
  const listeners: ((m: ShellMessage) => void)[] = [];
  const inbox: ShellMessage[] = [];
  socket.addEventListener("open", () => {
    for (const text of outbox.splice(0)) socket.send(text);
  });
  socket.addEventListener("message", (event: MessageEvent) => {
    if (typeof event.data !== "string") return;
    let message: ShellMessage;
    try {
      message = JSON.parse(event.data) as ShellMessage;
    } catch {
      return;
    }
    if (listeners.length === 0) inbox.push(message);
    for (const fn of listeners) fn(message);
  });
  return Object.freeze({
    transport: "websocket" as const,
    assetBase: `${loc.protocol}//${loc.host}${HEADLESS_ASSET_PATH}`,
    send(text: string) {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === WebSocket.CONNECTING) outbox.push(text);
      else throw new Error("The connection to Kelvo Launcher was lost.");
    },
    onMessage(fn: (m: ShellMessage) => void) {
      listeners.push(fn);
      for (const m of inbox.splice(0)) fn(m);
    },
  });
}

/**
 * The bridge object, or undefined outside the desktop app. Looked up at each
 * call; in headless mode it is made on first use.
 */
export function bridgeObject(): BridgeObject | undefined {
  const existing = globalThis.__KELVO_BRIDGE__;
  if (existing) return existing;
  const token = headlessToken();
  if (!token || typeof WebSocket === "undefined") return undefined;
  const bridge = createWebSocketBridge(token);
  Object.defineProperty(globalThis, "__KELVO_BRIDGE__", { value: bridge, configurable: true, writable: false });
  return bridge;
}

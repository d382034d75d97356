// The page side of the bridge protocol over one bridge object: numbered
// invocations answered by replies, event listeners by id, and per-call
// channels whose numbered messages are delivered in order, each once.

import type { BridgeObject, ShellMessage } from "./transport";

/** What a listener receives: the event's name, its JSON payload and the listener id. */
export interface EventEnvelope<T = unknown> {
  event: string;
  payload: T;
  id: number;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
  /** Runs before the promise settles, in the same turn as the reply. */
  onOk?: (value: unknown) => void;
  /** Restarts the call's time-out; absent for calls without one. */
  stillAlive?: () => void;
  channels: number[];
}

/**
 * How long a call may go without its answer, or without a message on a
 * channel it passed, before it fails: generous, since a lost answer (a
 * message the shell could not read, a dropped connection) is the only thing
 * it guards against.
 */
export const DEFAULT_CALL_TIMEOUT_MS = 120_000;

/**
 * Calls that wait for the player or for long work without reporting on a
 * channel: a browser sign-in, a file dialog, a game's install and start,
 * a copy of large files, a virus scan. They have no time-out of their own.
 */
export const UNTIMED_COMMANDS: ReadonlySet<string> = new Set([
  "complete_microsoft_login",
  "launch_instance",
  "import_instance_content",
  "scan_instance_mods",
  // A pack install may wait up to 30 minutes for the player's CurseForge
  // downloads; handing one in or continuing hashes files of up to 2 GiB.
  "install_modpack",
  "import_modpack",
  "provide_curseforge_manual_file",
  "finish_curseforge_manual_downloads",
  "plugin:dialog|open",
  "plugin:dialog|save",
]);

/** The time-out of one call in ms, or null for none. */
export function callTimeoutMs(cmd: string): number | null {
  return UNTIMED_COMMANDS.has(cmd) ? null : DEFAULT_CALL_TIMEOUT_MS;
}

/** The sentence a call rejects with when its answer does not come. */
export function noAnswerMessage(cmd: string): string {
  return `Kelvo Launcher did not answer ${cmd} in time.`;
}

/** The channel ids among a call's arguments (as they travel: {"__kelvoChannel": id}). */
function channelIdsOf(args: object): number[] {
  const ids: number[] = [];
  const visit = (value: unknown, depth: number): void => {
    if (depth > 4 || typeof value !== "object" || value === null) return;
    const maybe = value as { toJSON?: () => unknown };
    if (typeof maybe.toJSON === "function") {
      const travelled = maybe.toJSON() as { __kelvoChannel?: unknown } | null;
      if (travelled && typeof travelled.__kelvoChannel === "number") ids.push(travelled.__kelvoChannel);
      return;
    }
    for (const inner of Object.values(value)) visit(inner, depth + 1);
  };
  visit(args, 0);
  return ids;
}

/** A channel's receiving end: reorders by index and releases itself after the end. */
export class ChannelReceiver {
  private nextIndex = 0;
  private endIndex: number | null = null;
  private readonly held = new Map<number, unknown>();

  constructor(
    readonly id: number,
    private readonly onMessage: (message: unknown) => void,
    private readonly release: () => void,
  ) {}

  /** One numbered message, or the end marker (`end` true). */
  receive(index: number, message: unknown, end: boolean): void {
    if (!Number.isSafeInteger(index) || index < this.nextIndex) return;  // seen already
    if (end) this.endIndex = index;
    else if (!this.held.has(index)) this.held.set(index, message);
    while (this.held.has(this.nextIndex)) {
      const m = this.held.get(this.nextIndex);
      this.held.delete(this.nextIndex);
      this.nextIndex += 1;
      this.onMessage(m);
    }
    if (this.endIndex !== null && this.nextIndex === this.endIndex) this.release();
  }
}

const channels = new Map<number, ChannelReceiver>();
let nextChannelId = 1;

/** Registers a receiver; the id travels as {"__kelvoChannel": id}. */
export function registerChannel(onMessage: (message: unknown) => void, onEnd: () => void = () => undefined): ChannelReceiver {
  const id = nextChannelId++;
  const receiver = new ChannelReceiver(id, onMessage, () => {
    channels.delete(id);
    onEnd();
  });
  channels.set(id, receiver);
  return receiver;
}

/** Open channels, for tests and diagnostics. */
export function openChannelCount(): number {
  return channels.size;
}

export class BridgeClient {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  /** Channel id → the call that passed it, while that call waits. */
  private readonly channelCalls = new Map<number, number>();
  private readonly listeners = new Map<number, (envelope: EventEnvelope) => void>();

  constructor(private readonly bridge: BridgeObject) {
    bridge.onMessage((m) => this.receive(m));
  }

  /**
   * Sends one call. It fails with `noAnswerMessage(cmd)` when neither its
   * answer nor a message on one of its channels came for `timeoutMs`
   * (`callTimeoutMs(cmd)` unless given; null: no time-out); a late answer is
   * then ignored.
   */
  invoke(
    cmd: string,
    args: object,
    onOk?: (value: unknown) => void,
    timeoutMs: number | null = callTimeoutMs(cmd),
  ): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const settle = () => {
        if (timer !== undefined) clearTimeout(timer);
        this.pending.delete(id);
        for (const channel of entry.channels) this.channelCalls.delete(channel);
      };
      const entry: Pending = {
        resolve: (value) => {
          settle();
          resolve(value);
        },
        reject: (error) => {
          settle();
          reject(error);
        },
        channels: channelIdsOf(args),
      };
      if (onOk) entry.onOk = onOk;
      if (timeoutMs !== null) {
        const arm = () => {
          if (timer !== undefined) clearTimeout(timer);
          timer = setTimeout(() => entry.reject(noAnswerMessage(cmd)), timeoutMs);
        };
        entry.stillAlive = arm;
        arm();
      }
      this.pending.set(id, entry);
      for (const channel of entry.channels) this.channelCalls.set(channel, id);
      try {
        this.bridge.send(JSON.stringify({ kind: "invoke", id, cmd, args }));
      } catch (error) {
        entry.reject(error);
      }
    });
  }

  /** Starts listening; the handler is in place before the promise settles. */
  async listen(event: string, handler: (envelope: EventEnvelope) => void): Promise<() => Promise<void>> {
    let listenerId = 0;
    await this.invoke("plugin:event|listen", { event }, (value) => {
      listenerId = typeof value === "number" ? value : 0;
      this.listeners.set(listenerId, handler);
    });
    let done = false;
    return async () => {
      if (done) return;
      done = true;
      this.listeners.delete(listenerId);
      await this.invoke("plugin:event|unlisten", { event, eventId: listenerId });
    };
  }

  listenerCount(): number {
    return this.listeners.size;
  }

  private receive(m: ShellMessage): void {
    if (m.kind === "reply") {
      const entry = this.pending.get(m.id);
      if (!entry) return;
      if (m.ok) {
        entry.onOk?.(m.value);
        entry.resolve(m.value);
      } else {
        entry.reject(m.value);
      }
    } else if (m.kind === "event") {
      this.listeners.get(m.id)?.({ event: m.event, payload: m.payload, id: m.id });
    } else if (m.kind === "channel") {
      // Progress on a channel shows the call is still at work.
      const call = this.channelCalls.get(m.channel);
      if (call !== undefined) this.pending.get(call)?.stillAlive?.();
      channels.get(m.channel)?.receive(m.index, m.message, m.end === true);
    }
  }
}

const clients = new WeakMap<BridgeObject, BridgeClient>();

/** The one client of a bridge object. */
export function clientFor(bridge: BridgeObject): BridgeClient {
  let client = clients.get(bridge);
  if (!client) {
    client = new BridgeClient(bridge);
    clients.set(bridge, client);
  }
  return client;
}

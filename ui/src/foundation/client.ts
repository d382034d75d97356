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
  private readonly listeners = new Map<number, (envelope: EventEnvelope) => void>();

  constructor(private readonly bridge: BridgeObject) {
    bridge.onMessage((m) => this.receive(m));
  }

  invoke(cmd: string, args: object, onOk?: (value: unknown) => void): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const entry: Pending = { resolve, reject };
      if (onOk) entry.onOk = onOk;
      this.pending.set(id, entry);
      try {
        this.bridge.send(JSON.stringify({ kind: "invoke", id, cmd, args }));
      } catch (error) {
        this.pending.delete(id);
        reject(error);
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
      this.pending.delete(m.id);
      if (m.ok) {
        entry.onOk?.(m.value);
        entry.resolve(m.value);
      } else {
        entry.reject(m.value);
      }
    } else if (m.kind === "event") {
      this.listeners.get(m.id)?.({ event: m.event, payload: m.payload, id: m.id });
    } else if (m.kind === "channel") {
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

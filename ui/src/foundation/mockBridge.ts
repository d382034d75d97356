// A recording stand-in for the shell's bridge object, for unit tests: it
// keeps every message the page sends and lets the test answer, send events
// and channel messages. Installed into the global scope like the real one.

import type { BridgeObject, ShellMessage } from "./transport";

export interface SentInvoke {
  kind: "invoke";
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export class MockBridge implements BridgeObject {
  readonly transport = "webkit" as const;
  readonly assetBase = "kelvo-asset://localhost/";
  readonly sent: SentInvoke[] = [];
  private listener: ((m: ShellMessage) => void) | null = null;
  /** Answers given automatically by command key (value, or a rejection). */
  private readonly auto = new Map<string, { ok: boolean; value: unknown }>();
  private nextListener = 100;
  /** The listeners this mock numbered, by event name. */
  private readonly listens: { event: string; id: number }[] = [];

  send(text: string): void {
    const m = JSON.parse(text) as SentInvoke;
    this.sent.push(m);
    if (m.cmd === "plugin:event|listen" && !this.auto.has(m.cmd)) {
      if (!this.holdListen) {
        const id = this.nextListener++;
        this.listens.push({ event: String(m.args.event), id });
        this.deliverLater({ kind: "reply", id: m.id, ok: true, value: id });
      }
      return;
    }
    const a = this.auto.get(m.cmd);
    if (a) this.deliverLater({ kind: "reply", id: m.id, ok: a.ok, value: a.value });
  }

  onMessage(fn: (m: ShellMessage) => void): void {
    this.listener = fn;
  }

  /** Every later call of `cmd` is answered with `value`. */
  answer(cmd: string, value: unknown): this {
    this.auto.set(cmd, { ok: true, value });
    return this;
  }
  /** Every later call of `cmd` is rejected with `value`. */
  reject(cmd: string, value: unknown): this {
    this.auto.set(cmd, { ok: false, value });
    return this;
  }
  /** Listen requests stay unanswered until the test replies by hand. */
  holdListens(): this {
    this.holdListen = true;
    return this;
  }
  private holdListen = false;

  /** The calls of one command key. */
  calls(cmd: string): SentInvoke[] {
    return this.sent.filter((m) => m.cmd === cmd);
  }
  /** The latest call of one command key; throws when it was never sent. */
  lastCall(cmd: string): SentInvoke {
    const all = this.calls(cmd);
    const last = all[all.length - 1];
    if (!last) throw new Error(`${cmd} was not sent`);
    return last;
  }
  /** Sends a back-end event to every listener of its name this mock numbered. */
  emit(event: string, payload: unknown): void {
    for (const l of this.listens) if (l.event === event) this.event(l.id, event, payload);
  }

  deliver(m: ShellMessage): void {
    this.listener?.(m);
  }
  reply(id: number, ok: boolean, value: unknown): void {
    this.deliver({ kind: "reply", id, ok, value });
  }
  event(listenerId: number, event: string, payload: unknown): void {
    this.deliver({ kind: "event", id: listenerId, event, payload });
  }
  channel(channel: number, index: number, message: unknown): void {
    this.deliver({ kind: "channel", channel, index, message });
  }
  channelEnd(channel: number, index: number): void {
    this.deliver({ kind: "channel", channel, index, end: true });
  }

  private deliverLater(m: ShellMessage): void {
    queueMicrotask(() => this.deliver(m));
  }
}

/** Installs a fresh mock as the page's bridge object; answers it. */
export function installMockBridge(): MockBridge {
  const bridge = new MockBridge();
  Object.defineProperty(globalThis, "__KELVO_BRIDGE__", { value: bridge, configurable: true, writable: true });
  return bridge;
}

/** Removes the bridge object: the page is a plain browser preview again. */
export function removeBridge(): void {
  Reflect.deleteProperty(globalThis, "__KELVO_BRIDGE__");
}

/** Lets queued replies and the promise callbacks behind them run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

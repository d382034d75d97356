import { afterEach, describe, expect, it, vi } from "vitest";

import { appVersion, invokeCommand, isDesktopApp, localFileUrl } from "./index";
import { removeBridge } from "./mockBridge";

// A WebSocket stand-in that records what the page opens and sends.
class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static last: FakeSocket | null = null;
  readyState = FakeSocket.CONNECTING;
  sent: string[] = [];
  private handlers = new Map<string, ((e: { data?: unknown }) => void)[]>();
  constructor(readonly url: string) {
    FakeSocket.last = this;
  }
  addEventListener(type: string, fn: (e: { data?: unknown }) => void) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), fn]);
  }
  send(text: string) {
    this.sent.push(text);
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    for (const fn of this.handlers.get("open") ?? []) fn({});
  }
  receive(data: string) {
    for (const fn of this.handlers.get("message") ?? []) fn({ data });
  }
}

function stubPage(search: string) {
  vi.stubGlobal("location", { protocol: "http:", host: "127.0.0.1:4242", search });
  vi.stubGlobal("WebSocket", FakeSocket);
  const store = new Map<string, string>();
  vi.stubGlobal("sessionStorage", {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
  });
}

afterEach(() => {
  removeBridge();
  vi.unstubAllGlobals();
  FakeSocket.last = null;
});

describe("headless mode", () => {
  it("is a plain browser preview without the run's token", () => {
    stubPage("");
    expect(isDesktopApp()).toBe(false);
    expect(FakeSocket.last).toBeNull();
  });

  it("opens the bridge with the token and talks the same protocol", async () => {
    stubPage("?token=abc%2Bdef");
    expect(isDesktopApp()).toBe(true);
    const socket = FakeSocket.last!;
    expect(socket.url).toBe("ws://127.0.0.1:4242/__kelvo/bridge?token=abc%2Bdef");
    const answer = invokeCommand("get_system_memory_info");
    expect(socket.sent).toHaveLength(0);  // queued until the socket opens
    socket.open();
    const sent = JSON.parse(socket.sent[0]!) as { id: number; cmd: string };
    expect(sent.cmd).toBe("get_system_memory_info");
    socket.receive(JSON.stringify({ kind: "reply", id: sent.id, ok: true, value: { totalMemoryGb: 16 } }));
    await expect(answer).resolves.toEqual({ totalMemoryGb: 16 });

    expect(localFileUrl("/data/skins/a.png")).toBe("http://127.0.0.1:4242/__kelvo/asset/%2Fdata%2Fskins%2Fa.png");
    const version = appVersion();
    const ask = JSON.parse(socket.sent[1]!) as { id: number; cmd: string };
    expect(ask.cmd).toBe("plugin:app|version");
    socket.receive(JSON.stringify({ kind: "reply", id: ask.id, ok: true, value: "0.9.0" }));
    await expect(version).resolves.toBe("0.9.0");
  });
});

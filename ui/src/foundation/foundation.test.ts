import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { openChannelCount } from "./client";
import {
  BUILT_IN_VERSION,
  COMMAND_ARGUMENTS,
  COMMAND_NAMES,
  appVersion,
  createChannel,
  currentWindow,
  desktopOrNeutral,
  desktopOrRefuse,
  errorText,
  invokeCommand,
  invokeDesktopOnly,
  isDesktopApp,
  listenEvent,
  listenWhileLive,
  localFileUrl,
  normalizeAuthError,
  normalizeCatalogError,
  openFileDialog,
  saveFileDialog,
} from "./index";
import { flush, installMockBridge, removeBridge, type MockBridge } from "./mockBridge";

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge();
});
afterEach(() => {
  removeBridge();
});

describe("calling the back end", () => {
  it("sends the name and a fresh argument object, empty when omitted", async () => {
    bridge.answer("get_system_memory_info", { totalMemoryBytes: 8589934592, totalMemoryGb: 8 });
    await expect(invokeCommand("get_system_memory_info")).resolves.toEqual({
      totalMemoryBytes: 8589934592,
      totalMemoryGb: 8,
    });
    const [call] = bridge.calls("get_system_memory_info");
    expect(call).toMatchObject({ kind: "invoke", cmd: "get_system_memory_info", args: {} });
    expect(Number.isSafeInteger(call?.id)).toBe(true);
  });

  it("rejects with the command's error value exactly as it came", async () => {
    bridge.reject("open_launcher_downloads", "The launcher data folder is unavailable.");
    const error = await invokeCommand("open_launcher_downloads").catch((e: unknown) => e);
    expect(error).toBe("The launcher data folder is unavailable.");
    expect(errorText(error)).toBe("The launcher data folder is unavailable.");

    bridge.reject("open_hosting_tunnel_setup", { code: "invalid_grant", message: "Sign in again." });
    const coded = await invokeCommand("open_hosting_tunnel_setup").catch((e: unknown) => e);
    expect(coded).toEqual({ code: "invalid_grant", message: "Sign in again." });
  });

  it("turns the command layer's refusal of an argument into one plain sentence and logs the detail", async () => {
    const logged: unknown[][] = [];
    const warn = console.warn;
    console.warn = (...parts: unknown[]) => void logged.push(parts);
    try {
      const detail = "invalid args `settings` for command `save_host_server_settings`: 99999 is more than the largest allowed, 65535.";
      bridge.reject("save_host_server_settings", detail);
      const plain = await invokeCommand("save_host_server_settings", {
        instanceId: "a",
        worldName: "w",
        settings: {},
      }).catch((e: unknown) => e);
      expect(plain).toBe("Kelvo Launcher could not do that: a value was not accepted.");
      expect(logged.flat().map(String).join(" ")).toContain(detail);

      bridge.reject("open_hosting_tunnel_setup", { code: "internal", message: "invalid args `x` for command `y`: missing" });
      const coded = await invokeCommand("open_hosting_tunnel_setup").catch((e: unknown) => e);
      expect(coded).toEqual({ code: "internal", message: "Kelvo Launcher could not do that: a value was not accepted." });

      // A body's own sentence that merely mentions arguments passes unchanged.
      bridge.reject("open_launcher_downloads", "The world name is invalid args-wise.");
      await expect(invokeCommand("open_launcher_downloads")).rejects.toBe("The world name is invalid args-wise.");
    } finally {
      console.warn = warn;
    }
  });

  it("matches answers to their calls when they arrive out of order", async () => {
    const a = invokeCommand("open_launcher_downloads");
    const b = invokeCommand("open_hosting_tunnel_setup");
    const [first, second] = bridge.sent;
    bridge.reply(second!.id, true, "second");
    bridge.reply(first!.id, false, "first failed");
    await expect(b).resolves.toBe("second");
    await expect(a).rejects.toBe("first failed");
  });
});

describe("desktop and browser preview", () => {
  it("asks for the bridge object at every call", () => {
    expect(isDesktopApp()).toBe(true);
    removeBridge();
    expect(isDesktopApp()).toBe(false);
    bridge = installMockBridge();
    expect(isDesktopApp()).toBe(true);
  });

  it("refuses desktop-only calls in a plain browser before sending anything", async () => {
    removeBridge();
    await expect(invokeDesktopOnly("get_system_memory_info")).rejects.toThrow(
      "This feature needs the Kelvo desktop app.",
    );
    await expect(desktopOrRefuse("Modpack import is available in the native launcher.", async () => 1)).rejects.toThrow(
      "Modpack import is available in the native launcher.",
    );
    await expect(desktopOrNeutral([], async () => ["x"])).resolves.toEqual([]);
    await expect(appVersion()).resolves.toBe(BUILT_IN_VERSION);
    expect(localFileUrl("/home/u/.local/share/dev.kelvo.launcher/skins/a.png")).toBeNull();
    await expect(currentWindow.minimize()).resolves.toBeUndefined();
    expect(bridge.sent).toHaveLength(0);
  });

  it("registers no event listener outside the desktop app", () => {
    removeBridge();
    const stop = listenWhileLive("download-progress", () => undefined);
    stop();
    expect(bridge.sent).toHaveLength(0);
  });
});

describe("events", () => {
  it("hands each listener its envelope until it stops listening", async () => {
    const seen: unknown[] = [];
    const unlisten = await listenEvent<{ id: string }>("download-progress", (e) => seen.push(e));
    const [listen] = bridge.calls("plugin:event|listen");
    expect(listen?.args).toEqual({ event: "download-progress" });
    const listenerId = 100;
    bridge.event(listenerId, "download-progress", { id: "launch-abc" });
    bridge.event(listenerId + 1, "download-progress", { id: "someone else's" });
    expect(seen).toEqual([{ event: "download-progress", payload: { id: "launch-abc" }, id: listenerId }]);

    bridge.answer("plugin:event|unlisten", null);
    await unlisten();
    expect(bridge.calls("plugin:event|unlisten")[0]?.args).toEqual({ event: "download-progress", eventId: listenerId });
    bridge.event(listenerId, "download-progress", { id: "late" });
    expect(seen).toHaveLength(1);
  });

  it("delivers an event that arrives right behind the registration", async () => {
    bridge.holdListens();
    const seen: unknown[] = [];
    const pending = listenEvent("launch-status", (e) => seen.push(e.payload));
    const [listen] = bridge.calls("plugin:event|listen");
    // The reply and the first event arrive in one batch, before any await.
    bridge.reply(listen!.id, true, 7);
    bridge.event(7, "launch-status", { state: "running" });
    await pending;
    expect(seen).toEqual([{ state: "running" }]);
  });

  it("undoes a registration that completes after the screen has gone", async () => {
    bridge.holdListens();
    bridge.answer("plugin:event|unlisten", null);
    let calls = 0;
    const stop = listenWhileLive("host-status", () => calls++);
    stop();  // the screen unmounts before the shell answered
    const [listen] = bridge.calls("plugin:event|listen");
    bridge.reply(listen!.id, true, 9);
    await flush();
    bridge.event(9, "host-status", { state: "stopped" });
    expect(calls).toBe(0);
    expect(bridge.calls("plugin:event|unlisten")[0]?.args).toEqual({ event: "host-status", eventId: 9 });
  });

  it("keeps the registration of a live screen and drops it on unmount", async () => {
    bridge.answer("plugin:event|unlisten", null);
    const payloads: unknown[] = [];
    const stop = listenWhileLive("fivem-host-status", (e) => payloads.push(e.payload));
    await flush();
    bridge.event(100, "fivem-host-status", 1);
    stop();
    await flush();
    bridge.event(100, "fivem-host-status", 2);
    expect(payloads).toEqual([1]);
    expect(bridge.calls("plugin:event|unlisten")).toHaveLength(1);
  });

  it("ignores a failed registration", async () => {
    bridge.reject("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    const stop = listenWhileLive("launch-status", () => undefined);
    await flush();
    expect(() => stop()).not.toThrow();
  });
});

describe("channels", () => {
  it("delivers numbered messages in order, each once, and releases after the end", async () => {
    const got: unknown[] = [];
    const before = openChannelCount();
    const channel = createChannel<{ step: number }>((m) => got.push(m.step));
    expect(JSON.parse(JSON.stringify({ onEvent: channel }))).toEqual({ onEvent: { __kelvoChannel: channel.id } });
    expect(openChannelCount()).toBe(before + 1);

    bridge.channel(channel.id, 2, { step: 2 });
    bridge.channel(channel.id, 0, { step: 0 });
    bridge.channel(channel.id, 0, { step: 0 });  // a repeat
    bridge.channelEnd(channel.id, 4);
    expect(got).toEqual([0]);
    bridge.channel(channel.id, 1, { step: 1 });
    expect(got).toEqual([0, 1, 2]);
    expect(openChannelCount()).toBe(before + 1);  // index 3 is still missing
    bridge.channel(channel.id, 3, { step: 3 });
    expect(got).toEqual([0, 1, 2, 3]);
    await channel.ended;
    expect(openChannelCount()).toBe(before);
    bridge.channel(channel.id, 4, { step: 4 });
    expect(got).toEqual([0, 1, 2, 3]);
  });

  it("travels as an argument of a command", async () => {
    bridge.answer("get_system_memory_info", null);
    const channel = createChannel(() => undefined);
    await invokeCommand("get_system_memory_info", {} as never);
    await (invokeCommand as unknown as (n: string, a: object) => Promise<unknown>)("get_system_memory_info", {
      onEvent: channel,
    });
    expect(bridge.sent.at(-1)?.args).toEqual({ onEvent: { __kelvoChannel: channel.id } });
  });
});

describe("shell facilities", () => {
  it("answers null for a cancelled dialog and for anything but a single text", async () => {
    bridge.answer("plugin:dialog|open", null);
    await expect(openFileDialog({ title: "Import a modpack" })).resolves.toBeNull();
    expect(bridge.calls("plugin:dialog|open")[0]?.args).toEqual({
      options: { title: "Import a modpack", multiple: false, directory: false },
    });
    bridge.answer("plugin:dialog|open", ["/a.zip", "/b.zip"]);
    await expect(openFileDialog()).resolves.toBeNull();
    bridge.answer("plugin:dialog|open", "/home/u/pack.mrpack");
    await expect(
      openFileDialog({ filters: [{ name: "Modpacks", extensions: ["mrpack", "zip"] }] }),
    ).resolves.toBe("/home/u/pack.mrpack");

    bridge.answer("plugin:dialog|save", "/home/u/world.zip");
    await expect(saveFileDialog({ defaultPath: "world.zip" })).resolves.toBe("/home/u/world.zip");
    expect(bridge.calls("plugin:dialog|save")[0]?.args).toEqual({ options: { defaultPath: "world.zip" } });
  });

  it("makes local-file addresses through the asset protocol", () => {
    expect(localFileUrl("")).toBeNull();
    expect(localFileUrl(null)).toBeNull();
    expect(localFileUrl("/home/u/.local/share/dev.kelvo.launcher/skins/my skin#1.png")).toBe(
      "kelvo-asset://localhost/%2Fhome%2Fu%2F.local%2Fshare%2Fdev.kelvo.launcher%2Fskins%2Fmy%20skin%231.png",
    );
  });

  it("reports the shell's version inside the desktop app", async () => {
    bridge.answer("plugin:app|version", "0.9.0");
    await expect(appVersion()).resolves.toBe("0.9.0");
    expect(bridge.calls("plugin:app|version")).toHaveLength(1);
  });

  it("sends the title bar's window operations", async () => {
    for (const cmd of ["minimize", "toggle_maximize", "close", "start_dragging"]) bridge.answer(`plugin:window|${cmd}`, null);
    await currentWindow.minimize();
    await currentWindow.toggleMaximize();
    await currentWindow.startDragging();
    await currentWindow.close();
    expect(bridge.sent.map((m) => m.cmd)).toEqual([
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|start_dragging",
      "plugin:window|close",
    ]);
  });
});

describe("errors", () => {
  it("normalises structured errors with the family's fallback", () => {
    expect(normalizeAuthError({ code: "invalid_grant", message: "Sign in again." })).toEqual({
      code: "invalid_grant",
      message: "Sign in again.",
    });
    for (const bad of [{ code: 5, message: "x" }, { code: "x" }, "a sentence", null, undefined, new Error("e")]) {
      expect(normalizeAuthError(bad)).toEqual({ code: "internal", message: "Authentication could not be completed." });
      expect(normalizeCatalogError(bad)).toEqual({
        code: "internal",
        message: "The content search could not be completed.",
      });
    }
  });

  it("turns any failure into text", () => {
    expect(errorText(new Error("Boom."))).toBe("Boom.");
    expect(errorText({ code: "x", message: "Coded." })).toBe("Coded.");
    expect(errorText("Plain.")).toBe("Plain.");
    expect(errorText(42)).toBe("42");
  });
});

describe("the command map", () => {
  it("lists every command with its argument kinds", () => {
    expect(COMMAND_NAMES).toEqual([...COMMAND_NAMES].sort());
    for (const name of COMMAND_NAMES) {
      expect(name).toMatch(/^[a-z][a-z0-9_]*$/);
      expect(typeof COMMAND_ARGUMENTS[name]).toBe("object");
    }
  });
});

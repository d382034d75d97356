import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { DEFAULT_CALL_TIMEOUT_MS, UNTIMED_COMMANDS, noAnswerMessage } from "./client";
import { invokeRaw } from "./desktop";
import { createChannel, invokeCommand } from "./index";
import { installMockBridge, removeBridge, type MockBridge } from "./mockBridge";

let bridge: MockBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installMockBridge();
});
afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

/** Settles to "pending", or to how the promise ended. */
async function stateOf(p: Promise<unknown>): Promise<unknown> {
  return Promise.race([
    p.then(
      (v) => ({ resolved: v }),
      (e: unknown) => ({ rejected: e }),
    ),
    Promise.resolve().then(() => Promise.resolve("pending")),
  ]);
}

describe("a call whose answer never comes", () => {
  it("fails with a sentence after the time-out and ignores a late answer", async () => {
    const call = invokeCommand("open_launcher_downloads");
    const [sent] = bridge.sent;
    await vi.advanceTimersByTimeAsync(DEFAULT_CALL_TIMEOUT_MS - 1);
    expect(await stateOf(call)).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(await stateOf(call)).toEqual({ rejected: noAnswerMessage("open_launcher_downloads") });
    bridge.reply(sent!.id, true, "late");
    expect(await stateOf(call)).toEqual({ rejected: noAnswerMessage("open_launcher_downloads") });
  });

  it("leaves no timer behind once answered", async () => {
    const call = invokeCommand("open_launcher_downloads");
    bridge.reply(bridge.sent[0]!.id, true, null);
    await expect(call).resolves.toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("counts progress on its channel as still at work", async () => {
    const channel = createChannel(() => undefined);
    const call = invokeRaw("install_something", { onEvent: channel });
    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(DEFAULT_CALL_TIMEOUT_MS - 1000);
      bridge.channel(channel.id, i, { step: i });
    }
    expect(await stateOf(call)).toBe("pending");
    await vi.advanceTimersByTimeAsync(DEFAULT_CALL_TIMEOUT_MS);
    expect(await stateOf(call)).toEqual({ rejected: noAnswerMessage("install_something") });
  });

  it("waits as long as it takes for the player and for long work", async () => {
    expect([...UNTIMED_COMMANDS]).toEqual(
      expect.arrayContaining(["launch_instance", "complete_microsoft_login", "plugin:dialog|open"]),
    );
    const launch = invokeCommand("launch_instance", {
      instanceId: "a",
      gameVersion: "1.20.1",
      loader: "vanilla",
      memoryGb: 4,
    });
    const dialog = invokeRaw("plugin:dialog|open", {});
    await vi.advanceTimersByTimeAsync(24 * 60 * 60 * 1000);
    expect(await stateOf(launch)).toBe("pending");
    expect(await stateOf(dialog)).toBe("pending");
    bridge.reply(bridge.sent[0]!.id, true, { started: true });
    await expect(launch).resolves.toEqual({ started: true });
  });
});

// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { settle } from "../../foundation/pageTestKit";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import {
  MODPACK_LIBRARY_KEY,
  OWNERSHIP_UNCHECKED,
  RETIREMENT_SUMMARY_KEY,
  retireSharedContent,
  retirementToast,
  UNCLASSIFIED_DEADLINE,
  WORLD_BINDINGS_KEY,
} from "./retirement";
import { kelvoAccountSlice } from "../account/accountSlice";
import { setSocialConfigForTests } from "../client/config";
import { SocialRetirementRunner } from "./SocialRetirementRunner";

const ACCOUNT = { id: "11111111-1111-4111-8111-111111111111", username: "Ana", email: "ana@example.com" };
const BEFORE = UNCLASSIFIED_DEADLINE - 86_400_000;
const AFTER = UNCLASSIFIED_DEADLINE + 1;

let bridge: MockBridge;

function library(records: Record<string, unknown>[]) {
  localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify(records));
}
function bindings(list: { worldId: string; instanceId: string; worldName: string }[]) {
  localStorage.setItem(WORLD_BINDINGS_KEY, JSON.stringify(list));
}
const storedLibrary = () => JSON.parse(localStorage.getItem(MODPACK_LIBRARY_KEY) ?? "[]") as Record<string, unknown>[];
const storedBindings = () => JSON.parse(localStorage.getItem(WORLD_BINDINGS_KEY) ?? "null");

let failing: string[] = [];

/** The command answers what it was asked to retire, less the `failing` ids. */
function answerRetirements() {
  const send = bridge.send.bind(bridge);
  bridge.send = (text: string) => {
    send(text);
    const m = JSON.parse(text);
    if (m.cmd !== "retire_shared_social_content") return;
    const ids = (m.args.modpackInstanceIds as string[]).filter((id) => !failing.includes(id));
    queueMicrotask(() =>
      bridge.reply(m.id, true, {
        retiredModpackIds: ids,
        retiredWorlds: m.args.importedWorlds,
        errors: failing.map((id) => `/data/instances/${id}: the Trash refused it.`),
      }),
    );
  };
}

beforeEach(() => {
  localStorage.clear();
  bridge = installMockBridge();
  failing = [];
  answerRetirements();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

const shared = { id: "shared-1", name: "From Ben", sharedModpackId: "sm1", sharedRevision: 3, sharedOwnerName: "Ben" };
const leftover = { id: "own-1", name: "Mine", sharedRevision: 2, sharedLatestRevision: 4 };
const world = (worldId: string, worldName: string) => ({ worldId, instanceId: "own-1", worldName });

describe("retiring shared content", () => {
  it("signed out: retires the shared modpack, strips leftovers, keeps both bindings and adds no ownership error", async () => {
    library([shared, leftover]);
    bindings([world("w1", "One"), world("w2", "Two")]);
    const lookups = vi.fn();
    const summary = await retireSharedContent(null, { listSharedWorlds: lookups, now: () => BEFORE });
    expect(lookups).not.toHaveBeenCalled();
    expect(bridge.lastCall("retire_shared_social_content").args).toEqual({ modpackInstanceIds: ["shared-1"], importedWorlds: [] });
    expect(summary).toEqual({
      retiredModpacks: 1,
      retiredWorlds: 0,
      retainedOwnedWorlds: 0,
      retainedUnclassifiedWorlds: 0,
      errors: [],
      complete: false,
    });
    const ids = storedLibrary().map((r) => r.id);
    expect(ids).not.toContain("shared-1");
    const mine = storedLibrary().find((r) => r.id === "own-1");
    expect(mine).not.toHaveProperty("sharedRevision");
    expect(mine).not.toHaveProperty("sharedLatestRevision");
    expect(storedBindings()).toHaveLength(2);
    expect(JSON.parse(localStorage.getItem(RETIREMENT_SUMMARY_KEY) ?? "{}").updatedAt).toBe(new Date(BEFORE).toISOString());
  });

  it("drops an owned binding without touching its world, retires an imported one and counts both", async () => {
    library([leftover]);
    bindings([world("w-own", "Castle"), world("w-in", "Gift"), world("w-in", "Gift")]);
    const summary = await retireSharedContent(ACCOUNT, {
      listSharedWorlds: async () => [
        { id: "w-own", accessLevel: "owner" },
        { id: "w-in", accessLevel: "editor" },
      ],
      now: () => BEFORE,
    });
    expect(bridge.lastCall("retire_shared_social_content").args.importedWorlds).toEqual([
      { instanceId: "own-1", worldName: "Gift" },
      { instanceId: "own-1", worldName: "Gift" },
    ]);
    expect(summary).toMatchObject({ retiredWorlds: 2, retainedOwnedWorlds: 1, complete: true });
    expect(localStorage.getItem(WORLD_BINDINGS_KEY)).toBeNull();
    expect(retirementToast(summary)).toEqual({
      title: "Kelvo Social cleanup complete",
      message: "0 shared modpack(s) and 2 imported world(s) moved to the Trash. Your own worlds were kept.",
      tone: "info",
    });
  });

  it("a failing world list: the retry sentence before the deadline, the bindings dropped after it", async () => {
    bindings([world("w1", "One")]);
    const failing = async () => {
      throw new Error("Kelvo Social could not complete this request.");
    };
    const early = await retireSharedContent(ACCOUNT, { listSharedWorlds: failing, now: () => BEFORE });
    expect(early.errors).toEqual([OWNERSHIP_UNCHECKED]);
    expect(storedBindings()).toHaveLength(1);
    expect(retirementToast(early)).toEqual({ title: "Kelvo Social cleanup will retry", message: OWNERSHIP_UNCHECKED, tone: "warning" });
    const late = await retireSharedContent(ACCOUNT, { listSharedWorlds: failing, now: () => AFTER });
    expect(late).toMatchObject({ errors: [], retainedUnclassifiedWorlds: 1, complete: true });
    expect(localStorage.getItem(WORLD_BINDINGS_KEY)).toBeNull();
  });

  it("keeps a record whose retirement failed, with all its fields, and reports the failure", async () => {
    library([shared]);
    failing = ["shared-1"];
    const summary = await retireSharedContent(null, { now: () => BEFORE });
    expect(summary.errors).toEqual(["/data/instances/shared-1: the Trash refused it."]);
    expect(storedLibrary().find((r) => r.id === "shared-1")).toMatchObject({ sharedModpackId: "sm1", sharedRevision: 3, sharedOwnerName: "Ben" });
  });

  it("does nothing outside the desktop app", async () => {
    removeBridge();
    library([shared]);
    expect(await retireSharedContent(null)).toMatchObject({ retiredModpacks: 0, errors: [], complete: true });
    expect(localStorage.getItem(RETIREMENT_SUMMARY_KEY)).toBeNull();
  });
});

describe("the runner", () => {
  let store: AppStore | null = null;
  function Probe() {
    store = useAppStore();
    return null;
  }
  it("toasts what it retired once the account is loaded, and stays silent when nothing is left", async () => {
    library([shared]);
    // No backend is set up: the account loads as signed out.
    setSocialConfigForTests(null);
    bridge.answer("get_social_config", { supabaseUrl: "", publishableKey: "" });
    render(
      <AppStoreProvider slices={[kelvoAccountSlice]}>
        <SocialRetirementRunner />
        <Probe />
      </AppStoreProvider>,
    );
    await vi.waitFor(() => expect(store?.toasts.map((t) => t.title)).toEqual(["Kelvo Social cleanup complete"]));
    expect(store?.toasts[0]?.message).toBe("1 shared modpack(s) and 0 imported world(s) moved to the Trash. Your own worlds were kept.");
    expect(bridge.calls("retire_shared_social_content")).toHaveLength(1);
    window.dispatchEvent(new Event("focus"));
    await settle();
    await vi.waitFor(() => expect(bridge.calls("retire_shared_social_content")).toHaveLength(2));
    await settle();
    expect(store?.toasts).toHaveLength(1);
  });
});

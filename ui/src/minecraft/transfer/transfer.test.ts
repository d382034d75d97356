// The transfer menu's logic: the items each mode offers, the suggested file
// name, the export request of an entry and "Save to PC" one at a time.
import { describe, expect, it } from "vitest";

import type { LibraryInstance } from "../library/library";
import { exportFileName, exportRequest, isExporting, saveModpackToPc, transferItems } from "./transfer";

const entry = (over: Partial<LibraryInstance> = {}): LibraryInstance => ({
  id: "cosy",
  name: "Cosy Pack",
  version: "1.20.1",
  loader: "Fabric",
  lastPlayed: "",
  status: "ready",
  favorite: false,
  icon: "tree",
  tone: "forest",
  ...over,
});

describe("transfer menu items", () => {
  it("shows only the ways the window offers, in their order", () => {
    const all = new Set(["from-pc", "via-code", "save-to-pc", "create-code", "install-on-server"] as const);
    expect(transferItems("export", all).map((i) => i.label)).toEqual(["Save to PC", "Create code", "Install on server"]);
    expect(transferItems("import", all).map((i) => i.label)).toEqual(["From PC", "Via code"]);
    expect(transferItems("export", new Set(["save-to-pc"])).map((i) => i.label)).toEqual(["Save to PC"]);
    expect(transferItems("import", new Set(["save-to-pc"]))).toEqual([]);
  });
});

describe("the suggested file name", () => {
  it.each([
    ["Cosy Pack", "Cosy Pack"],
    ["a/b:c?d", "a-b-c-d"],
    ['<>:"/\\|?*', "---------"],
    ["tab\there\u0001x", "tab-here-x"],
    ["  lots   of\u00a0 space  ", "lots of space"],
    ["   ", "Kelvo Modpack"],
    ["", "Kelvo Modpack"],
  ])("%j becomes %j", (name, expected) => {
    expect(exportFileName(name)).toBe(expected);
  });
});

describe("export request", () => {
  it("sends the pack version when set, else the Minecraft version", () => {
    expect(exportRequest(entry())).toEqual({
      instanceId: "cosy",
      name: "Cosy Pack",
      version: "1.20.1",
      gameVersion: "1.20.1",
      loader: "Fabric",
    });
    expect(exportRequest(entry({ packVersion: "2.0" })).version).toBe("2.0");
  });
});

describe("Save to PC", () => {
  it("suggests the name with .zip, exports to the chosen path and words the toast", async () => {
    const sent: unknown[] = [];
    let suggested = "";
    const toast = await saveModpackToPc(entry({ name: "My: Pack?" }), {
      chooseDestination: async (path) => {
        suggested = path;
        return "/home/me/pack.zip";
      },
      exportModpack: async (request) => {
        sent.push(request);
        return "/home/me/pack.zip";
      },
    });
    expect(suggested).toBe("My- Pack-.zip");
    expect(sent).toEqual([
      {
        instanceId: "cosy",
        name: "My: Pack?",
        version: "1.20.1",
        gameVersion: "1.20.1",
        loader: "Fabric",
        destinationPath: "/home/me/pack.zip",
      },
    ]);
    expect(toast).toEqual({
      title: "Shareable modpack created",
      message: "My: Pack? was exported. Friends can import this ZIP in My Modpacks.",
      tone: "success",
    });
  });

  it("ends quietly when the dialog is cancelled and toasts the back end's sentence on failure", async () => {
    let calls = 0;
    const cancelled = await saveModpackToPc(entry(), {
      chooseDestination: async () => null,
      exportModpack: async () => {
        calls += 1;
      },
    });
    expect(cancelled).toBeNull();
    expect(calls).toBe(0);
    const failed = await saveModpackToPc(entry(), {
      chooseDestination: async () => "/x/pack.zip",
      exportModpack: async () => Promise.reject("The export destination folder is unavailable."),
    });
    expect(failed).toEqual({
      title: "Modpack export failed",
      message: "The export destination folder is unavailable.",
      tone: "error",
    });
  });

  it("refuses a second export while one runs", async () => {
    let finish: () => void = () => undefined;
    const first = saveModpackToPc(entry(), {
      chooseDestination: async () => "/x/a.zip",
      exportModpack: () => new Promise<void>((resolve) => (finish = resolve)),
    });
    await Promise.resolve();
    expect(isExporting()).toBe(true);
    let secondAsked = false;
    const second = await saveModpackToPc(entry(), {
      chooseDestination: async () => {
        secondAsked = true;
        return "/x/b.zip";
      },
      exportModpack: async () => undefined,
    });
    expect(second).toBeNull();
    expect(secondAsked).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    finish();
    expect((await first)?.tone).toBe("success");
    expect(isExporting()).toBe(false);
  });
});

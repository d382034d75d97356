// @vitest-environment jsdom
// Importing a modpack archive from the computer on My Modpacks: the file
// dialog, the import under its own download entry, the new library entry,
// and what a cancelled dialog or a failed import leave.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, type MockBridge, removeBridge, type SentInvoke } from "../../foundation/mockBridge";
import { replyLast, settle } from "../../foundation/pageTestKit";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { libraryEntry } from "../testData";
import { MODPACK_LIBRARY_KEY, parseLibrary } from "./library";
import { MyModpacksPage } from "./MyModpacksPage";
import { resetBlockedListForTests } from "./useLibrary";

let bridge: MockBridge;
let store: AppStore | null = null;

function Probe() {
  store = useAppStore();
  return null;
}

const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);
const toast = (title: string) => store!.toasts.find((t) => t.title === title);

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  resetBlockedListForTests();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  bridge.answer("list_minecraft_versions", []);
  bridge.answer("get_hosted_world_status", null);
  localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify([libraryEntry("a")]));
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

async function startImport() {
  render(
    <AppStoreProvider>
      <Probe />
      <MyModpacksPage />
    </AppStoreProvider>,
  );
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Import" }));
  fireEvent.click(screen.getByRole("menuitem", { name: "From PC" }));
  await settle();
}

describe("importing from the computer", () => {
  it("imports the chosen archive into a new library entry", async () => {
    await startImport();
    expect(toast("Choose a modpack archive")?.message).toBe("Kelvo supports Modrinth .mrpack and CurseForge .zip files.");
    const entry = store!.downloads[0]!;
    expect(entry).toMatchObject({ title: "Local modpack import", detail: "Waiting for archive selection", status: "queued" });
    expect(entry.id).toMatch(/^import-download-\d+-[a-z0-9]+$/);
    expect(lastCall("plugin:dialog|open").args).toEqual({
      options: { filters: [{ name: "Minecraft modpacks", extensions: ["mrpack", "zip"] }], multiple: false, directory: false },
    });

    await reply("plugin:dialog|open", true, "/home/me/Cog.zip");
    const sent = lastCall("import_modpack").args;
    expect(sent).toMatchObject({ sourcePath: "/home/me/Cog.zip", downloadId: entry.id });
    expect(String(sent.instanceId)).toMatch(/^import-\d+-[a-z0-9]+$/);
    await reply("import_modpack", true, {
      name: "Cog",
      version: "1.4",
      gameVersion: "1.20.1",
      loader: "Forge",
      loaderVersion: "47.3.0",
      installedFiles: 12,
    });
    expect(toast("Cog imported")?.message).toBe("12 files are ready to use.");
    const library = parseLibrary(localStorage.getItem(MODPACK_LIBRARY_KEY));
    expect(library[0]).toMatchObject({
      id: sent.instanceId,
      name: "Cog",
      version: "1.20.1",
      packVersion: "1.4",
      loader: "Forge",
      provider: "Local",
      icon: "archive",
    });
  });

  it("drops the entry when the dialog is cancelled and marks it failed when the import fails", async () => {
    await startImport();
    await reply("plugin:dialog|open", true, null);
    expect(store!.downloads).toEqual([]);
    expect(bridge.calls("import_modpack")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "From PC" }));
    await settle();
    await reply("plugin:dialog|open", true, "/home/me/broken.zip");
    await reply("import_modpack", false, "This archive is not a supported Kelvo, Modrinth or CurseForge modpack.");
    expect(store!.downloads[0]).toMatchObject({
      status: "failed",
      detail: "This archive is not a supported Kelvo, Modrinth or CurseForge modpack.",
    });
    expect(toast("Modpack import failed")?.message).toBe(
      "This archive is not a supported Kelvo, Modrinth or CurseForge modpack.",
    );
    expect(parseLibrary(localStorage.getItem(MODPACK_LIBRARY_KEY)).map((e) => e.id)).toEqual(["kelvo-1-20-1", "a"]);
  });
});

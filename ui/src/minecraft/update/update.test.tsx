// @vitest-environment jsdom
// The modpack update dialog from the actions menu of My Modpacks, against
// the real store with the back end played by the mock bridge.
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, type MockBridge, removeBridge, type SentInvoke } from "../../foundation/mockBridge";
import { replyLast, settle } from "../../foundation/pageTestKit";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { type LibraryInstance, MODPACK_LIBRARY_KEY } from "../library/library";
import { MyModpacksPage } from "../library/MyModpacksPage";
import { resetBlockedListForTests } from "../library/useLibrary";
import { libraryEntry } from "../testData";
import { normalizeCode, readUpdatePlan, updateErrorText, visibleChanges, warningLine } from "./update";

let bridge: MockBridge;
let store: AppStore | null = null;

function Probe() {
  store = useAppStore();
  return null;
}

const calls = (cmd: string): SentInvoke[] => bridge.calls(cmd);
const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);

const PLAN = {
  id: "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
  instanceId: "a",
  name: "Cog",
  packVersion: "2.0",
  changes: [
    { path: "config/new.toml", action: "add", extra: false, source: "config/new.toml", before: null, after: "b" },
    { path: "mods/a.jar", action: "replace", extra: false, source: "mods/a.jar", before: "a", after: "b" },
    { path: "mods/extra.jar", action: "remove", extra: true, source: null, before: "a", after: null },
    { path: "mods/old.jar", action: "remove", extra: false, source: null, before: "a", after: null },
  ],
  keptFiles: ["config/keep.toml", "config/other.toml"],
  warningCount: 1,
  created: 1,
  before: {},
  incoming: {},
};

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  resetBlockedListForTests();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  bridge.answer("get_hosted_world_status", null);
  bridge.answer("list_minecraft_versions", []);
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

const entry = () => store!.downloads[0];
const dialog = () => screen.getByTestId("modpack-update-dialog");

async function openDialog(list: LibraryInstance[] = [libraryEntry("a", { packVersion: "1.0" })]) {
  localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify(list));
  render(
    <AppStoreProvider>
      <Probe />
      <MyModpacksPage />
    </AppStoreProvider>,
  );
  await settle();
  fireEvent.contextMenu(screen.getByRole("article", { name: "Pack a" }), { clientX: 40, clientY: 40 });
  await settle();
  fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitem", { name: "Update this modpack" }));
  await settle();
}

async function preview(plan: unknown = PLAN) {
  fireEvent.click(within(dialog()).getByRole("button", { name: "Preview update" }));
  await settle();
  await reply("plugin:dialog|open", true, "/packs/cog-2.0.mrpack");
  await reply("prepare_modpack_update", true, plan);
}

const packVersion = () =>
  (JSON.parse(localStorage.getItem(MODPACK_LIBRARY_KEY) ?? "[]") as LibraryInstance[]).find((e) => e.id === "a")?.packVersion;

describe("the modpack update dialog", () => {
  it("previews, applies with the keep flag and undoes, reporting the pack version each time", async () => {
    await openDialog();
    expect(document.activeElement).toBe(within(dialog()).getByRole("button", { name: "From PC" }));
    await preview();
    const sent = lastCall("prepare_modpack_update").args;
    expect(sent).toMatchObject({ instanceId: "a", gameVersion: "1.21.1", loader: "Fabric", sourcePath: "/packs/cog-2.0.mrpack" });
    expect(String(sent.downloadId)).toMatch(/^modpack-update-preview-[0-9a-f-]{36}$/);
    expect(lastCall("plugin:dialog|open").args).toMatchObject({
      options: { filters: [{ name: "Minecraft modpack update", extensions: ["zip", "mrpack"] }] },
    });
    expect(entry()).toMatchObject({ title: "Prepare update · Pack a", status: "complete", progress: 100, detail: "Ready to review · no profile files changed" });

    const view = within(dialog());
    expect(view.getByText("Cog · 2.0")).toBeTruthy();
    const lines = () => view.getAllByRole("listitem").filter((li) => li.classList.contains("update-change")).map((li) => li.textContent);
    expect(lines()).toEqual(["config/new.tomlAdd", "mods/a.jarReplace", "mods/extra.jarMove to backup", "mods/old.jarMove to backup"]);
    expect(view.getByText("2 existing config / asset files kept")).toBeTruthy();
    expect(view.getByText("1 compatibility warning to review after updating.")).toBeTruthy();
    fireEvent.click(view.getByLabelText("Keep extra mods not included in this update"));
    expect(lines()).toEqual(["config/new.tomlAdd", "mods/a.jarReplace", "mods/old.jarMove to backup"]);

    fireEvent.click(view.getByRole("button", { name: "Update" }));
    await settle();
    expect(view.getByText("Backing up and updating…")).toBeTruthy();
    const apply = lastCall("apply_modpack_update").args;
    expect(apply).toMatchObject({ instanceId: "a", planId: PLAN.id, keepExtraMods: true });
    expect(String(apply.downloadId)).toMatch(/^modpack-update-[0-9a-f-]{36}$/);
    expect(entry()).toMatchObject({ title: "Update Pack a", detail: "Backing up profile", status: "downloading" });
    await reply("apply_modpack_update", true, { backupId: "b-1", packVersion: "2.0", changedFiles: 4 });
    expect(view.getByText("Updated to 2.0.")).toBeTruthy();
    expect(entry()).toMatchObject({ status: "complete", detail: "Updated · personal data preserved" });
    expect(packVersion()).toBe("2.0");

    fireEvent.click(view.getByRole("button", { name: "Undo update" }));
    await settle();
    expect(lastCall("undo_modpack_update").args).toEqual({ instanceId: "a", backupId: "b-1" });
    await reply("undo_modpack_update", true, "b-1");
    expect(view.getByText("Previous pack files restored.")).toBeTruthy();
    expect((view.getByRole("button", { name: "Undo update" }) as HTMLButtonElement).disabled).toBe(true);
    expect(packVersion()).toBe("1.0");

    // Closing after the update sends no cancel.
    fireEvent.click(view.getByRole("button", { name: "Done" }));
    await settle();
    expect(calls("cancel_modpack_update")).toEqual([]);
  });

  it("cancels an open plan exactly once when the dialog goes, and on Back", async () => {
    await openDialog();
    await preview();
    fireEvent.click(within(dialog()).getByRole("button", { name: "Back" }));
    await settle();
    expect(lastCall("cancel_modpack_update").args).toEqual({ instanceId: "a", planId: PLAN.id });
    await reply("cancel_modpack_update", false, "The temporary update files could not be removed.");
    expect(within(dialog()).getByRole("alert").textContent).toBe("The temporary update files could not be removed.");
    expect(within(dialog()).getByText("Cog · 2.0")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Close modpack update" }));
    await settle();
    expect(calls("cancel_modpack_update")).toHaveLength(2);
  });

  it("stays on the first view when the file dialog is cancelled and shows failures", async () => {
    await openDialog();
    fireEvent.click(within(dialog()).getByRole("button", { name: "Preview update" }));
    await settle();
    expect(within(dialog()).getByText("Preparing update…")).toBeTruthy();
    await reply("plugin:dialog|open", true, null);
    expect(entry()).toMatchObject({ status: "complete", detail: "Cancelled" });
    expect(calls("prepare_modpack_update")).toEqual([]);

    fireEvent.click(within(dialog()).getByRole("button", { name: "Preview update" }));
    await settle();
    await reply("plugin:dialog|open", true, "/packs/other.zip");
    const refusal =
      "Update rejected: this modpack uses 1.21.1 / Fabric, but the update uses 1.20.1 / Fabric. Create a separate profile for that version.";
    await reply("prepare_modpack_update", false, refusal);
    expect(within(dialog()).getByRole("alert").textContent).toBe(refusal);
    expect(entry()).toMatchObject({ status: "failed", detail: refusal });
    expect(within(dialog()).getByRole("button", { name: "Preview update" })).toBeTruthy();
  });

  it("applies a plan without changes and keeps a failed apply open to retry", async () => {
    await openDialog();
    await preview({ ...PLAN, changes: [], keptFiles: [], warningCount: 0 });
    const view = within(dialog());
    expect(view.getByText("No content files need changing.")).toBeTruthy();
    expect(view.queryByText(/existing config \/ asset files kept/)).toBeNull();
    fireEvent.click(view.getByRole("button", { name: "Update" }));
    await settle();
    await reply("apply_modpack_update", false, "Close Minecraft before updating this modpack. Original profile files were restored.");
    expect(view.getByRole("alert").textContent).toContain("Original profile files were restored.");
    expect(entry()).toMatchObject({ status: "failed" });
    fireEvent.click(view.getByRole("button", { name: "Update" }));
    await settle();
    expect(calls("apply_modpack_update")).toHaveLength(2);
  });

  it("asks for a signed-in account and eight characters before a code preview", async () => {
    await openDialog();
    fireEvent.click(within(dialog()).getByRole("button", { name: "Via code" }));
    const box = within(dialog()).getByRole("textbox", { name: "Update modpack code" }) as HTMLInputElement;
    fireEvent.change(box, { target: { value: "ab cd efg2 xyz" } });
    expect(box.value).toBe("ABCDEFG2");
    expect(within(dialog()).getByText("Sign in to your Kelvo account to use a code.")).toBeTruthy();
    expect((within(dialog()).getByRole("button", { name: "Preview update" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("the update records", () => {
  it("reads plans and words as the dialog shows them", () => {
    const plan = readUpdatePlan({ ...PLAN, changes: [...PLAN.changes, { path: "x", action: "move" }] });
    expect(plan.changes).toHaveLength(4);
    expect(visibleChanges(plan, true).map((c) => c.path)).not.toContain("mods/extra.jar");
    expect(warningLine(2)).toBe("2 compatibility warnings to review after updating.");
    expect(updateErrorText(new Error(""))).toBe("The modpack update failed.");
    expect(updateErrorText({ message: "M" })).toBe("M");
    expect(normalizeCode(" a b ")).toBe("AB");
  });
});

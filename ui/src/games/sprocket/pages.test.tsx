// @vitest-environment jsdom
// Sprocket's pages against the real store, the back end played by the mock
// bridge: what each click sends, the launch with its backup, the workbench's
// mods and tuning, the blueprint list and the recovery vault.
import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import type { ComponentType } from "react";
import { describe, expect, it } from "vitest";

import type { SprocketBlueprintValue, SprocketWeapon } from "../../foundation";
import { installMockBridge, type MockBridge } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { type AppStore } from "../../shell/AppStore";
import { SprocketBlueprintsPage } from "./SprocketBlueprintsPage";
import { SprocketHomePage } from "./SprocketHomePage";
import { SprocketRecoveryVaultPage } from "./SprocketRecoveryVaultPage";
import { SprocketWorkbenchPage } from "./SprocketWorkbenchPage";
import { backupSize, categoryTabs, readLaunchOptions, shownGroups } from "./tuning";
import { eachPageTest, mountInStore, toastIn } from "../common/pageTestKit";

let bridge: MockBridge;
let store: AppStore | null = null;

const mount = (Page: ComponentType) => mountInStore(<Page />, (s) => (store = s));

const installed = {
  installed: true,
  appId: "1674170",
  installDir: "/games/Sprocket",
  executablePath: "/games/Sprocket/Sprocket.exe",
  steamLibrary: "/games",
  buildId: "14850130",
  dataDir: "/data/Sprocket",
  melonLoaderInstalled: false,
  kelvoRuntimeInstalled: true,
  kelvoRuntimeVersion: "0.7.3",
  securityScannerAvailable: true,
  scannerName: "ClamAV",
};
const blueprint = (id: string, name: string, faction: string, sizeBytes = 2048) => ({
  id,
  name,
  faction,
  path: `/data/Sprocket/Factions/${id}`,
  modifiedAt: 1767225600,
  sizeBytes,
  previewPath: null,
});
const value = (pointer: string, label: string, category: string, v: number): SprocketBlueprintValue => ({
  pointer,
  label,
  category,
  value: v,
  min: 0,
  max: 1000,
  step: 1,
  unit: "mm",
  requiresReload: true,
});

const calls = (cmd: string) => bridge.calls(cmd);
const lastCall = (cmd: string) => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, v: unknown) => replyLast(bridge, cmd, ok, v);
const toast = (title: string) => toastIn(store, title);

eachPageTest(
  (b) => (bridge = b),
  () => (store = null),
);

describe("launch options", () => {
  it("lay a stored object over the defaults; anything else gives the defaults", () => {
    expect(readLaunchOptions(null)).toEqual({ safeMode: false, backupBeforeLaunch: true });
    expect(readLaunchOptions('{"safeMode": true}')).toEqual({ safeMode: true, backupBeforeLaunch: true });
    for (const text of ["not json", "[1]", "null", "3"]) expect(readLaunchOptions(text)).toEqual({ safeMode: false, backupBeforeLaunch: true });
  });
});

describe("home page", () => {
  it("backs the blueprints up, then launches; the running mark follows the game's events", async () => {
    bridge.answer("detect_sprocket_installation", installed).answer("list_sprocket_profiles", [blueprint("a", "A", "G")]);
    mount(SprocketHomePage);
    await settle();
    const button = screen.getByTestId("sp-launch");
    expect(button.textContent).toBe("LAUNCH SPROCKETBUILD 14850130");
    fireEvent.click(button);
    await settle();
    expect(button.textContent).toBe("RUNNING");
    expect(calls("launch_sprocket")).toEqual([]);
    await reply("create_sprocket_backup", true, { id: "backup-1", createdAt: 1, sizeBytes: 1, path: "/b" });
    expect(lastCall("launch_sprocket").args).toEqual({ safeMode: false });
    await reply("launch_sprocket", true, { pid: 1, versionId: "14850130", loader: "Steam", logPath: "" });
    expect(toast("Sprocket started")?.message).toBe("The game process is running.");
    emitEvent(bridge, "launch-status", { instanceId: "btd6", status: "exited" });
    expect(button.textContent).toBe("RUNNING");
    emitEvent(bridge, "launch-status", { instanceId: "sprocket", status: "exited", exitCode: 0 });
    expect(button.textContent).toContain("LAUNCH SPROCKET");
  });

  it("a stored safe mode still backs up first; without blueprints no backup is made", async () => {
    localStorage.setItem("kelvo-launcher.sprocket.settings.v1", '{"safeMode": true}');
    bridge.answer("detect_sprocket_installation", { ...installed, buildId: null }).answer("list_sprocket_profiles", [blueprint("a", "A", "G")]);
    mount(SprocketHomePage);
    await settle();
    expect(screen.getByTestId("sp-launch").textContent).toBe("LAUNCH SPROCKETBUILD STEAM");
    fireEvent.click(screen.getByTestId("sp-launch"));
    await settle();
    await reply("create_sprocket_backup", true, {});
    expect(lastCall("launch_sprocket").args).toEqual({ safeMode: true });
    await reply("launch_sprocket", true, {});
    expect(toast("Sprocket started")?.message).toBe("Started with community mods disabled.");
    cleanup();

    bridge = installMockBridge();
    bridge.answer("plugin:event|unlisten", null);
    bridge.answer("detect_sprocket_installation", installed).answer("list_sprocket_profiles", []);
    mount(SprocketHomePage);
    await settle();
    fireEvent.click(screen.getByTestId("sp-launch"));
    await settle();
    expect(calls("create_sprocket_backup")).toEqual([]);
    await reply("launch_sprocket", false, "Sprocket could not start: no such file");
    expect(toast("Sprocket could not start")?.message).toBe("Sprocket could not start: no such file");
    expect(screen.getByTestId("sp-launch").textContent).toContain("LAUNCH SPROCKET");
  });

  it("not installed opens the store; a news card only tells that details are coming", async () => {
    bridge
      .answer("detect_sprocket_installation", { ...installed, installed: false })
      .answer("list_sprocket_profiles", [])
      .answer("open_sprocket_store", null);
    mount(SprocketHomePage);
    await settle();
    expect(screen.getByTestId("sp-launch").textContent).toBe("OPEN IN STEAMGAME NOT DETECTED");
    fireEvent.click(screen.getByTestId("sp-launch"));
    await settle();
    expect(calls("open_sprocket_store")).toHaveLength(1);
    expect(screen.getByRole("region", { name: "Featured Sprocket news" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open Armor Tuning Preview" }));
    expect(toast("Armor Tuning Preview")?.message).toBe("Sprocket feature details are coming soon.");
  });
});

describe("workbench: community mods", () => {
  const mods = [
    { fileName: "Armour.dll", displayName: "Armour", path: "/m/Armour.dll", enabled: true, sizeBytes: 40960 },
    { fileName: "Old.dll.disabled", displayName: "Old", path: "/m/Old.dll.disabled", enabled: false, sizeBytes: 1000 },
  ];
  const answerAll = (installation: Record<string, unknown> = installed, list: unknown[] = mods) =>
    bridge
      .answer("detect_sprocket_installation", installation)
      .answer("list_sprocket_mods", list)
      .answer("list_sprocket_profiles", []);

  it("shows the runtime banner and each mod; a switch sends the opposite state and reloads", async () => {
    answerAll();
    mount(SprocketWorkbenchPage);
    await settle();
    expect(screen.getByTestId("sp-runtime-banner").textContent).toContain(
      "Managed privately by Kelvo · 0.7.3. Mods are scanned on import and before launch.",
    );
    expect(screen.getByText("Armour.dll · 40 KB")).toBeTruthy();
    expect(screen.getByText("Old.dll.disabled · 1 KB")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Disable Armour" }));
    await settle();
    expect(lastCall("set_sprocket_mod_enabled").args).toEqual({ fileName: "Armour.dll", enabled: false });
    await reply("set_sprocket_mod_enabled", true, null);
    expect(toast("Mod disabled")?.message).toBe("The local Sprocket setup was updated.");
    expect(calls("list_sprocket_mods")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Remove Old" }));
    await settle();
    expect(lastCall("remove_sprocket_mod").args).toEqual({ fileName: "Old.dll.disabled" });
    await reply("remove_sprocket_mod", false, "Could not remove mod: busy");
    expect(toast("Workbench action failed")?.message).toBe("Could not remove mod: busy");
  });

  it("imports a chosen DLL, ends quietly when the chooser is cancelled, and names a missing scanner", async () => {
    answerAll({ ...installed, securityScannerAvailable: false, kelvoRuntimeVersion: null }, []);
    mount(SprocketWorkbenchPage);
    await settle();
    expect(screen.getByTestId("sp-runtime-banner").textContent).toContain(
      "ClamAV is unavailable, so Kelvo will block community mod imports and launches.",
    );
    expect(screen.getByText("No community mods installed")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add DLL" }));
    await settle();
    expect(lastCall("plugin:dialog|open").args).toMatchObject({
      options: { filters: [{ name: "Sprocket mod", extensions: ["dll"] }] },
    });
    await reply("plugin:dialog|open", true, null);
    expect(calls("import_sprocket_mod")).toEqual([]);
    expect(store!.toasts).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Add DLL" }));
    await settle();
    await reply("plugin:dialog|open", true, "/home/ada/Armour.dll");
    expect(lastCall("import_sprocket_mod").args).toEqual({ sourcePath: "/home/ada/Armour.dll" });
    await reply("import_sprocket_mod", true, null);
    expect(toast("Mod imported")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Repair managed runtime" }));
    await settle();
    await reply("repair_sprocket_runtime", true, null);
    expect(toast("Runtime repaired")).toBeTruthy();
  });
});

describe("workbench: blueprint tuning", () => {
  const values = [
    value("/engine/cylinders", "Cylinder count", "Engine", 8),
    value("/gears/0", "Forward gear 1", "Transmission", 3),
    value("/parts/0/caliber", "Cannon caliber", "Weapon", 75),
    value("/seats/0/baseEfficiency", "Crew efficiency", "Crew", 1),
  ];
  const weapons: SprocketWeapon[] = [
    {
      id: "B1",
      name: "Main 75mm",
      operatorName: "Loader",
      linkageId: "B1",
      fields: [
        { ...value("/seats/0/baseEfficiency", "Reload / firing-speed multiplier", "Operator", 1), max: 25 },
        value("/parts/0/caliber", "Cannon caliber", "Weapon", 75),
      ],
    },
  ];

  async function openTuning(valueList = values, weaponList = weapons) {
    bridge
      .answer("detect_sprocket_installation", installed)
      .answer("list_sprocket_mods", [])
      .answer("list_sprocket_profiles", [blueprint("G/Tiger.blueprint", "Tiger", "G"), blueprint("U/T34.blueprint", "T34", "U")]);
    mount(SprocketWorkbenchPage);
    await settle();
    fireEvent.click(screen.getByRole("tab", { name: "Blueprint tuning" }));
    await settle();
    expect(lastCall("inspect_sprocket_blueprint").args).toEqual({ profileId: "G/Tiger.blueprint" });
    await reply("inspect_sprocket_blueprint", true, valueList);
    await reply("inspect_sprocket_weapons", true, weaponList);
  }

  it("tabs and groups keep weapon and crew values out; the weapon tab counts cannons", () => {
    expect(categoryTabs(values, weapons)).toEqual([
      { id: "All", count: 2 },
      { id: "Weapons", count: 1 },
      { id: "Engine", count: 1 },
      { id: "Transmission", count: 1 },
    ]);
    expect(shownGroups(values, "All", " GEAR ").map((g) => g.category)).toEqual(["Transmission"]);
    expect(backupSize(1048576)).toBe("1.0 MB");
    expect(backupSize(1048575)).toBe("1024.0 KB");
  });

  it("an edit and its return count as unsaved and then not; a save sends the changes", async () => {
    await openTuning();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(
      expect.arrayContaining(["All 2", "Weapons 1", "Engine 1", "Transmission 1"]),
    );
    const cylinders = screen.getByRole("spinbutton", { name: "Cylinder count" });
    fireEvent.change(cylinders, { target: { value: "12" } });
    expect(screen.getByTestId("sp-unsaved").textContent).toBe("1 unsaved");
    fireEvent.change(cylinders, { target: { value: "8" } });
    expect(screen.getByTestId("sp-unsaved").textContent).toBe("All changes saved");
    fireEvent.change(cylinders, { target: { value: "abc" } });
    expect(screen.getByTestId("sp-unsaved").textContent).toBe("All changes saved");
    fireEvent.change(cylinders, { target: { value: "10" } });
    fireEvent.click(screen.getByRole("button", { name: "Save 1" }));
    await settle();
    expect(lastCall("update_sprocket_blueprint_values").args).toEqual({
      profileId: "G/Tiger.blueprint",
      updates: [{ pointer: "/engine/cylinders", value: 10 }],
    });
    await reply("update_sprocket_blueprint_values", false, "Cylinder count is outside the safe range.");
    expect(toast("Tuning was not saved")?.message).toBe("Cylinder count is outside the safe range.");
    expect(screen.getByTestId("sp-unsaved").textContent).toBe("1 unsaved");
    fireEvent.click(screen.getByRole("button", { name: "Save 1" }));
    await settle();
    await reply("update_sprocket_blueprint_values", true, null);
    expect(toast("Blueprint tuned")?.message).toBe(
      "Saved with a safety backup. Reload this vehicle in Sprocket to apply the changes.",
    );
    expect(screen.getByTestId("sp-unsaved").textContent).toBe("All changes saved");
  });

  it("a weapon's loader field is the same value as the list's and is saved with it", async () => {
    await openTuning();
    fireEvent.click(screen.getByRole("tab", { name: "Weapons 1" }));
    const card = screen.getByRole("button", { name: /Main 75mm/ });
    expect(within(card).getByText("Operator: Loader")).toBeTruthy();
    expect(within(card).getByText("Speed controls")).toBeTruthy();
    fireEvent.click(card);
    expect(screen.getByText("SELECTED CANNON")).toBeTruthy();
    expect(screen.getByText("Reload and firing speed")).toBeTruthy();
    expect(screen.getByText(/Linked crew seat/)).toBeTruthy();
    fireEvent.change(screen.getByRole("spinbutton", { name: "Reload / firing-speed multiplier" }), { target: { value: "2" } });
    fireEvent.change(screen.getByRole("spinbutton", { name: "Cannon caliber" }), { target: { value: "88" } });
    expect(screen.getByTestId("sp-unsaved").textContent).toBe("2 unsaved");
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(screen.getByTestId("sp-unsaved").textContent).toBe("All changes saved");
    fireEvent.change(screen.getByRole("spinbutton", { name: "Reload / firing-speed multiplier" }), { target: { value: "2" } });
    fireEvent.click(screen.getByRole("button", { name: "Save 1" }));
    await settle();
    expect(lastCall("update_sprocket_blueprint_values").args).toEqual({
      profileId: "G/Tiger.blueprint",
      updates: [{ pointer: "/seats/0/baseEfficiency", value: 2 }],
    });
  });

  it("cannons without editable values show the empty state and no tabs; a failed inspection too", async () => {
    await openTuning([], weapons);
    expect(screen.getByText("No safely editable values found")).toBeTruthy();
    expect(screen.queryByRole("tab", { name: /Weapons/ })).toBeNull();
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "U/T34.blueprint" } });
    await settle();
    await reply("inspect_sprocket_blueprint", false, "This blueprint format cannot be edited safely by this Kelvo version.");
    expect(screen.getByText("No safely editable values found")).toBeTruthy();
    expect(store!.toasts).toEqual([]);
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "" } });
    await settle();
    expect(screen.getByText("Choose a blueprint", { selector: "strong" })).toBeTruthy();
  });
});

describe("blueprints page", () => {
  it("searches, exports through the save dialog and imports through the open dialog", async () => {
    bridge.answer("list_sprocket_profiles", [blueprint("G/Tiger.blueprint", "Tiger", "Germany", 2560), blueprint("U/T34.blueprint", "T34", "USSR")]);
    mount(SprocketBlueprintsPage);
    await settle();
    expect(screen.getByRole("heading", { name: "Tiger", level: 2 })).toBeTruthy();
    expect(screen.getAllByText("2.5 KB").length).toBeGreaterThan(0);
    const search = screen.getByRole("searchbox", { name: "Search vehicles and factions" });
    fireEvent.change(search, { target: { value: "ussr" } });
    expect(screen.getAllByRole("button", { pressed: false }).map((b) => b.textContent)).toEqual(["T34USSR2.0 KB"]);
    fireEvent.change(search, { target: { value: "panther" } });
    expect(screen.getByText("No blueprints found")).toBeTruthy();
    fireEvent.change(search, { target: { value: "" } });

    fireEvent.click(screen.getByRole("button", { name: "Export blueprint" }));
    await settle();
    expect(lastCall("plugin:dialog|save").args).toMatchObject({
      options: { defaultPath: "Tiger.blueprint", filters: [{ name: "Sprocket blueprint", extensions: ["blueprint"] }] },
    });
    await reply("plugin:dialog|save", true, "/home/ada/Tiger.blueprint");
    expect(lastCall("export_sprocket_blueprint").args).toEqual({ profileId: "G/Tiger.blueprint", destinationPath: "/home/ada/Tiger.blueprint" });
    await reply("export_sprocket_blueprint", true, null);
    expect(toast("Blueprint exported")?.message).toBe("Sprocket files were updated safely.");

    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await settle();
    await reply("plugin:dialog|open", true, "/home/ada/X.blueprint");
    await reply("import_sprocket_blueprint", false, "Choose a valid .blueprint file.");
    expect(toast("Action failed")?.message).toBe("Choose a valid .blueprint file.");
    fireEvent.click(screen.getByRole("button", { name: "Open tuning workbench" }));
    expect(store!.page).toBe("mods");
  });
});

describe("recovery vault", () => {
  it("lists backups with their sizes, restores at once and disables the buttons meanwhile", async () => {
    bridge.answer("list_sprocket_backups", [
      { id: "backup-200", createdAt: 200, sizeBytes: 1048576, path: "/b/200" },
      { id: "backup-100-before-restore", createdAt: 0, sizeBytes: 2048, path: "/b/100" },
    ]);
    mount(SprocketRecoveryVaultPage);
    await settle();
    expect(screen.getByText("1.0 MB")).toBeTruthy();
    expect(screen.getByText("2.0 KB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Restore backup-200" }));
    await settle();
    expect(lastCall("restore_sprocket_backup").args).toEqual({ backupId: "backup-200" });
    expect((screen.getByRole("button", { name: "New backup" }) as HTMLButtonElement).disabled).toBe(true);
    await reply("restore_sprocket_backup", true, null);
    expect(toast("Recovery point restored")?.message).toBe("Kelvo preserved the files that existed before the restore.");
    expect((screen.getByRole("button", { name: "New backup" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "New backup" }));
    await settle();
    await reply("create_sprocket_backup", false, "No Sprocket data exists to back up yet.");
    expect(toast("Backup failed")?.message).toBe("No Sprocket data exists to back up yet.");
  });

  it("without backups says so", async () => {
    bridge.answer("list_sprocket_backups", []);
    mount(SprocketRecoveryVaultPage);
    await settle();
    expect(screen.getByText("No recovery points yet")).toBeTruthy();
  });
});

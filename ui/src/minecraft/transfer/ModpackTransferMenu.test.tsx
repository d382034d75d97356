// @vitest-environment jsdom
// The ways a modpack enters and leaves My Modpacks, against the real store
// with the back end played by the mock bridge: the transfer menu in import
// mode ("From PC"), the actions menu's "Export to PC" and the host dialog's
// "Share modpack", which are all one "Save to PC" with one export at a time.
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, type MockBridge, removeBridge, type SentInvoke } from "../../foundation/mockBridge";
import { replyLast, settle } from "../../foundation/pageTestKit";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { DEFAULT_HOST_SETTINGS } from "../hosting/hosting";
import { MODPACK_LIBRARY_KEY } from "../library/library";
import { MyModpacksPage } from "../library/MyModpacksPage";
import { resetBlockedListForTests } from "../library/useLibrary";
import { libraryEntry } from "../testData";
import { EXPORT_FILTER } from "./transfer";

let bridge: MockBridge;
let store: AppStore | null = null;

function Probe() {
  store = useAppStore();
  return null;
}

const calls = (cmd: string): SentInvoke[] => bridge.calls(cmd);
const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);
const toast = (title: string) => store!.toasts.find((t) => t.title === title);
const item = (menu: HTMLElement, name: string) => within(menu).getByRole("menuitem", { name }) as HTMLButtonElement;

const worlds = [
  { id: "w1", kind: "worlds", name: "Survival Island", fileName: "Survival", version: "", source: "Local", size: "4 MB", enabled: true },
];
const hosted = { instanceId: "a", worldName: "Survival", pid: 4242, port: 25565, lanAddress: "192.168.1.20:25565", running: true };

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  resetBlockedListForTests();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  bridge.answer("list_minecraft_versions", []);
  bridge.answer("get_system_memory_info", { totalMemoryBytes: 16 * 1024 ** 3, totalMemoryGb: 16 });
  bridge.answer("check_instance_compatibility", { mods: [], checkedFiles: 0, notes: [] });
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

async function mount(status: unknown = null) {
  localStorage.setItem(
    MODPACK_LIBRARY_KEY,
    JSON.stringify([libraryEntry("a", { name: "Cosy: Pack?", packVersion: "2.0" }), libraryEntry("b")]),
  );
  bridge.answer("get_hosted_world_status", status);
  render(
    <AppStoreProvider>
      <Probe />
      <MyModpacksPage />
    </AppStoreProvider>,
  );
  await settle();
}

function openActions(name: string): HTMLElement {
  fireEvent.contextMenu(screen.getByRole("article", { name }), { clientX: 40, clientY: 40 });
  return screen.getByRole("menu", { name: `Actions for ${name}` });
}

describe("the import menu", () => {
  it("offers From PC, focused, keeps focus inside on the arrows and gives it back on Escape", async () => {
    await mount();
    const button = screen.getByRole("button", { name: "Import" });
    expect(button.getAttribute("aria-haspopup")).toBe("menu");
    fireEvent.click(button);
    const menu = screen.getByRole("menu", { name: "Import" });
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["From PC", "Via code"]);
    expect(document.activeElement).toBe(item(menu, "From PC"));
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(item(menu, "Via code"));
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(item(menu, "From PC"));
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(screen.queryByRole("menu", { name: "Import" })).toBeNull();
    expect(document.activeElement).toBe(button);

    fireEvent.click(button);
    fireEvent.click(item(screen.getByRole("menu", { name: "Import" }), "From PC"));
    await settle();
    expect(lastCall("plugin:dialog|open").args).toEqual({
      options: { filters: [{ name: "Minecraft modpacks", extensions: ["mrpack", "zip"] }], multiple: false, directory: false },
    });
    expect(store!.downloads[0]).toMatchObject({ title: "Local modpack import" });
  });
});

describe("Export to PC in the actions menu", () => {
  it("saves under the suggested name, refuses a second export while one runs, and toasts the outcome", async () => {
    await mount();
    let menu = openActions("Cosy: Pack?");
    const labels = within(menu).getAllByRole("menuitem").map((i) => i.textContent);
    expect(labels.slice(0, 4)).toEqual(["Open", "Launch", "Update this modpack", "Export to PC"]);
    fireEvent.click(item(menu, "Export to PC"));
    await settle();
    expect(lastCall("plugin:dialog|save").args).toEqual({ options: { defaultPath: "Cosy- Pack-.zip", filters: [EXPORT_FILTER] } });
    await reply("plugin:dialog|save", true, "/home/me/Cosy.zip");
    expect(lastCall("export_modpack").args).toEqual({
      instanceId: "a",
      name: "Cosy: Pack?",
      version: "2.0",
      gameVersion: "1.21.1",
      loader: "Fabric",
      destinationPath: "/home/me/Cosy.zip",
    });

    // While it runs every way out is refused, for this entry and any other.
    menu = openActions("Pack b");
    expect(item(menu, "Export to PC").disabled).toBe(true);
    fireEvent.keyDown(menu, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Open Pack b" }));
    await settle();
    const exportButton = screen.getByRole("button", { name: "Export modpack" }) as HTMLButtonElement;
    expect(exportButton.disabled).toBe(true);

    await reply("export_modpack", true, "/home/me/Cosy.zip");
    expect(toast("Shareable modpack created")?.message).toBe(
      "Cosy: Pack? was exported. Friends can import this ZIP in My Modpacks.",
    );
    expect(exportButton.disabled).toBe(false);
    expect(calls("export_modpack")).toHaveLength(1);
  });

  it("ends quietly on a cancelled dialog and toasts the back end's sentence on failure", async () => {
    await mount();
    fireEvent.click(item(openActions("Pack b"), "Export to PC"));
    await settle();
    await reply("plugin:dialog|save", true, null);
    expect(calls("export_modpack")).toEqual([]);
    expect(store!.toasts).toEqual([]);

    fireEvent.click(item(openActions("Pack b"), "Export to PC"));
    await settle();
    await reply("plugin:dialog|save", true, "/gone/Pack b.zip");
    await reply("export_modpack", false, "The export destination folder is unavailable.");
    expect(toast("Modpack export failed")?.message).toBe("The export destination folder is unavailable.");
  });
});

describe("Share modpack in the host dialog", () => {
  it("is Save to PC for the hosted instance, showing Exporting... while it runs", async () => {
    await mount(hosted);
    fireEvent.click(screen.getByRole("button", { name: "Open Cosy: Pack?" }));
    await settle();
    await reply("list_instance_content", true, worlds);
    fireEvent.click(screen.getByRole("button", { name: /Host a world|Hosting world/ }));
    await settle();
    await reply("list_instance_content", true, worlds);
    await reply("get_host_server_settings", true, DEFAULT_HOST_SETTINGS);
    const dialog = screen.getByRole("dialog", { name: /Your world is live/ });
    fireEvent.click(within(dialog).getByRole("button", { name: "Share modpack" }));
    await settle();
    expect(lastCall("plugin:dialog|save").args).toEqual({ options: { defaultPath: "Cosy- Pack-.zip", filters: [EXPORT_FILTER] } });
    await reply("plugin:dialog|save", true, "/home/me/share.zip");
    const busy = within(dialog).getByRole("button", { name: "Exporting..." }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(lastCall("export_modpack").args).toMatchObject({ instanceId: "a", destinationPath: "/home/me/share.zip" });
    await reply("export_modpack", true, "/home/me/share.zip");
    expect(toast("Shareable modpack created")).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Share modpack" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

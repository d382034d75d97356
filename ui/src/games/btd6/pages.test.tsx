// @vitest-environment jsdom
// The Bloons TD 6 pages against the real store, the back end played by the
// mock bridge: what each click sends, what lands in storage, and how answers
// and "launch-status" events move the pages.
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { type MockBridge, type SentInvoke } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { type AppStore } from "../../shell/AppStore";
import { Btd6CommunityPage } from "./Btd6CommunityPage";
import { Btd6HomePage } from "./Btd6HomePage";
import { Btd6ModSafetyPage } from "./Btd6ModSafetyPage";
import { MODPACKS_KEY, OPEN_PACK_KEY, TARGET_KEY, type Btd6Modpack } from "./modpacks";
import { eachPageTest, packFields, mountInStore, toastIn } from "../common/pageTestKit";

let bridge: MockBridge;
let store: AppStore | null = null;

const installed = {
  installed: true,
  appId: "960090",
  installDir: "/games/btd6",
  executablePath: "/games/btd6/BloonsTD6.exe",
  buildId: "15770385",
  melonLoaderReady: false,
  modHelperInstalled: true,
  securityScannerAvailable: true,
  securityScannerName: "ClamAV",
  enabledModCount: 1,
};
const mod = (fileName: string, extra: Record<string, unknown> = {}) => ({
  fileName,
  displayName: fileName.replace(/\.dll(\.disabled)?$/i, ""),
  path: `/games/btd6/Mods/${fileName}`,
  enabled: !fileName.endsWith(".disabled"),
  required: false,
  sizeBytes: 1024,
  sha256: "a".repeat(64),
  scanStatus: "passed",
  riskSignals: [],
  ...extra,
});
const HELPER = mod("Btd6ModHelper.dll", { required: true, displayName: "BTD6 Mod Helper" });
const pack = (id: string, modFileNames: string[] = [], extra: Partial<Btd6Modpack> = {}): Btd6Modpack => ({
  ...packFields(id),
  modFileNames,
  ...extra,
});

const mount = (node: React.ReactNode) => mountInStore(node, (s) => (store = s));

const calls = (cmd: string): SentInvoke[] => bridge.calls(cmd);
const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);
const toast = (title: string) => toastIn(store, title);
const stored = (): Btd6Modpack[] => JSON.parse(localStorage.getItem(MODPACKS_KEY) ?? "[]");
const setPacks = (list: unknown[]) => localStorage.setItem(MODPACKS_KEY, JSON.stringify(list));
const button = (name: string | RegExp) => screen.getByRole("button", { name });

eachPageTest(
  (b) => (bridge = b.answer("detect_btd6_installation", installed)),
  () => (store = null),
);

describe("home page", () => {
  it("with only the required helper on reads LAUNCH MODDED; the dialog counts 1 mod and starts unchecked after a backdrop cancel", async () => {
    bridge.answer("list_btd6_mods", [HELPER, mod("Off.dll.disabled")]);
    mount(<Btd6HomePage />);
    await settle();
    const launch = screen.getByTestId("btd6-launch");
    expect(launch.textContent).toBe("LAUNCH MODDED1 MODS ENABLED");
    expect(button("VANILLA")).toBeTruthy();
    fireEvent.click(launch);
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("1 enabled mod checked again before launch.")).toBeTruthy();
    const confirm = within(dialog).getByRole("button", { name: "LAUNCH MODDED" }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole("checkbox"));
    expect(confirm.disabled).toBe(false);
    expect(within(dialog).getByText("Risk acknowledged — ready to scan")).toBeTruthy();
    // The backdrop cancels and nothing is sent; reopening starts unchecked.
    fireEvent.mouseDown(dialog.parentElement!);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(calls("launch_btd6")).toEqual([]);
    fireEvent.click(launch);
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "LAUNCH MODDED" }));
    await settle();
    expect(lastCall("launch_btd6").args).toEqual({ modded: true, riskAcknowledged: true });
    expect(screen.getByRole("button", { name: "SCANNING MODS..." })).toBeTruthy();
    expect(launch.textContent).toBe("RUNNING");
    await reply("launch_btd6", true, { pid: 7, modded: true, loader: "MelonLoader" });
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(toast("BTD6 started with mods")).toMatchObject({
      message: "Every enabled mod passed the launch scan. Account risk still remains.",
      tone: "warning",
    });
    emitEvent(bridge, "launch-status", { instanceId: "lethal-company", status: "exited" });
    expect(launch.textContent).toBe("RUNNING");
    emitEvent(bridge, "launch-status", { instanceId: "btd6", status: "exited" });
    expect(launch.textContent).toContain("LAUNCH MODDED");
  });

  it("vanilla sends both flags false; a failure clears the running mark; not installed opens the store", async () => {
    bridge.answer("list_btd6_mods", [mod("Off.dll.disabled")]);
    mount(<Btd6HomePage />);
    await settle();
    const launch = screen.getByTestId("btd6-launch");
    expect(launch.textContent).toBe("LAUNCH BTD60 MODS ENABLED");
    expect(screen.queryByRole("button", { name: "VANILLA" })).toBeNull();
    fireEvent.click(launch);
    await settle();
    expect(lastCall("launch_btd6").args).toEqual({ modded: false, riskAcknowledged: false });
    await reply("launch_btd6", false, "Bloons TD 6 could not start: Proton is missing.");
    expect(toast("BTD6 could not start")?.message).toBe("Bloons TD 6 could not start: Proton is missing.");
    expect(launch.textContent).toContain("LAUNCH BTD6");
    cleanup();
    bridge.answer("detect_btd6_installation", { ...installed, installed: false });
    mount(<Btd6HomePage />);
    await settle();
    expect(screen.getByTestId("btd6-launch").textContent).toBe("OPEN IN STEAM" + "GAME NOT DETECTED");
    fireEvent.click(screen.getByTestId("btd6-launch"));
    await settle();
    expect(calls("open_btd6_store")).toHaveLength(1);
    expect(calls("launch_btd6")).toHaveLength(1);
  });
});

describe("modpacks", () => {
  it("activation switches only what differs, in list order, and still reports when nothing changes", async () => {
    setPacks([pack("a", ["Foo.dll"])]);
    bridge.answer("list_btd6_mods", [HELPER, mod("foo.dll.disabled"), mod("Bar.dll")]);
    bridge.answer("set_btd6_mod_enabled", null);
    mount(<Btd6CommunityPage mode="modpacks" />);
    await settle();
    // The reload after the activation sees the switched files.
    bridge.answer("list_btd6_mods", [HELPER, mod("foo.dll"), mod("Bar.dll.disabled")]);
    fireEvent.click(button("Activate Pack a"));
    await settle();
    expect(calls("set_btd6_mod_enabled").map((c) => c.args)).toEqual([
      { fileName: "foo.dll.disabled", enabled: true },
      { fileName: "Bar.dll", enabled: false },
    ]);
    expect(toast("Modpack activated")?.message).toBe("Pack a is now the active BTD6 mod set.");
    // Now in that state: nothing is sent, the toast still comes.
    fireEvent.click(button("Activate Pack a"));
    await settle();
    expect(calls("set_btd6_mod_enabled")).toHaveLength(2);
    expect(store!.toasts.filter((t) => t.title === "Modpack activated")).toHaveLength(2);
  });

  it("keeps Foo.dll for foo.dll.disabled and prunes names whose files are gone", async () => {
    setPacks([pack("a", ["Foo.dll", "Gone.dll"]), pack("b", ["Gone.dll"])]);
    bridge.answer("list_btd6_mods", [HELPER, mod("foo.dll.disabled")]);
    localStorage.setItem(OPEN_PACK_KEY, "a");
    mount(<Btd6CommunityPage mode="modpacks" />);
    await settle();
    expect(localStorage.getItem(OPEN_PACK_KEY)).toBeNull();
    expect(stored().map((p) => p.modFileNames)).toEqual([["Foo.dll"], []]);
    // The manager opened on the request and shows the row of the disabled file.
    const row = screen.getByRole("list", { name: "Mods in this modpack" });
    expect(within(row).getByText("foo.dll.disabled")).toBeTruthy();
    expect(within(row).getByText("Scanned")).toBeTruthy();
  });

  it("removing a mod a second modpack holds keeps the file; the last holder deletes it; deleting a modpack touches no file", async () => {
    setPacks([pack("a", ["Foo.dll"]), pack("b", ["foo.dll"])]);
    localStorage.setItem(TARGET_KEY, "a");
    localStorage.setItem(OPEN_PACK_KEY, "a");
    bridge.answer("list_btd6_mods", [HELPER, mod("Foo.dll")]);
    bridge.answer("remove_btd6_mod", null);
    mount(<Btd6CommunityPage mode="modpacks" />);
    await settle();
    fireEvent.click(button("Remove Foo from Pack a"));
    await settle();
    expect(calls("remove_btd6_mod")).toEqual([]);
    expect(stored().map((p) => p.modFileNames)).toEqual([[], ["foo.dll"]]);
    expect(toast("Mod removed")?.message).toBe("Foo was removed from Pack a.");
    // Pack b: the last holder.
    fireEvent.click(button("Back"));
    fireEvent.click(button("Open Pack b"));
    fireEvent.click(button("Remove Foo from Pack b"));
    await settle();
    expect(lastCall("remove_btd6_mod").args).toEqual({ fileName: "Foo.dll" });
    fireEvent.click(button("Delete"));
    await settle();
    expect(stored().map((p) => p.id)).toEqual(["a"]);
    expect(localStorage.getItem(TARGET_KEY)).toBe("a");
    expect(calls("remove_btd6_mod")).toHaveLength(1);
  });

  it("adds a chosen DLL as a base name through the scripted chooser; a cancelled chooser shows nothing", async () => {
    setPacks([pack("a")]);
    localStorage.setItem(OPEN_PACK_KEY, "a");
    bridge.answer("list_btd6_mods", [HELPER]);
    mount(<Btd6CommunityPage mode="modpacks" />);
    await settle();
    fireEvent.click(button("Add file"));
    await settle();
    expect(lastCall("plugin:dialog|open").args).toMatchObject({
      options: { filters: [{ name: "Bloons TD 6 mod", extensions: ["dll"] }] },
    });
    await reply("plugin:dialog|open", true, null);
    expect(calls("import_btd6_mod")).toEqual([]);
    expect(store!.toasts).toEqual([]);
    fireEvent.click(button("Add file"));
    await settle();
    await reply("plugin:dialog|open", true, "/home/me/Speed.dll");
    expect(lastCall("import_btd6_mod").args).toEqual({ sourcePath: "/home/me/Speed.dll", enabled: false });
    bridge.answer("list_btd6_mods", [HELPER, mod("Speed.dll.disabled")]);
    await reply("import_btd6_mod", true, "Speed.dll.disabled");
    expect(stored()[0]!.modFileNames).toEqual(["Speed.dll"]);
    expect(toast("Mod added")?.message).toBe("The scanned DLL was added to Pack a.");
    expect(screen.getByText("Speed.dll.disabled")).toBeTruthy();
  });

  it("the manager's launch activates, then asks; confirming launches modded; a refused scan shows its sentence", async () => {
    setPacks([pack("a", ["Foo.dll", "Bar.dll"])]);
    localStorage.setItem(OPEN_PACK_KEY, "a");
    bridge.answer("list_btd6_mods", [HELPER, mod("Foo.dll.disabled"), mod("Bar.dll.disabled")]);
    mount(<Btd6CommunityPage mode="modpacks" />);
    await settle();
    fireEvent.click(screen.getByTestId("btd6-manager-launch"));
    await settle();
    // A failed activation still opens the dialog.
    await reply("set_btd6_mod_enabled", false, "The mod file is locked.");
    expect(toast("Modpack activated failed")?.message).toBe("The mod file is locked.");
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("2 enabled mods checked again before launch.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("checkbox"));
    fireEvent.click(within(dialog).getByRole("button", { name: "LAUNCH MODDED" }));
    await settle();
    expect(lastCall("launch_btd6").args).toEqual({ modded: true, riskAcknowledged: true });
    await reply("launch_btd6", false, "Foo.dll was blocked by the security scan.");
    expect(toast("BTD6 launch failed")?.message).toBe("Foo.dll was blocked by the security scan.");
    expect(screen.getByRole("alertdialog")).toBeTruthy();
  });

  it("creates with the next default name and makes it the target without opening the manager", async () => {
    setPacks([pack("a")]);
    bridge.answer("list_btd6_mods", []);
    mount(<Btd6CommunityPage mode="modpacks" />);
    await settle();
    fireEvent.click(button("Create"));
    const name = screen.getByRole("textbox") as HTMLInputElement;
    expect(name.value).toBe("BTD6 Modpack 2");
    expect(screen.getByText("Create an isolated Bloons TD 6 mod profile.")).toBeTruthy();
    fireEvent.click(button("Create modpack"));
    await settle();
    const list = stored();
    expect(list.map((p) => p.name)).toEqual(["Pack a", "BTD6 Modpack 2"]);
    expect(localStorage.getItem(TARGET_KEY)).toBe(list[1]!.id);
    expect(screen.getByRole("list", { name: "Modpacks" })).toBeTruthy();
  });
});

describe("catalogue and safety", () => {
  it("signed out: the sign-in prompt, the status block and the runtime repair", async () => {
    bridge.answer("list_btd6_mods", [HELPER]);
    bridge.answer("repair_btd6_runtime", null);
    mount(<Btd6CommunityPage mode="catalogue" />);
    await settle();
    expect(screen.getByText("Sign in to browse community mods")).toBeTruthy();
    expect(screen.getByText("Create your first BTD6 modpack")).toBeTruthy();
    expect(screen.getByText("Build 15770385")).toBeTruthy();
    expect(screen.getByText("Install on launch")).toBeTruthy();
    expect(screen.getByText("Installed")).toBeTruthy();
    expect((button("Import mod") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button("Sign in / Register"));
    expect(store!.modal).toBe("kelvo-auth");
    fireEvent.click(button("Repair runtime"));
    await settle();
    expect(toast("Runtime repaired")?.message).toBe("The private BTD6 runtime is ready.");
  });

  it("the safety page names the scanner the back end uses", async () => {
    bridge.answer("list_btd6_mods", []);
    mount(<Btd6ModSafetyPage />);
    await settle();
    expect(
      screen.getByText(
        "DLL structure, SHA‑256 identity, suspicious capabilities and ClamAV are checked. Unknown or detected files are blocked.",
      ),
    ).toBeTruthy();
    expect(screen.queryByText(/Microsoft Defender/)).toBeNull();
  });
});

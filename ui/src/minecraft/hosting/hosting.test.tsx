// @vitest-environment jsdom
// The hosting dialog and the hosting status of My Modpacks against the real
// store, the back end played by the mock bridge; and the RAM safety rule.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, type MockBridge, removeBridge, type SentInvoke } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { UNKNOWN_HOST } from "../../foundation/host";
import { ramVerdict, resetInstalledMemoryForTests } from "../../kit/ramSafety";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { MODPACK_LIBRARY_KEY } from "../library/library";
import { MyModpacksPage } from "../library/MyModpacksPage";
import { resetBlockedListForTests } from "../library/useLibrary";
import { libraryEntry } from "../testData";
import { appendConsole, DEFAULT_HOST_SETTINGS, type HostConsoleLine } from "./hosting";

let bridge: MockBridge;
let store: AppStore | null = null;

function Probe() {
  store = useAppStore();
  return null;
}

const emit = (event: string, payload: unknown) => emitEvent(bridge, event, payload);

const calls = (cmd: string): SentInvoke[] => bridge.calls(cmd);
const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);
const toast = (title: string) => store!.toasts.find((t) => t.title === title);

const worlds = [
  { id: "w1", kind: "worlds", name: "Survival Island", fileName: "Survival", version: "", source: "Local", size: "4 MB", enabled: true },
  { id: "m1", kind: "mods", name: "Sodium", fileName: "sodium.jar", version: "0.5", source: "Modrinth", size: "1 MB", enabled: true },
];
const hosted = { instanceId: "a", worldName: "Survival", pid: 4242, port: 25565, lanAddress: "192.168.1.20:25565", running: true };

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  resetBlockedListForTests();
  resetInstalledMemoryForTests();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  bridge.answer("get_system_memory_info", { totalMemoryBytes: 16 * 1024 ** 3, totalMemoryGb: 16 });
  bridge.answer("check_instance_compatibility", { mods: [], checkedFiles: 0, notes: [] });
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

/** My Modpacks with `list`, the manager of "a" open, and the host dialog open. */
async function openDialog(status: unknown = null, list = [libraryEntry("a"), libraryEntry("b")]) {
  localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify(list));
  bridge.answer("get_hosted_world_status", status);
  render(
    <AppStoreProvider>
      <Probe />
      <MyModpacksPage />
    </AppStoreProvider>,
  );
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Open Pack a" }));
  await settle();
  await reply("list_instance_content", true, worlds);
  fireEvent.click(screen.getByRole("button", { name: /Host a world|Hosting world/ }));
  await settle();
  await reply("list_instance_content", true, worlds);
  await reply("get_host_server_settings", true, { ...DEFAULT_HOST_SETTINGS, maxPlayers: 6 });
}

const hostButton = () => screen.getByRole("button", { name: "Host world" });

// Each of these renders the whole My Modpacks page in jsdom and finds its
// controls by role and accessible name: about half a second of pure CPU work
// on an idle machine and no clock at all, so a loaded machine (the whole
// suite in parallel) can stretch one past the default five seconds.
describe("the hosting dialog", { timeout: 20_000 }, () => {
  it("saves the settings first and then starts the chosen world with them", async () => {
    await openDialog();
    expect(lastCall("get_host_server_settings").args).toEqual({ instanceId: "a", worldName: "Survival" });
    expect((hostButton() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText(/I accept the/));
    expect((hostButton() as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(hostButton());
    await settle();
    expect(calls("start_hosted_world")).toEqual([]);
    expect(lastCall("save_host_server_settings").args).toMatchObject({ instanceId: "a", worldName: "Survival" });
    await reply("save_host_server_settings", true, { settings: { ...DEFAULT_HOST_SETTINGS, maxPlayers: 6 }, restartRequired: false });
    expect(lastCall("start_hosted_world").args).toEqual({
      instanceId: "a",
      gameVersion: "1.21.1",
      loader: "Fabric",
      worldName: "Survival",
      port: 25565,
      maxPlayers: 6,
      memoryGb: 4,
      acceptedEula: true,
    });
    expect((screen.getByRole("button", { name: "Preparing..." }) as HTMLButtonElement).disabled).toBe(true);
    await reply("start_hosted_world", true, hosted);
    expect(toast("Kelvo Host is running")?.message).toBe("Survival is available at 192.168.1.20:25565.");
    expect(screen.getByRole("heading", { name: /Your world is live/ })).toBeTruthy();
    expect(screen.getByTestId("host-address").textContent).toContain("192.168.1.20:25565");
  });

  it("does not start when saving fails, and shows the failure as an error", async () => {
    await openDialog();
    fireEvent.click(screen.getByLabelText(/I accept the/));
    fireEvent.click(hostButton());
    await settle();
    await reply("save_host_server_settings", false, "The Kelvo Host settings could not be saved.");
    expect(calls("start_hosted_world")).toEqual([]);
    fireEvent.click(screen.getByRole("tab", { name: "Settings" }));
    expect(screen.getByTestId("host-settings-line").textContent).toContain("The Kelvo Host settings could not be saved.");
    expect(screen.getByTestId("host-settings-line").classList.contains("is-error")).toBe(true);
  });

  it.each([
    ["Overview", "Local port", "99999", "Choose a server port between 1024 and 65535."],
    ["Overview", "Local port", "1023", "Choose a server port between 1024 and 65535."],
    ["Overview", "Player slots", "101", "Choose between 2 and 100 player slots."],
    ["Overview", "Player slots", "2.5", "Choose between 2 and 100 player slots."],
    ["Settings", "Player slots", "300", "Choose between 2 and 100 player slots."],
    ["Settings", "View distance", "33", "View and simulation distance must be between 2 and 32."],
    ["Settings", "Simulation distance", "1", "View and simulation distance must be between 2 and 32."],
    ["Settings", "Spawn protection", "33", "Spawn protection must be between 0 and 32 blocks."],
    ["Settings", "Spawn protection", "-1", "Spawn protection must be between 0 and 32 blocks."],
    ["Settings", "Local port", "70000", "Choose a server port between 1024 and 65535."],
  ])("on %s, %s of %s says %j where it is typed and keeps the world from starting", async (tab, label, value, sentence) => {
    await openDialog();
    fireEvent.click(screen.getByLabelText(/I accept the/));
    fireEvent.click(screen.getByRole("tab", { name: tab }));
    const field = screen.getByLabelText(label) as HTMLInputElement;
    const kept = field.value;
    fireEvent.change(field, { target: { value } });
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(field.getAttribute("aria-describedby") ?? "")?.textContent).toBe(sentence);
    if (tab === "Settings") {
      expect((screen.getByRole("button", { name: "Save settings" }) as HTMLButtonElement).disabled).toBe(true);
      fireEvent.click(screen.getByRole("tab", { name: "Overview" }));
    }
    // "Host world" cannot be pressed, and the Overview says why.
    expect((hostButton() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("host-overview-line").textContent).toBe(sentence);
    fireEvent.click(hostButton());
    await settle();
    expect(calls("save_host_server_settings")).toEqual([]);
    expect(calls("start_hosted_world")).toEqual([]);

    // Putting the value right takes the sentence away.
    fireEvent.click(screen.getByRole("tab", { name: tab }));
    fireEvent.change(screen.getByLabelText(label), { target: { value: kept } });
    expect(screen.queryByText(sentence)).toBeNull();
    if (tab === "Settings") fireEvent.click(screen.getByRole("tab", { name: "Overview" }));
    expect((hostButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("says a refused value in one plain sentence on the tab where Host world was pressed", async () => {
    await openDialog();
    fireEvent.click(screen.getByLabelText(/I accept the/));
    fireEvent.click(hostButton());
    await settle();
    await reply(
      "save_host_server_settings",
      false,
      "invalid args `settings` for command `save_host_server_settings`: 99999 is more than the largest allowed, 65535.",
    );
    expect(calls("start_hosted_world")).toEqual([]);
    const line = screen.getByTestId("host-overview-line");
    expect(line.textContent).toBe("Kelvo Launcher could not do that: a value was not accepted.");
    expect(line.classList.contains("is-error")).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: "Settings" }));
    expect(screen.getByTestId("host-settings-line").textContent).toBe("Kelvo Launcher could not do that: a value was not accepted.");
    expect(document.body.textContent).not.toContain("invalid args");
  });

  it("keeps Forge and a world hosted elsewhere from starting", async () => {
    await openDialog(null, [libraryEntry("a", { loader: "Forge" })]);
    expect(screen.getByText(/Forge hosting needs a separate server installer/)).toBeTruthy();
    fireEvent.click(screen.getByLabelText(/I accept the/));
    expect((hostButton() as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    await openDialog({ ...hosted, instanceId: "b", worldName: "Elsewhere" });
    expect(screen.getByText("Another instance is already hosting Elsewhere.")).toBeTruthy();
    fireEvent.click(screen.getByLabelText(/I accept the/));
    expect((hostButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it("polls the console, sends commands, and stays busy after stop until the stopped event", async () => {
    await openDialog(hosted);
    fireEvent.click(screen.getByRole("tab", { name: "Console" }));
    await settle();
    expect(lastCall("get_host_console").args).toEqual({ instanceId: "a", afterId: 0 });
    await reply("get_host_console", true, {
      lines: [{ id: 1, stream: "command", text: "> list" }, { id: 2, stream: "server", text: "There are 0 players" }],
      nextCursor: 2,
      running: true,
    });
    expect(screen.getByText("CMD")).toBeTruthy();
    expect(screen.getByText("There are 0 players")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Server command" }), { target: { value: "  say hi  " } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await settle();
    expect(lastCall("send_host_console_command").args).toEqual({ instanceId: "a", command: "say hi" });

    fireEvent.click(screen.getByRole("tab", { name: "Overview" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop hosting" }));
    await settle();
    await reply("stop_hosted_world", true, null);
    expect((screen.getByRole("button", { name: "Stopping..." }) as HTMLButtonElement).disabled).toBe(true);
    emit("host-status", { instanceId: "a", status: "stopped", detail: "The hosted server stopped with an error. Check its log.", exitCode: 1, port: 25565, lanAddress: null });
    await settle();
    expect(toast("Kelvo Host stopped unexpectedly")?.tone).toBe("error");
    expect(screen.getByRole("heading", { name: "Play together from your PC" })).toBeTruthy();
  });

  it("shows the RAM warning for the chosen server memory and closes by its close button", async () => {
    await openDialog();
    fireEvent.change(screen.getByLabelText("Server RAM"), { target: { value: "16" } });
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Unsafe RAM allocation");
    // Closing hands the dialog to its exit animation: the form leaves the
    // accessibility tree at once.
    fireEvent.click(screen.getByRole("button", { name: "Close Kelvo Host" }));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 400));
    });
    expect(screen.queryByRole("button", { name: "Host world" })).toBeNull();
  });
});

describe("the console list and the RAM rule", () => {
  it("keeps the newest 600 console lines", () => {
    const line = (id: number): HostConsoleLine => ({ id, stream: "server", text: `line ${id}` });
    const full = appendConsole([], Array.from({ length: 600 }, (_, i) => line(i + 1)));
    const next = appendConsole(full, [line(601)]);
    expect(next).toHaveLength(600);
    expect(next[0]?.id).toBe(2);
    expect(next[599]?.id).toBe(601);
  });

  const linux = { platform: "Linux", secretStore: "keyring", scannerName: "ClamAV" };
  const windows = { platform: "Windows", secretStore: "dpapi", scannerName: "Microsoft Defender" };
  it.each([
    [linux, 16, 12, null],
    [linux, 16, 13, "13 GB leaves only 3 GB for your computer and Kelvo. Use 12 GB or less for reliable performance."],
    [linux, 16, 16, "16 GB is too much for a PC with 16 GB installed. Minecraft may fail to start or make your computer unresponsive."],
    [linux, 8, 4, null],
    [linux, 8, 6, "6 GB leaves only 2 GB for your computer and Kelvo. Use 4 GB or less for reliable performance."],
    [linux, 8, 8, "8 GB is too much for a PC with 8 GB installed. Minecraft may fail to start or make your computer unresponsive."],
    // Before the host facts come, the words are those true everywhere.
    [UNKNOWN_HOST, 8, 8, "8 GB is too much for a PC with 8 GB installed. Minecraft may fail to start or make your computer unresponsive."],
    [windows, 16, 13, "13 GB leaves only 3 GB for Windows and Kelvo. Use 12 GB or less for reliable performance."],
    [windows, 8, 8, "8 GB is too much for a PC with 8 GB installed. Minecraft may fail to start or make Windows unresponsive."],
  ])("on %o with %i GB installed, %i GB gives %s", (host, installed, allocated, message) => {
    expect(ramVerdict(installed, allocated, host)?.message ?? null).toBe(message);
  });
});

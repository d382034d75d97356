// @vitest-environment jsdom
// FiveM's pages against the real store, the back end played by the mock
// bridge: the address and invitation rules, what each button sends, the
// status and console polls, and the platform's words.
import { act, fireEvent, screen } from "@testing-library/react";
import type { ComponentType } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type MockBridge } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { type AppStore } from "../../shell/AppStore";
import {
  formatFiveMInvite,
  isFiveMAddress,
  newSavedServer,
  parseFiveMInvite,
  readSavedServers,
  SAVED_SERVERS_KEY,
} from "./address";
import { FiveMHomePage } from "./FiveMHomePage";
import { FiveMModsPage } from "./FiveMModsPage";
import { FiveMServersPage } from "./FiveMServersPage";
import { endPageTest, mountInStore, startPageTest, toastIn } from "../common/pageTestKit";

let bridge: MockBridge;
let store: AppStore | null = null;

const status = (extra: Record<string, unknown> = {}) => ({
  installed: true,
  clientInstalled: false,
  running: false,
  pid: null,
  port: 30120,
  lanAddress: "192.168.1.20:30120",
  tailscaleAddress: null,
  scannerName: "ClamAV",
  trashName: "Trash",
  ...extra,
});
const settings = (extra: Record<string, unknown> = {}) => ({
  name: "Kelvo Friends",
  port: 30120,
  maxPlayers: 8,
  licenseKey: "",
  enabledResources: [],
  unlockAll: false,
  ...extra,
});

const mount = (Page: ComponentType) => mountInStore(<Page />, (s) => (store = s));
const toast = (title: string) => toastIn(store, title);
const click = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
};

beforeEach(() => {
  bridge = startPageTest();
});

afterEach(() => {
  endPageTest();
  store = null;
  vi.useRealTimers();
});

describe("FiveM addresses and invitations", () => {
  it("accepts join links and host:port, and nothing else", () => {
    for (const good of ["cfx.re/join/abcd", "cfx.re/join/AbCd" + "x".repeat(28), "  play.example.net:30120  ", "1.2.3.4:65535"])
      expect(isFiveMAddress(good), good).toBe(true);
    for (const bad of ["cfx.re/join/abc", "cfx.re/join/" + "a".repeat(33), "host", "host:0", "host:65536", `${"a".repeat(241)}:1`, "ho st:1"])
      expect(isFiveMAddress(bad), bad).toBe(false);
  });

  it("keeps only whole saved servers with valid addresses", () => {
    localStorage.setItem(
      SAVED_SERVERS_KEY,
      JSON.stringify([
        { id: "1", name: "Good", address: "play.example.net:30120" },
        { id: "2", name: "Bad", address: "play.example.net" },
        { id: 3, name: "Odd", address: "a:1" },
      ]),
    );
    expect(readSavedServers()).toEqual([{ id: "1", name: "Good", address: "play.example.net:30120" }]);
    localStorage.setItem(SAVED_SERVERS_KEY, "{not json");
    expect(readSavedServers()).toEqual([]);
    expect(newSavedServer("  Mine ", " host:30120 ")).toMatchObject({ name: "Mine", address: "host:30120" });
    expect(newSavedServer("x".repeat(65), "host:30120")).toBeNull();
  });

  it("formats and parses invitations by their last separator", () => {
    const long = "n".repeat(70);
    expect(formatFiveMInvite(long, "host:30120")).toBe(`[Kelvo FiveM Invite] ${"n".repeat(64)} | host:30120`);
    expect(parseFiveMInvite("[Kelvo FiveM Invite] A | B | host:30120")).toEqual({ name: "A | B", address: "host:30120" });
    expect(parseFiveMInvite("[Kelvo FiveM Invite]  | host:30120")).toBeNull();
    expect(parseFiveMInvite("[Kelvo FiveM Invite] Name | not an address")).toBeNull();
    expect(parseFiveMInvite("hello | host:30120")).toBeNull();
  });
});

describe("FiveMHomePage", () => {
  it("opens or gets FiveM and reports a failure", async () => {
    mount(FiveMHomePage);
    await replyLast(bridge, "get_fivem_status", true, status({ clientInstalled: true }));
    expect(screen.getByTestId("fm-open").textContent).toContain("OPEN FIVEM");
    fireEvent.click(screen.getByTestId("fm-open"));
    await settle();
    expect((screen.getByTestId("fm-open") as HTMLButtonElement).disabled).toBe(true);
    await replyLast(bridge, "open_fivem_download", false, "The link could not be opened.");
    expect(toast("FiveM")?.message).toBe("The link could not be opened.");
    await click("Servers Free & paid");
    expect(store!.page).toBe("modpacks");
  });
});

describe("FiveMServersPage", () => {
  it("reads the settings, starts the server with its progress and shows the live address", async () => {
    mount(FiveMServersPage);
    await replyLast(bridge, "get_fivem_settings", true, settings({ name: "Crew", licenseKey: "cfxk_1" }));
    await replyLast(bridge, "get_fivem_status", true, status({ installed: false }));
    expect(screen.getByRole("button", { name: "Prepare server" })).toBeTruthy();
    expect(screen.getByText("Crew")).toBeTruthy();
    await click("Start server");
    emitEvent(bridge, "fivem-install-progress", "Downloading FXServer");
    expect(screen.getAllByText("Downloading FXServer").length).toBeGreaterThan(0);
    await replyLast(bridge, "start_fivem_server", true, status({ running: true, pid: 7 }));
    await replyLast(bridge, "get_fivem_status", true, status({ running: true, pid: 7, tailscaleAddress: "100.64.0.7:30120", lanAddress: "100.64.0.7:30120" }));
    expect(toast("Server started")).toBeTruthy();
    expect(screen.getByText("TAILSCALE ADDRESS")).toBeTruthy();
    expect(screen.getByTestId("fm-address").textContent).toBe("100.64.0.7:30120");
    expect(screen.getByText("LIVE")).toBeTruthy();
    expect(screen.getByText("Friends need access to your Tailscale network.")).toBeTruthy();
    expect(screen.getByText("Keep Kelvo open while hosting.")).toBeTruthy();
    await click("Stop hosting");
    expect(bridge.calls("stop_fivem_server")).toHaveLength(1);
  });

  it("switches freeplay with the back end's settings", async () => {
    mount(FiveMServersPage);
    await replyLast(bridge, "get_fivem_settings", true, settings());
    await replyLast(bridge, "get_fivem_status", true, status());
    fireEvent.click(screen.getByRole("switch", { name: "Unlock all" }));
    await settle();
    expect(bridge.lastCall("set_fivem_unlock_all").args).toEqual({ enabled: true });
    await replyLast(bridge, "set_fivem_unlock_all", true, settings({ unlockAll: true }));
    expect(toast("Freeplay enabled")?.message).toBe("Friends can open the menu with F6.");
    expect(screen.getByRole("switch", { name: "Unlock all" }).getAttribute("aria-checked")).toBe("true");
  });

  it("saves the whole settings form with a trimmed key", async () => {
    mount(FiveMServersPage);
    await replyLast(bridge, "get_fivem_settings", true, settings());
    await replyLast(bridge, "get_fivem_status", true, status());
    fireEvent.click(screen.getByRole("tab", { name: "Settings" }));
    fireEvent.change(screen.getByLabelText("Server name"), { target: { value: "Night Crew" } });
    fireEvent.change(screen.getByLabelText("Cfx server key"), { target: { value: "  cfxk_abc  " } });
    fireEvent.change(screen.getByLabelText("Port"), { target: { value: "30200" } });
    await click("Save settings");
    expect(bridge.lastCall("save_fivem_settings").args).toEqual({
      settings: settings({ name: "Night Crew", licenseKey: "cfxk_abc", port: 30200 }),
    });
    await replyLast(bridge, "save_fivem_settings", false, "Choose a port above 1023 and 2–48 player slots.");
    await replyLast(bridge, "get_fivem_status", true, status());
    expect(toast("FiveM")?.message).toBe("Choose a port above 1023 and 2–48 player slots.");
  });

  it("polls the console while it is shown and sends commands", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    mount(FiveMServersPage);
    await replyLast(bridge, "get_fivem_settings", true, settings());
    await replyLast(bridge, "get_fivem_status", true, status({ running: true, pid: 3 }));
    fireEvent.click(screen.getByRole("tab", { name: "Console" }));
    await settle();
    await replyLast(bridge, "get_fivem_console", true, ["FXServer started from Kelvo"]);
    expect(screen.getByTestId("fm-console").textContent).toContain("FXServer started from Kelvo");
    act(() => {
      vi.advanceTimersByTime(1500);
    });
    await settle();
    expect(bridge.calls("get_fivem_console")).toHaveLength(2);
    fireEvent.change(screen.getByLabelText("Console command"), { target: { value: " status " } });
    fireEvent.submit(screen.getByLabelText("Console command").closest("form")!);
    await settle();
    expect(bridge.lastCall("send_fivem_console_command").args).toEqual({ command: " status " });
    expect((screen.getByLabelText("Console command") as HTMLInputElement).value).toBe("");
  });

  it("keeps paid servers and joins them", async () => {
    mount(FiveMServersPage);
    await replyLast(bridge, "get_fivem_settings", true, settings());
    fireEvent.click(screen.getByRole("tab", { name: "Paid" }));
    expect(screen.getByText("No servers added")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "City RP" } });
    fireEvent.change(screen.getByLabelText("Address"), { target: { value: "cfx.re/join/ab" } });
    await click("Add server");
    expect(toast("Check server details")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Address"), { target: { value: " cfx.re/join/abcd12 " } });
    await click("Add server");
    expect(readSavedServers()).toMatchObject([{ name: "City RP", address: "cfx.re/join/abcd12" }]);
    await click("Join");
    expect(bridge.lastCall("join_fivem_server").args).toEqual({ address: "cfx.re/join/abcd12" });
    await click("Remove City RP");
    expect(readSavedServers()).toEqual([]);
  });
});

describe("FiveMModsPage", () => {
  it("lists, switches and removes resources with the platform's words", async () => {
    mount(FiveMModsPage);
    await replyLast(bridge, "get_fivem_resources", true, [{ name: "cars", enabled: true }]);
    await replyLast(bridge, "get_fivem_status", true, status());
    expect(screen.getByText("Enabled")).toBeTruthy();
    expect(screen.getByText(/ClamAV scan required\./)).toBeTruthy();
    await click("Disable");
    expect(bridge.lastCall("set_fivem_resource_enabled").args).toEqual({ name: "cars", enabled: false });
    await replyLast(bridge, "set_fivem_resource_enabled", true, null);
    await replyLast(bridge, "get_fivem_resources", true, [{ name: "cars", enabled: false }]);
    expect(toast("Resource disabled")).toBeTruthy();
    await click("Remove cars");
    await replyLast(bridge, "remove_fivem_resource", true, null);
    await replyLast(bridge, "get_fivem_resources", true, []);
    expect(toast("Resource moved to Trash")).toBeTruthy();
    expect(screen.getByText("No resources installed")).toBeTruthy();
  });

  it("disables the switches while the server runs, and imports a chosen ZIP", async () => {
    mount(FiveMModsPage);
    await replyLast(bridge, "get_fivem_resources", true, [{ name: "cars", enabled: true }]);
    await replyLast(bridge, "get_fivem_status", true, status({ running: true, pid: 9, scannerName: "Microsoft Defender", trashName: "Recycle Bin" }));
    expect((screen.getByRole("button", { name: "Disable" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Remove cars" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(/Defender scan required\./)).toBeTruthy();
    await click("Import ZIP");
    await replyLast(bridge, "plugin:dialog|open", true, "/home/me/cars2.zip");
    expect(bridge.lastCall("import_fivem_resource").args).toEqual({ path: "/home/me/cars2.zip" });
    await replyLast(bridge, "import_fivem_resource", true, { name: "cars2", enabled: true });
    await replyLast(bridge, "get_fivem_resources", true, [{ name: "cars", enabled: true }, { name: "cars2", enabled: true }]);
    expect(toast("Resource installed")).toBeTruthy();
  });
});

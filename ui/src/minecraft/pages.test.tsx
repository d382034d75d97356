// @vitest-environment jsdom
// The Minecraft pages against the real store, the back end played by the
// mock bridge: what each click sends (and what it must not send), and how
// answers and "launch-status" events move the pages.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge, type SentInvoke } from "../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../foundation/pageTestKit";
import { resetSettingsStoreForTests } from "../settings/settings";
import { type AppStore, AppStoreProvider, type StoreSlice, useAppStore } from "../shell/AppStore";
import { homeProfileSlice } from "./home/homeSlice";
import { MinecraftHomePage } from "./home/MinecraftHomePage";
import { MinecraftWindowLayers } from "./launch/MinecraftWindowLayers";
import { MODPACK_LIBRARY_KEY, SECURITY_BLOCKED_KEY } from "./library/library";
import { MyModpacksPage } from "./library/MyModpacksPage";
import { resetBlockedListForTests } from "./library/useLibrary";
import { libraryEntry } from "./testData";

// The account card draws a WebGL skin; it has tests of its own.
vi.mock("./account", () => ({ HomeAccountCard: () => null }));

let bridge: MockBridge;
let store: AppStore | null = null;
let signedIn = true;

function Probe() {
  store = useAppStore();
  return null;
}

const accountSlice: StoreSlice = () => ({ loggedIn: signedIn });

function mount(page: "home" | "modpacks") {
  const view = render(
    <AppStoreProvider slices={[accountSlice, homeProfileSlice]}>
      <Probe />
      {page === "home" ? <MinecraftHomePage /> : <MyModpacksPage />}
      <MinecraftWindowLayers />
    </AppStoreProvider>,
  );
  return view;
}

const emit = (event: string, payload: unknown) => emitEvent(bridge, event, payload);

const calls = (cmd: string): SentInvoke[] => bridge.calls(cmd);
const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);

const toast = (title: string) => store!.toasts.find((t) => t.title === title);

const entry = libraryEntry;

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  resetBlockedListForTests();
  signedIn = true;
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

describe("launching from My Modpacks", () => {
  async function mountWith(list: unknown[], blocked: string[] = []) {
    localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify(list));
    localStorage.setItem(SECURITY_BLOCKED_KEY, JSON.stringify(blocked));
    mount("modpacks");
    await settle();
  }
  const launchButton = (name: string) => screen.getByRole("button", { name: `Launch ${name}` });

  it("refuses a blocked instance without sending anything", async () => {
    await mountWith([entry("b")], ["b"]);
    fireEvent.click(launchButton("Pack b"));
    await settle();
    expect(toast("Launch blocked for safety")?.message).toBe("Review this instance in Windows Security before launching it.");
    expect(calls("launch_instance")).toEqual([]);
  });

  it("without an account opens the sign-in first, even for a broken instance", async () => {
    signedIn = false;
    await mountWith([entry("a", { status: "broken" })]);
    fireEvent.click(launchButton("Pack a"));
    await settle();
    expect(store!.modal).toBe("add-account");
    expect(toast("Microsoft account required")?.tone).toBe("warning");
    expect(calls("launch_instance")).toEqual([]);
  });

  it("sends the settings with the launch, shows running, and refuses a second click while preparing", async () => {
    await mountWith([entry("a")]);
    const { getSettingsStore } = await import("../settings/settings");
    getSettingsStore().update({ memoryGb: 9, syncMinecraftSettings: false });
    fireEvent.click(launchButton("Pack a"));
    await settle();
    expect(lastCall("launch_instance").args).toEqual({
      instanceId: "a",
      gameVersion: "1.21.1",
      loader: "Fabric",
      memoryGb: 9,
      syncSettings: false,
    });
    expect(store!.downloads[0]).toMatchObject({ id: "launch-a", title: "Preparing Pack a", status: "downloading", progress: 1 });
    fireEvent.click(launchButton("Pack a"));
    await settle();
    expect(toast("Preparation still running")?.message).toBe("Pack a will start when its files are ready.");
    expect(calls("launch_instance")).toHaveLength(1);

    emit("launch-status", { instanceId: "a", status: "running", detail: "Minecraft is running", exitCode: null });
    await reply("launch_instance", true, { pid: 1, versionId: "fabric-loader-0.16.5-1.21.1", loader: "Fabric", logPath: "/l" });
    expect(toast("Pack a started")?.message).toBe("Minecraft fabric-loader-0.16.5-1.21.1 is running.");
    expect(screen.getByRole("article", { name: "Pack a" }).textContent).toContain("Running");
    // The stored list never keeps the transient state.
    expect(JSON.parse(localStorage.getItem(MODPACK_LIBRARY_KEY)!)[1]).toMatchObject({ status: "ready", lastPlayed: "Now" });

    emit("launch-status", { instanceId: "a", status: "exited", detail: "Minecraft closed normally", exitCode: 0, crashHelp: null });
    expect(toast("Pack a closed")).toMatchObject({ message: "Minecraft closed normally", tone: "info" });
    expect(screen.getByRole("article", { name: "Pack a" }).textContent).toContain("Ready");
  });

  it("does not mark a game running when its end arrived before the answer", async () => {
    await mountWith([entry("a")]);
    fireEvent.click(launchButton("Pack a"));
    await settle();
    emit("launch-status", { instanceId: "a", status: "running", detail: "", exitCode: null });
    emit("launch-status", { instanceId: "a", status: "exited", detail: "Gone", exitCode: 3, crashHelp: null });
    await reply("launch_instance", true, { pid: 1, versionId: "1.21.1", loader: "Fabric", logPath: "/l" });
    expect(toast("Pack a stopped")?.tone).toBe("error");
    const card = screen.getByRole("article", { name: "Pack a" });
    expect(card.textContent).toContain("Ready");
    expect(card.textContent).toContain("Now");
  });

  it("shows a failure's sentence unchanged, and a Java failure leaves the entry waiting for Java", async () => {
    await mountWith([entry("a")]);
    fireEvent.click(launchButton("Pack a"));
    await settle();
    await reply("launch_instance", false, "Minecraft requires Java 21, but no Java 21 was found.");
    expect(toast("Pack a could not start")?.message).toBe("Minecraft requires Java 21, but no Java 21 was found.");
    expect(store!.downloads[0]).toMatchObject({ status: "failed", detail: "Minecraft requires Java 21, but no Java 21 was found." });
    expect(store!.modal).toBe("missing-java");
    act(() => store!.closeModal());
    fireEvent.click(launchButton("Pack a"));
    await settle();
    expect(store!.modal).toBe("missing-java");
    expect(calls("launch_instance")).toHaveLength(1);
  });

  it("turns an exit with a crash report into crash help and a lasting notification", async () => {
    await mountWith([entry("a")]);
    const opened: unknown[] = [];
    const onCrash = (e: Event) => opened.push((e as CustomEvent).detail);
    window.addEventListener("kelvo:minecraft-crash-help", onCrash);
    const report = { title: "A mod crashed the game", explanation: "Sodium failed.", confidence: "detected", steps: [], mods: [], evidence: [], exitCode: 1, logFiles: [] };
    emit("launch-status", { instanceId: "a", status: "exited", detail: "x", exitCode: 1, crashHelp: report });
    window.removeEventListener("kelvo:minecraft-crash-help", onCrash);
    expect(opened).toEqual([{ instanceId: "a", report }]);
    expect(toast("Pack a stopped")?.message).toBe("A mod crashed the game");
    expect(store!.notifications[0]).toMatchObject({ title: "A mod crashed the game", message: "Sodium failed.", tone: "error", source: "system" });
    expect(store!.notifications[0]!.id).toMatch(/^minecraft-crash-a-\d+$/);
  });

  it("shows each settings warning as a toast", async () => {
    await mountWith([]);
    emit("minecraft-settings-warning", "The shared options could not be read.");
    expect(toast("Minecraft settings sync skipped")).toMatchObject({ message: "The shared options could not be read.", tone: "warning" });
  });
});

describe("the library page", () => {
  it("creates an entry first, makes its folder and survives a reload of the store", async () => {
    mount("modpacks");
    await settle();
    expect(screen.getByText("No modpacks installed")).toBeTruthy();
    expect(screen.getByTestId("modpack-count").textContent).toBe("0 instances");
    fireEvent.click(screen.getByRole("button", { name: "Create Modpack" }));
    const dialog = screen.getByRole("dialog", { name: "Create modpack" });
    const submit = within(dialog).getByRole("button", { name: "Create modpack" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect((within(dialog).getByRole("button", { name: "Choose icon" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "  Sky Block  " } });
    fireEvent.click(submit);
    await settle();
    const id = lastCall("create_instance_structure").args.instanceId as string;
    expect(id).toMatch(/^custom-\d+-[a-z0-9]{6}$/);
    expect(toast("Modpack created")?.message).toBe("Sky Block is ready.");
    const stored = JSON.parse(localStorage.getItem(MODPACK_LIBRARY_KEY)!);
    expect(stored.map((e: { id: string }) => e.id)).toEqual([id, "kelvo-1-20-1"]);
    // With one entry plus the managed profile, the new entry took the second tone.
    expect(stored[0]).toMatchObject({ name: "Sky Block", version: "1.21.1", loader: "Fabric", tone: "forest" });
    await reply("create_instance_structure", false, "The instance folder could not be created.");
    expect(toast("Instance folder unavailable")?.message).toBe("The instance folder could not be created.");
  });

  it("shows entries other pages add at once, and removes an entry without touching its folder", async () => {
    mount("modpacks");
    await settle();
    act(() => {
      localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify([entry("pack-1", { name: "From the catalogue" })]));
      window.dispatchEvent(new Event("kelvo:modpack-library-changed"));
    });
    const card = screen.getByRole("article", { name: "From the catalogue" });
    fireEvent.contextMenu(card, { clientX: 40, clientY: 40 });
    const menu = screen.getByRole("menu", { name: "Actions for From the catalogue" });
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Remove from library" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Remove modpack?" })).getByRole("button", { name: "Remove" }));
    await settle();
    expect(toast("Modpack removed")?.message).toBe("From the catalogue was removed from this library.");
    expect(screen.getByText("No modpacks installed")).toBeTruthy();
    // Besides the version list, the page only asks which world is hosted (and
    // the window's manual download dialog which installs wait for files).
    const quiet = new Set(["list_minecraft_versions", "get_hosted_world_status", "list_curseforge_manual_downloads"]);
    expect(bridge.sent.filter((m) => !m.cmd.startsWith("plugin:") && !quiet.has(m.cmd))).toEqual([]);
  });

  it("offers the manifest's versions after the fixed ones", async () => {
    mount("modpacks");
    await settle();
    await reply("list_minecraft_versions", true, ["26.3", "1.21.1"]);
    fireEvent.click(screen.getByRole("button", { name: "Create Modpack" }));
    const select = screen.getByLabelText("Minecraft version") as HTMLSelectElement;
    const values = Array.from(select.options, (o) => o.value);
    expect(values).toHaveLength(86);
    expect(values.at(-1)).toBe("26.3");
    expect(select.value).toBe("1.21.1");
  });
});

describe("the instance manager", () => {
  const items = [
    { id: "m1", kind: "mods", name: "Sodium", fileName: "sodium.jar", version: "0.5", source: "Modrinth", size: "1 MB", enabled: true },
    { id: "w1", kind: "worlds", name: "Survival", fileName: "Survival", version: "", source: "Local", size: "4 MB", enabled: true },
  ];

  async function open(list = [entry("a"), entry("b")]) {
    localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify(list));
    mount("modpacks");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Open Pack a" }));
    await settle();
    await reply("list_instance_content", true, items);
  }

  it("marks enabled mods from the report", async () => {
    await open();
    expect(lastCall("check_instance_compatibility").args).toEqual({ instanceId: "a", gameVersion: "1.21.1", loader: "Fabric" });
    await reply("check_instance_compatibility", true, {
      mods: [{ fileName: "sodium.jar", modIds: ["sodium"], issues: [{ kind: "missing", summary: "Needs Fabric API", suggestion: "" }] }],
      checkedFiles: 1,
      notes: [],
    });
    expect(screen.getByRole("button", { name: "Compatibility warnings for Sodium" }).getAttribute("title")).toBe("Needs Fabric API");
  });

  it("opens a mod's warnings in the compatibility dialog and reloads the list after a repair", async () => {
    await open();
    await reply("check_instance_compatibility", true, {
      mods: [{ fileName: "sodium.jar", modIds: ["sodium"], issues: [{ kind: "dependency", summary: "Needs Fabric API", suggestion: "Install it." }] }],
      checkedFiles: 1,
      notes: [],
    });
    fireEvent.click(screen.getByRole("button", { name: "Compatibility warnings for Sodium" }));
    const dialog = screen.getByRole("dialog", { name: "Compatibility warning" });
    expect(within(dialog).getByText("sodium.jar")).toBeTruthy();
    expect(within(dialog).getByText("Install it.")).toBeTruthy();
    const lists = bridge.calls("list_instance_content").length;
    fireEvent.click(within(dialog).getByRole("button", { name: "Disable this mod" }));
    await settle();
    expect(lastCall("repair_minecraft_mod").args).toMatchObject({ instanceId: "a", fileName: "sodium.jar", issueIndex: 0, action: "disable" });
    await reply("repair_minecraft_mod", true, { backupId: "b", changedFiles: [], report: { mods: [], checkedFiles: 0, notes: [] } });
    expect(bridge.calls("list_instance_content").length).toBe(lists + 1);
    expect(within(dialog).getByText("Solution applied")).toBeTruthy();
  });

  it("never shows the report of an instance it left on the next one", async () => {
    await open();
    const firstCheck = lastCall("check_instance_compatibility");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByRole("button", { name: "Open Pack b" }));
    await settle();
    await reply("list_instance_content", true, items);
    act(() =>
      bridge.reply(firstCheck.id, true, {
        mods: [{ fileName: "sodium.jar", modIds: ["sodium"], issues: [{ kind: "missing", summary: "Needs Fabric API", suggestion: "" }] }],
        checkedFiles: 1,
        notes: [],
      }),
    );
    await settle();
    expect(screen.getByRole("heading", { name: "Pack b" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Compatibility warnings for Sodium" })).toBeNull();
    expect(lastCall("check_instance_compatibility").args.instanceId).toBe("b");
  });

  it("keeps the section when another instance is opened", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: /^Worlds/ }));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByRole("button", { name: "Open Pack b" }));
    await settle();
    expect(screen.getByRole("heading", { name: "Worlds" })).toBeTruthy();
  });

  it("sends no toggle for worlds, still clearing the selection, and one per changed mod", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: /^Worlds/ }));
    fireEvent.click(screen.getByLabelText("Select Survival"));
    const bar = screen.getByRole("toolbar", { name: "Selection" });
    expect(within(bar).getByText("1 selected")).toBeTruthy();
    fireEvent.click(within(bar).getByRole("button", { name: "Disable" }));
    await settle();
    expect(calls("set_instance_content_enabled")).toEqual([]);
    expect(within(screen.getByRole("toolbar", { name: "Selection" })).queryByText("1 selected")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /^Mods/ }));
    const row = screen.getByLabelText("Select Sodium").closest("li")!;
    fireEvent.click(within(row as HTMLElement).getByRole("button", { name: "Disable" }));
    await settle();
    expect(calls("set_instance_content_enabled").map((c) => c.args)).toEqual([
      { instanceId: "a", section: "mods", fileName: "sodium.jar", enabled: false },
    ]);
  });

  it("adds worlds through their folder, never a file dialog", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: /^Worlds/ }));
    fireEvent.click(screen.getByRole("button", { name: "Add world" }));
    await settle();
    expect(calls("plugin:dialog|open")).toEqual([]);
    expect(lastCall("open_instance_content_folder").args).toEqual({ instanceId: "a", section: "worlds" });
  });

  it("opens the instance's own folder from the empty screenshots section", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: /^Screenshots/ }));
    expect(screen.getByText("No screenshots installed")).toBeTruthy();
    fireEvent.click(within(screen.getByText("No screenshots installed").parentElement!).getByRole("button", { name: "Open folder" }));
    await settle();
    expect(lastCall("open_instance_folder").args).toEqual({ instanceId: "a" });
  });

  it("blocks a flagged instance until a clean scan, and launches it after", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Refresh instance" }));
    await settle();
    await reply("list_instance_content", true, items);
    const launch = screen.getByRole("button", { name: /Launch game/ }) as HTMLButtonElement;
    expect(launch.textContent).toContain("Checking mods...");
    await reply("scan_instance_mods", true, { status: "attention", scannedFiles: 1, durationMs: 5, message: "Threat in sodium.jar." });
    expect(JSON.parse(localStorage.getItem(SECURITY_BLOCKED_KEY)!)).toEqual(["a"]);
    expect(screen.getByRole("alert").textContent).toContain("Security attention required");
    expect(store!.notifications[0]).toMatchObject({ id: "mod-security-a", title: "Check Pack a before launching" });
    expect(launch.disabled).toBe(true);
    expect(launch.textContent).toContain("Blocked — review security");

    fireEvent.click(screen.getByRole("button", { name: "Refresh instance" }));
    await settle();
    await reply("list_instance_content", true, items);
    await reply("scan_instance_mods", true, { status: "clean", scannedFiles: 1, durationMs: 5, message: "Clean." });
    expect(JSON.parse(localStorage.getItem(SECURITY_BLOCKED_KEY)!)).toEqual([]);
    expect(store!.notifications.find((n) => n.id === "mod-security-a")).toBeUndefined();
    expect(toast("Mods checked")?.message).toBe("1 mod file scanned — no threats found.");
    fireEvent.click(launch);
    await settle();
    expect(lastCall("launch_instance").args.instanceId).toBe("a");
  });
});

describe("the home page", () => {
  it("asks for an account before anything is sent", async () => {
    signedIn = false;
    mount("home");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /LAUNCH 1\.21\.1/ }));
    await settle();
    expect(store!.modal).toBe("add-account");
    expect(calls("launch_instance")).toEqual([]);
  });

  it("launches the home profile and tells its exit by code", async () => {
    mount("home");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /LAUNCH 1\.21\.1/ }));
    await settle();
    expect(lastCall("launch_instance").args).toMatchObject({ instanceId: "main-pack", gameVersion: "1.21.1", loader: "Fabric" });
    expect(store!.downloads[0]).toMatchObject({ id: "launch-main-pack", title: "Preparing Minecraft 1.21.1" });
    expect((screen.getByRole("button", { name: /LAUNCHING/ }) as HTMLButtonElement).disabled).toBe(true);
    await reply("launch_instance", true, { pid: 1, versionId: "fabric-loader-0.16.5-1.21.1", loader: "Fabric", logPath: "/l" });
    expect(toast("Minecraft started")?.message).toBe("Minecraft fabric-loader-0.16.5-1.21.1 is running.");
    emit("launch-status", { instanceId: "main-pack", status: "running", detail: "", exitCode: null });
    emit("launch-status", { instanceId: "custom-1", status: "exited", detail: "other", exitCode: 1 });
    expect(store!.instances[0]!.status).toBe("launching");
    emit("launch-status", { instanceId: "main-pack", status: "exited", detail: "Minecraft exited with code 1", exitCode: 1 });
    expect(toast("Minecraft stopped")).toMatchObject({ message: "Minecraft exited with code 1", tone: "error" });
    expect(store!.notifications[0]).toMatchObject({ title: "Minecraft stopped unexpectedly", source: "system" });
    expect(store!.instances[0]!.status).toBe("ready");
  });

  it("opens the Java dialog for a Java failure only", async () => {
    mount("home");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /LAUNCH 1\.21\.1/ }));
    await settle();
    await reply("launch_instance", false, "The launcher data folder is unavailable.");
    expect(store!.modal).toBeNull();
    expect(toast("Minecraft could not start")?.message).toBe("The launcher data folder is unavailable.");
    fireEvent.click(screen.getByRole("button", { name: /LAUNCH 1\.21\.1/ }));
    await settle();
    await reply("launch_instance", false, "No Java runtime could be installed.");
    expect(store!.modal).toBe("missing-java");
    expect(store!.instances[0]!.status).toBe("missing-java");
  });

  it("follows its game on other pages without telling the exit there", async () => {
    const view = mount("home");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /LAUNCH 1\.21\.1/ }));
    await settle();
    await reply("launch_instance", true, { pid: 1, versionId: "1.21.1", loader: "Fabric", logPath: "/l" });
    // Another page: the home page is gone, the store's watcher stays.
    view.rerender(
      <AppStoreProvider slices={[accountSlice, homeProfileSlice]}>
        <Probe />
      </AppStoreProvider>,
    );
    await settle();
    expect(store!.instances[0]!.status).toBe("launching");
    emit("launch-status", { instanceId: "main-pack", status: "exited", detail: "Bye", exitCode: 0 });
    expect(store!.instances[0]!.status).toBe("ready");
    expect(toast("Minecraft closed")).toBeUndefined();
  });

  it("gives one refresh toast for two quick presses", async () => {
    mount("home");
    await settle();
    vi.useFakeTimers();
    try {
      const refresh = screen.getByRole("button", { name: "Check for updates" });
      fireEvent.click(refresh);
      fireEvent.click(refresh);
      act(() => {
        vi.advanceTimersByTime(700);
      });
      expect(store!.toasts.filter((t) => t.title === "Instance checked")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("names the second news copy nowhere", async () => {
    mount("home");
    await settle();
    const list = screen.getByRole("list", { name: "Featured launcher news" });
    expect(within(list).getAllByRole("listitem")).toHaveLength(6);
    expect(screen.getAllByRole("button", { name: /^Open / })).toHaveLength(6);
  });
});

// @vitest-environment jsdom
// The Thunderstore pages against the real store, the back end played by the
// mock bridge: what each click sends, what lands in storage, and how answers
// and "launch-status" events move the pages.
import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { type MockBridge, type SentInvoke } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { type AppStore } from "../../shell/AppStore";
import { THUNDERSTORE_GAMES } from "./gameTable";
import { activeModpackKey, modpacksKey, openPackKey, type ThunderstoreModpack } from "./modpacks";
import { ThunderstoreHomePage } from "./ThunderstoreHomePage";
import { ThunderstoreModpacksPage } from "./ThunderstoreModpacksPage";
import { ThunderstoreModsPage } from "./ThunderstoreModsPage";
import { eachPageTest, packFields, mountInStore, toastIn } from "../common/pageTestKit";

const LC = THUNDERSTORE_GAMES["lethal-company"];
const PEAK = THUNDERSTORE_GAMES.peak;

let bridge: MockBridge;
let store: AppStore | null = null;

const installed = { installed: true, appId: "1966720", installDir: "/games/lc", executablePath: "/games/lc/LC.exe", buildId: "1234" };
const item = (ns: string, name: string, extra: Partial<Record<string, unknown>> = {}) => ({
  namespace: ns,
  name,
  fullName: `${ns}-${name}`,
  version: "1.0.0",
  description: `${name} does things`,
  iconUrl: `https://gcdn.thunderstore.io/live/${ns}-${name}.png`,
  packageUrl: `https://thunderstore.io/c/lethal-company/p/${ns}/${name}/`,
  downloads: 1234,
  dependencies: ["BepInEx-BepInExPack-5.4.2100"],
  categories: ["Mods"],
  ...extra,
});
const pack = (id: string, packageIds: string[] = [], extra: Partial<ThunderstoreModpack> = {}): ThunderstoreModpack => ({
  ...packFields(id),
  packageIds,
  ...extra,
});

const mount = (Page: typeof ThunderstoreHomePage, game = LC) => mountInStore(<Page game={game} />, (s) => (store = s));

const emit = (event: string, payload: unknown) => emitEvent(bridge, event, payload);
const calls = (cmd: string): SentInvoke[] => bridge.calls(cmd);
const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);
const toast = (title: string) => toastIn(store, title);
const stored = (game = LC): ThunderstoreModpack[] => JSON.parse(localStorage.getItem(modpacksKey(game.slug)) ?? "[]");
const setPacks = (list: unknown[], game = LC) => localStorage.setItem(modpacksKey(game.slug), JSON.stringify(list));

eachPageTest(
  (b) => (bridge = b),
  () => (store = null),
);

describe("home page", () => {
  it("without modpacks launches vanilla, shows running until the game's own closed event", async () => {
    bridge.answer("detect_lethal_company_installation", installed);
    mount(ThunderstoreHomePage);
    await settle();
    const button = screen.getByTestId("ts-launch");
    expect(button.textContent).toBe("LAUNCH GAME0 PACKAGES SELECTED");
    expect(screen.queryByRole("button", { name: "MODPACK" })).toBeNull();
    fireEvent.click(button);
    await settle();
    expect(lastCall("launch_lethal_company").args).toEqual({ packageIds: [] });
    expect(button.textContent).toBe("RUNNING");
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await reply("launch_lethal_company", true, { modded: false, installedPackages: 0, versionId: "1234" });
    expect(toast("Lethal Company started")?.message).toBe("Steam build 1234 is running without mods.");
    // Another game's events and the running ones keep the mark.
    emit("launch-status", { instanceId: "peak", status: "exited" });
    emit("launch-status", { instanceId: "lethal-company", status: "running" });
    expect(button.textContent).toBe("RUNNING");
    emit("launch-status", { instanceId: "lethal-company", status: "exited", exitCode: 0 });
    expect(button.textContent).toContain("LAUNCH GAME");
  });

  it("launches the active modpack modded; a stored id naming nothing takes the first without storing", async () => {
    setPacks([pack("a", ["X-One", "Y-Two"]), pack("b")]);
    localStorage.setItem(activeModpackKey("lethal-company"), "gone");
    bridge.answer("detect_lethal_company_installation", installed);
    mount(ThunderstoreHomePage);
    await settle();
    expect(screen.getByTestId("ts-launch").textContent).toContain("2 PACKAGES SELECTED");
    fireEvent.click(screen.getByTestId("ts-launch"));
    await settle();
    expect(lastCall("launch_lethal_company").args).toEqual({ profileId: "a", packageIds: ["X-One", "Y-Two"] });
    await reply("launch_lethal_company", true, { modded: true, installedPackages: 5, versionId: "77" });
    expect(toast("Lethal Company started")?.message).toBe("Pack a started with 5 packages on Steam build 77.");
    expect(localStorage.getItem(activeModpackKey("lethal-company"))).toBe("gone");
  });

  it("a failed launch clears the running mark; not installed opens the store instead", async () => {
    bridge.answer("detect_lethal_company_installation", installed);
    mount(ThunderstoreHomePage);
    await settle();
    fireEvent.click(screen.getByTestId("ts-launch"));
    await settle();
    await reply("launch_lethal_company", false, "Steam is not running.");
    expect(toast("Launch failed")?.message).toBe("Steam is not running.");
    expect(screen.getByTestId("ts-launch").textContent).toContain("LAUNCH GAME");
    cleanup();

    bridge.answer("detect_peak_installation", { ...installed, installed: false, buildId: null });
    bridge.answer("open_peak_store", null);
    mount(ThunderstoreHomePage, PEAK);
    await settle();
    expect(screen.getByTestId("ts-launch").textContent).toBe("OPEN IN STEAM" + "GAME NOT DETECTED");
    fireEvent.click(screen.getByTestId("ts-launch"));
    await settle();
    expect(calls("open_peak_store")).toHaveLength(1);
    expect(calls("launch_peak")).toEqual([]);
    // PEAK's four cards, drawn twice; the copy cannot be focused.
    const opens = screen.getAllByRole("button", { name: /^Open / , hidden: true });
    expect(opens).toHaveLength(8);
    expect(opens.slice(4).every((b) => b.tabIndex === -1)).toBe(true);
    expect(screen.getAllByRole("button", { name: /^Open / })).toHaveLength(4);
  });
});

describe("catalogue page", () => {
  const catalog = [item("Alpha", "Lights", { categories: ["Cosmetics"], downloads: 3_400_000 }), item("Beta", "Radar", { iconUrl: "" })];

  it("searches name, namespace, description and categories; counts and short downloads", async () => {
    bridge.answer("detect_lethal_company_installation", installed).answer("list_lethal_company_catalog", catalog);
    mount(ThunderstoreModsPage);
    expect(screen.getByText("Loading Thunderstore catalog")).toBeTruthy();
    await settle();
    expect(screen.getByTestId("ts-count").textContent).toBe("2 projects");
    expect(screen.getByText("3.4M · 1 dependencies")).toBeTruthy();
    expect(screen.getByText("1.2K · 1 dependencies")).toBeTruthy();
    const search = screen.getByRole("searchbox", { name: "Search Thunderstore packages" });
    for (const [query, count] of [["cosmetics", "1"], [" BETA ", "1"], ["does things", "2"], ["nothing", "0"]] as const) {
      fireEvent.change(search, { target: { value: query } });
      expect(screen.getByTestId("ts-count").textContent).toBe(`${count} projects`);
    }
  });

  it("shows 300 entries a page at a time", async () => {
    const many = Array.from({ length: 300 }, (_, i) => item("Ns", `Mod${i}`));
    bridge.answer("detect_lethal_company_installation", installed).answer("list_lethal_company_catalog", many);
    mount(ThunderstoreModsPage);
    await settle();
    expect(screen.getByTestId("ts-count").textContent).toBe("300 projects");
    const rows = () => screen.getByRole("list", { name: "Thunderstore packages" }).querySelectorAll("li").length;
    expect(rows()).toBe(40);
    fireEvent.click(screen.getByRole("button", { name: "Show more (260 left)" }));
    expect(rows()).toBe(80);
  });

  it("without a modpack warns and points to the modpacks page; install buttons are disabled", async () => {
    bridge.answer("detect_lethal_company_installation", installed).answer("list_lethal_company_catalog", catalog);
    mount(ThunderstoreModsPage);
    await settle();
    expect(screen.getByText("Create your first Lethal Company modpack")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "INSTALL" }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Create modpack" }));
    expect(store!.page).toBe("modpacks");
  });

  it("installs into the active modpack only once the profile is prepared; a failure keeps the list", async () => {
    setPacks([pack("a", ["Old-Pack"]), pack("b")]);
    localStorage.setItem(activeModpackKey("lethal-company"), "nobody");
    bridge.answer("detect_lethal_company_installation", installed).answer("list_lethal_company_catalog", catalog);
    mount(ThunderstoreModsPage);
    await settle();
    // A stored id naming nothing switches to the first modpack and stores it.
    expect(localStorage.getItem(activeModpackKey("lethal-company"))).toBe("a");
    const row = () => screen.getByText("Lights").closest("li") as HTMLElement;
    fireEvent.click(within(row()).getByRole("button", { name: "INSTALL" }));
    await settle();
    expect(lastCall("prepare_lethal_company_modpack").args).toEqual({ profileId: "a", packageIds: ["Old-Pack", "Alpha-Lights"] });
    expect(within(row()).getByRole("button", { name: "INSTALLING" })).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /^INSTALL/ }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(stored()[0]?.packageIds).toEqual(["Old-Pack"]);
    await reply("prepare_lethal_company_modpack", false, "The download failed.");
    expect(toast("Installation failed")?.message).toBe("The download failed.");
    expect(stored()[0]?.packageIds).toEqual(["Old-Pack"]);

    fireEvent.click(within(row()).getByRole("button", { name: "INSTALL" }));
    await settle();
    await reply("prepare_lethal_company_modpack", true, { installedPackages: 3 });
    expect(stored()[0]?.packageIds).toEqual(["Old-Pack", "Alpha-Lights"]);
    expect(stored()[0]?.updatedAt).not.toBe("2026-01-01T00:00:00.000Z");
    expect(toast("Mod installed")?.message).toBe("Lights and its dependencies are ready in Pack a (3 packages).");
    // Installed now: the button opens the manager instead of installing again.
    fireEvent.click(within(row()).getByRole("button", { name: "INSTALLED" }));
    expect(calls("prepare_lethal_company_modpack")).toHaveLength(2);
    expect(localStorage.getItem(openPackKey("lethal-company"))).toBe("a");
    expect(store!.page).toBe("modpacks");
  });

  it("a failed load shows the error and Try again; package pages outside the community are not opened", async () => {
    bridge.answer("detect_lethal_company_installation", installed).reject("list_lethal_company_catalog", "Thunderstore answered 503.");
    bridge.answer("open_lethal_company_package", null);
    mount(ThunderstoreModsPage);
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Thunderstore unavailable");
    expect(screen.getByRole("alert").textContent).toContain("Thunderstore answered 503.");
    bridge.answer("list_lethal_company_catalog", [
      item("Good", "One"),
      item("Bad", "Two", { packageUrl: "https://thunderstore.io/c/peak/p/Bad/Two/" }),
      item("Worse", "Three", { packageUrl: "http://thunderstore.io/c/lethal-company/p/Worse/Three/" }),
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    for (const b of screen.getAllByRole("button", { name: "SOURCE" })) fireEvent.click(b);
    await settle();
    expect(calls("open_lethal_company_package").map((c) => c.args.url)).toEqual([
      "https://thunderstore.io/c/lethal-company/p/Good/One/",
    ]);
  });
});

describe("catalogue side bar", () => {
  it("an installed game whose catalogue failed keeps its build and says the catalogue could not be loaded, with a retry", async () => {
    bridge.answer("detect_lethal_company_installation", installed).reject("list_lethal_company_catalog", "Thunderstore answered 503.");
    mount(ThunderstoreModsPage);
    await settle();
    const side = within(screen.getByRole("complementary"));
    expect(side.getByText("Build 1234")).toBeTruthy();
    expect(side.queryByText("Not detected")).toBeNull();
    expect(side.queryByRole("button", { name: "Open Steam" })).toBeNull();
    expect(side.getByRole("button", { name: "Game home" })).toBeTruthy();
    expect(side.getByText("The Thunderstore catalog could not be loaded.")).toBeTruthy();
    bridge.answer("list_lethal_company_catalog", [item("Good", "One")]);
    fireEvent.click(side.getByRole("button", { name: "Reload catalog" }));
    await settle();
    expect(side.queryByText("The Thunderstore catalog could not be loaded.")).toBeNull();
    expect(screen.getByTestId("ts-count").textContent).toBe("1 projects");
  });

  it("a game that is not installed still says so and offers Steam", async () => {
    bridge.answer("detect_lethal_company_installation", { ...installed, installed: false, buildId: null }).answer("list_lethal_company_catalog", []);
    mount(ThunderstoreModsPage);
    await settle();
    const side = within(screen.getByRole("complementary"));
    expect(side.getByText("Not detected")).toBeTruthy();
    expect(side.getByRole("button", { name: "Open Steam" })).toBeTruthy();
  });
});

describe("modpacks page", () => {
  beforeEach(() => {
    bridge.answer("detect_lethal_company_installation", installed).answer("list_lethal_company_catalog", [item("Alpha", "Lights")]);
  });

  it("drops malformed stored entries, creates a modpack without sending anything and makes it active", async () => {
    setPacks([pack("a"), 7, { id: 3, name: "x", packageIds: [] }, { id: "n", name: "No ids" }]);
    mount(ThunderstoreModpacksPage);
    await settle();
    expect(screen.getByText("1 profiles")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    const dialog = screen.getByRole("dialog");
    const name = within(dialog).getByRole("textbox", { name: "Name" }) as HTMLInputElement;
    expect(name.value).toBe("Crew Modpack 2");
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: "   " } });
    expect((within(dialog).getByRole("button", { name: "Create modpack" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: "  Night shift " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Create modpack" }));
    await settle();
    const list = stored();
    expect(list.map((m) => m.name)).toEqual(["Pack a", "Night shift"]);
    expect(list[1]).toMatchObject({ iconDataUrl: null, packageIds: [] });
    expect(list[1]?.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(localStorage.getItem(activeModpackKey("lethal-company"))).toBe(list[1]?.id);
    expect(bridge.sent.filter((m) => !m.cmd.startsWith("plugin:") && !m.cmd.startsWith("detect_") && !m.cmd.startsWith("list_"))).toEqual([]);
  });

  it("a catalogue that fails leaves an installed game launchable from the grid and the manager", async () => {
    bridge.reject("list_lethal_company_catalog", "Thunderstore answered 503.");
    setPacks([pack("a", ["Alpha-Lights"])]);
    mount(ThunderstoreModpacksPage);
    await settle();
    expect((screen.getByRole("button", { name: "Launch Pack a" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Open Pack a" }));
    await settle();
    expect(screen.getByTestId("ts-manager-launch").textContent).toBe("Launch gameModpack ready");
    expect((screen.getByTestId("ts-manager-launch") as HTMLButtonElement).disabled).toBe(false);
  });

  it("the create dialog has one close button, and closing creates nothing", async () => {
    setPacks([pack("a")]);
    mount(ThunderstoreModpacksPage);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    const dialog = screen.getByRole("dialog", { name: "Create modpack" });
    const closers = within(dialog).getAllByRole("button", { name: /close/i });
    expect(closers.map((b) => b.getAttribute("aria-label"))).toEqual(["Close dialog"]);
    fireEvent.click(closers[0]!);
    await settle();
    expect(stored().map((m) => m.id)).toEqual(["a"]);
  });

  it("opens the manager on the catalogue's request, removes a package after the rebuild, launches", async () => {
    setPacks([pack("a", ["Alpha-Lights", "Team-Gone"]), pack("b")]);
    localStorage.setItem(openPackKey("lethal-company"), "a");
    bridge.answer("launch_lethal_company", { modded: true, installedPackages: 4, versionId: "9" });
    mount(ThunderstoreModpacksPage);
    await settle();
    expect(localStorage.getItem(openPackKey("lethal-company"))).toBeNull();
    expect(screen.getByText("Alpha-Lights-1.0.0")).toBeTruthy();
    // Without a catalogue entry: the id without its namespace, the id itself.
    expect(screen.getByText("Gone")).toBeTruthy();
    expect(screen.getByText("Team-Gone")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove Gone" }));
    await settle();
    expect(lastCall("prepare_lethal_company_modpack").args).toEqual({ profileId: "a", packageIds: ["Alpha-Lights"] });
    expect((screen.getByRole("button", { name: "Remove Lights" }) as HTMLButtonElement).disabled).toBe(true);
    await reply("prepare_lethal_company_modpack", false, "Disk full.");
    expect(toast("Removal failed")?.message).toBe("Disk full.");
    expect(stored()[0]?.packageIds).toEqual(["Alpha-Lights", "Team-Gone"]);
    fireEvent.click(screen.getByRole("button", { name: "Remove Gone" }));
    await settle();
    await reply("prepare_lethal_company_modpack", true, { installedPackages: 2 });
    expect(stored()[0]?.packageIds).toEqual(["Alpha-Lights"]);
    expect(toast("Mod removed")).toBeTruthy();

    fireEvent.click(screen.getByTestId("ts-manager-launch"));
    await settle();
    expect(lastCall("launch_lethal_company").args).toEqual({ profileId: "a", packageIds: ["Alpha-Lights"] });
    expect(toast("Lethal Company launched")?.message).toBe("Pack a started with 4 packages.");
  });

  it("duplicates, renames and deletes; deleting the last clears the active key and removes its profile", async () => {
    setPacks([pack("a", ["Alpha-Lights"])]);
    localStorage.setItem(activeModpackKey("lethal-company"), "a");
    bridge.answer("remove_lethal_company_modpack", null);
    mount(ThunderstoreModpacksPage);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Open Pack a" }));
    fireEvent.click(screen.getByRole("button", { name: "Duplicate" }));
    expect(stored().map((m) => m.name)).toEqual(["Pack a", "Pack a Copy"]);
    const copy = stored()[1]!;
    expect(copy.packageIds).toEqual(["Alpha-Lights"]);
    expect(copy.id).not.toBe("a");
    fireEvent.change(screen.getByRole("textbox", { name: "Modpack name" }), { target: { value: "Renamed" } });
    expect(stored()[1]?.name).toBe("Renamed");
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await settle();
    expect(stored().map((m) => m.id)).toEqual(["a"]);
    expect(lastCall("remove_lethal_company_modpack").args).toEqual({ profileId: copy.id });
    expect(localStorage.getItem(activeModpackKey("lethal-company"))).toBe("a");
    fireEvent.click(screen.getByRole("button", { name: "Open Pack a" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await settle();
    expect(stored()).toEqual([]);
    expect(localStorage.getItem(activeModpackKey("lethal-company"))).toBeNull();
    expect(screen.getByText("No modpacks created")).toBeTruthy();
  });

  it("searches and sorts the grid", async () => {
    setPacks([
      pack("a", [], { name: "Zulu", updatedAt: "2026-03-01T00:00:00.000Z" }),
      pack("b", [], { name: "alpha", updatedAt: "2026-01-01T00:00:00.000Z" }),
    ]);
    mount(ThunderstoreModpacksPage);
    await settle();
    const names = () => screen.getAllByRole("button", { name: /^Open / }).map((b) => b.textContent);
    expect(names()).toEqual(["Open Zulu", "Open alpha"]);
    fireEvent.click(screen.getByRole("button", { name: "Recent" }));
    expect(names()).toEqual(["Open alpha", "Open Zulu"]);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search modpacks" }), { target: { value: "nothing" } });
    expect(screen.getByText("No matching modpacks")).toBeTruthy();
    expect(screen.getByText("Clear the search to show your crew profiles.")).toBeTruthy();
  });
});

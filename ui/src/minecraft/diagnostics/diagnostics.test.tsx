// @vitest-environment jsdom
// The compatibility and crash-help dialogs against the mock bridge: what a
// repair and its undo send and show, the lock while the game runs, the
// solution picker's prefill and its shortcut to an installed project, and
// the crash report's lines.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, type MockBridge, removeBridge, type SentInvoke } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import type { CompatibilityIssue, CrashHelp, InstanceContentItem } from "../backend";
import { CRASH_HELP_EVENT } from "../launch/launchFlow";
import { CompatibilityDialog } from "./CompatibilityDialog";
import { CrashHelpDialog } from "./CrashHelpDialog";
import {
  appliedHeadline,
  confidenceLine,
  installLabel,
  issueBadge,
  keepReleases,
  prefillQuery,
  repairErrorText,
  requiredLine,
} from "./diagnostics";

let bridge: MockBridge;
let store: AppStore | null = null;

function Probe() {
  store = useAppStore();
  return null;
}

const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);

beforeEach(() => {
  localStorage.clear();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

const dependency: CompatibilityIssue = {
  kind: "dependency",
  summary: "app needs beta >=1.0.0, which was not found in enabled mods.",
  suggestion: "Enable or install beta for 1.20.1 / fabric.",
  targetModId: "beta",
  requiredVersions: [">=1.0.0"],
};
const conflict: CompatibilityIssue = { kind: "conflict", summary: "app declares a conflict with gamma *.", suggestion: "" };
const item: InstanceContentItem = {
  id: "mods:app.jar",
  kind: "mods",
  name: "App",
  fileName: "app.jar",
  version: "1.0.0",
  source: "Modrinth",
  size: "1 KB",
  enabled: true,
  projectId: "APP",
};
const instance = { id: "pack", version: "1.20.1", loader: "Fabric" };

describe("the dialogs' words", () => {
  it("labels issues by kind", () => {
    const table: [string, string | null, string][] = [
      ["dependency", "Install dependency", "CHECK REQUIRED"],
      ["dependency-version", "Find compatible version", "CHECK REQUIRED"],
      ["minecraft", "Find compatible version", "CHECK REQUIRED"],
      ["loader", "Find compatible version", "CHECK REQUIRED"],
      ["conflict", null, "CHECK REQUIRED"],
      ["duplicate", null, "CHECK REQUIRED"],
      ["unverified", null, "NOT VERIFIED"],
    ];
    for (const [kind, label, badge] of table) {
      expect(installLabel(kind)).toBe(label);
      expect(issueBadge(kind)).toBe(badge);
    }
  });

  it("prefills and describes the search", () => {
    expect(prefillQuery(dependency, ["app"], "App", "app.jar")).toBe("beta");
    expect(prefillQuery({ ...dependency, targetModId: null }, ["app"], "App", "app.jar")).toBe("app");
    expect(prefillQuery({ ...dependency, targetModId: null }, [], "", "Some-Mod.JAR")).toBe("Some-Mod");
    expect(requiredLine(dependency, ["app"])).toBe("Required mod ID: beta · >=1.0.0");
    expect(requiredLine({ ...dependency, targetModId: null, requiredVersions: [] }, [])).toBe(
      "Required mod ID: manual identification",
    );
  });

  it("keeps only downloadable releases of the version and loader", () => {
    const r = (id: string, extra: object) => ({
      id,
      displayName: id,
      versionNumber: "1",
      gameVersions: ["1.20.1"],
      loaders: ["fabric"],
      dependencyCount: 0,
      fileName: `${id}.jar`,
      downloadUrl: `https://cdn.modrinth.com/${id}.jar`,
      fileSize: 1,
      ...extra,
    });
    const kept = keepReleases(
      [r("ok", {}), r("no-url", { downloadUrl: null }), r("old", { gameVersions: ["1.19.4"] }), r("forge", { loaders: ["forge"] })],
      "1.20.1",
      "Fabric",
    );
    expect(kept.map((x) => x.id)).toEqual(["ok"]);
  });

  it("says what is left and what failed", () => {
    expect(appliedHeadline({ mods: [{ fileName: "a.jar", modIds: [], issues: [] }], checkedFiles: 1, notes: [] })).toBe(
      "Solution applied",
    );
    expect(appliedHeadline({ mods: [{ fileName: "a.jar", modIds: [], issues: [conflict] }], checkedFiles: 1, notes: [] })).toBe(
      "Solution applied · review remaining warnings",
    );
    expect(repairErrorText("A sentence.")).toBe("A sentence.");
    expect(repairErrorText({ code: "x", message: "Coded." })).toBe("Coded.");
    expect(repairErrorText(42)).toBe("The repair could not be completed.");
  });
});

describe("CompatibilityDialog", () => {
  function mount(props: { issues?: CompatibilityIssue[]; locked?: boolean; changed?: () => void } = {}) {
    const view = (locked: boolean) => (
      <AppStoreProvider>
        <Probe />
        <CompatibilityDialog
          instance={instance}
          item={item}
          modIds={["app"]}
          issues={props.issues ?? [dependency, conflict]}
          locked={locked}
          onClose={() => undefined}
          onChanged={props.changed ?? (() => undefined)}
        />
      </AppStoreProvider>
    );
    const r = render(view(props.locked ?? false));
    return { rerender: (locked: boolean) => r.rerender(view(locked)) };
  }
  const dialog = () => screen.getByRole("dialog", { name: "Compatibility warning" });

  it("disables a mod with a backup and undoes it", async () => {
    let changed = 0;
    mount({ changed: () => changed++ });
    const cards = within(dialog()).getAllByRole("listitem");
    expect(within(cards[1]!).queryByRole("button", { name: /Install|Find/ })).toBeNull();
    fireEvent.click(within(cards[1]!).getByRole("button", { name: "Disable this mod" }));
    await settle();
    const sent = lastCall("repair_minecraft_mod").args;
    expect(sent).toMatchObject({
      instanceId: "pack",
      gameVersion: "1.20.1",
      loader: "Fabric",
      fileName: "app.jar",
      issueIndex: 1,
      issueSummary: conflict.summary,
      action: "disable",
    });
    expect(String(sent.downloadId)).toMatch(/^mod-repair-[0-9a-f-]{36}$/);
    expect(store!.downloads[0]).toMatchObject({ title: "Fix App", detail: "Backing up affected mod", status: "downloading" });
    expect(screen.getByText("Verifying and applying solution…")).toBeTruthy();

    await reply("repair_minecraft_mod", true, {
      backupId: "b-1",
      changedFiles: ["app.jar", "app.jar.disabled"],
      report: { mods: [], checkedFiles: 0, notes: [] },
    });
    expect(screen.getByText("Solution applied")).toBeTruthy();
    expect(changed).toBe(1);
    expect(store!.downloads[0]).toMatchObject({ status: "complete", progress: 100, detail: "Solution applied · backup available" });

    fireEvent.click(screen.getByRole("button", { name: "Undo repair" }));
    await settle();
    expect(lastCall("undo_minecraft_mod_repair").args).toEqual({
      instanceId: "pack",
      backupId: "b-1",
      gameVersion: "1.20.1",
      loader: "Fabric",
    });
    await reply("undo_minecraft_mod_repair", true, { mods: [], checkedFiles: 0, notes: [] });
    expect(screen.getByText("Original files restored")).toBeTruthy();
    expect(screen.getByText("Your repair has been undone.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Undo repair" }) as HTMLButtonElement).disabled).toBe(true);
    expect(changed).toBe(2);
  });

  it("shows a failed repair in the dialog and on its download entry", async () => {
    mount();
    fireEvent.click(within(dialog()).getAllByRole("button", { name: "Disable this mod" })[0]!);
    await settle();
    await reply("repair_minecraft_mod", false, "This warning has changed. Refresh the modpack first.");
    expect(screen.getByRole("alert").textContent).toBe("This warning has changed. Refresh the modpack first.");
    expect(store!.downloads[0]).toMatchObject({ status: "failed", detail: "This warning has changed. Refresh the modpack first." });
  });

  it("is locked while the game runs and usable again after it exits", async () => {
    const { rerender } = mount({ locked: true });
    expect(screen.getByText("Close Minecraft and stop its host server before applying a solution.")).toBeTruthy();
    for (const b of within(dialog()).getAllByRole("button", { name: /Disable this mod|Install dependency/ })) {
      expect((b as HTMLButtonElement).disabled).toBe(true);
    }
    rerender(false);
    expect(screen.queryByText("Close Minecraft and stop its host server before applying a solution.")).toBeNull();
    expect((within(dialog()).getByRole("button", { name: "Install dependency" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("installs a release found in the catalogue", async () => {
    mount();
    fireEvent.click(within(dialog()).getByRole("button", { name: "Install dependency" }));
    const box = screen.getByRole("searchbox", { name: "Search solution mod" }) as HTMLInputElement;
    expect(box.value).toBe("beta");
    expect(screen.getByText("Find a solution · 1.20.1 / Fabric")).toBeTruthy();
    expect(screen.getByText("Required mod ID: beta · >=1.0.0")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await settle();
    expect(lastCall("search_content").args).toEqual({
      provider: "modrinth",
      contentType: "mods",
      query: "beta",
      gameVersion: "1.20.1",
      loader: "fabric",
      sort: "relevance",
      offset: 0,
      limit: 12,
    });
    await reply("search_content", true, {
      projects: [{ id: "BETA", name: "Beta", author: "someone", description: "", categories: [], downloads: 1, provider: "Modrinth", versions: [], iconUrl: null, projectUrl: "" }],
      total: 1,
    });
    fireEvent.click(screen.getByRole("button", { name: /Beta/ }));
    await settle();
    expect(lastCall("get_content_releases").args).toMatchObject({ projectId: "BETA", limit: 30, contentType: "mods" });
    await reply("get_content_releases", true, {
      releases: [
        { id: "b1", displayName: "Beta 1.0", versionNumber: "1.0.0", gameVersions: ["1.20.1"], loaders: ["fabric"], dependencyCount: 0, fileName: "b1.jar", downloadUrl: "https://cdn.modrinth.com/b1.jar", fileSize: 1 },
      ],
      total: 1,
    });
    fireEvent.click(screen.getByRole("button", { name: "Beta 1.0" }));
    await settle();
    await reply("resolve_content_install", true, {
      files: [
        { projectId: "G", releaseId: "g1", name: "Gamma", versionNumber: "2.0", fileName: "g1.jar", downloadUrl: "https://cdn.modrinth.com/g1.jar", iconUrl: null, isDependency: true, sha1: null, sha512: null },
        { projectId: "BETA", releaseId: "b1", name: "Beta", versionNumber: "1.0.0", fileName: "b1.jar", downloadUrl: "https://cdn.modrinth.com/b1.jar", iconUrl: null, isDependency: false, sha1: null, sha512: null },
      ],
      dependencyCount: 1,
    });
    expect(screen.getByText("Gamma 2.0 · required dependency")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Install & solve" }));
    await settle();
    expect(lastCall("repair_minecraft_mod").args).toMatchObject({
      action: "install",
      provider: "modrinth",
      projectId: "BETA",
      releaseId: "b1",
      issueIndex: 0,
    });
    expect(store!.downloads[0]).toMatchObject({ detail: "Verifying solution before applying" });
    await reply("repair_minecraft_mod", true, {
      backupId: "b-2",
      changedFiles: ["b1.jar", "g1.jar"],
      report: { mods: [{ fileName: "app.jar", modIds: ["app"], issues: [conflict] }], checkedFiles: 1, notes: [] },
    });
    expect(screen.getByText("Solution applied · review remaining warnings")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Solution picker" })).toBeNull();
  });

  it("offers the installed project for its own version warning until the query changes", async () => {
    const minecraft: CompatibilityIssue = { kind: "minecraft", summary: "app requires Minecraft 1.19.x.", suggestion: "", targetModId: "app", requiredVersions: ["*"] };
    mount({ issues: [minecraft] });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Find compatible version" }));
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await settle();
    expect(bridge.calls("search_content")).toHaveLength(0);
    expect(screen.getByText("by Installed project · Modrinth")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "Search solution mod" }), { target: { value: "app fork" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await settle();
    expect(lastCall("search_content").args.query).toBe("app fork");
    // Another provider clears the results.
    await reply("search_content", true, { projects: [], total: 0 });
    expect(screen.getByText("No matching projects found. Try the library's project name or another provider.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "CurseForge" }));
    expect(screen.queryByText("No matching projects found. Try the library's project name or another provider.")).toBeNull();
  });
});

describe("CrashHelpDialog", () => {
  const report: CrashHelp = {
    title: "A mod failed while starting",
    explanation: "Minecraft stopped while loading mods.",
    confidence: "detected",
    steps: ["Update the mod.", "Try again."],
    mods: ["broken.jar"],
    evidence: ["java.lang.RuntimeException: boom"],
    exitCode: 1,
    logFiles: ["latest.log", "crash-2024.txt"],
  };
  function open(r: CrashHelp) {
    act(() => {
      window.dispatchEvent(new CustomEvent(CRASH_HELP_EVENT, { detail: { instanceId: "pack", report: r } }));
    });
  }

  it("shows the report's lines and its technical details", async () => {
    render(
      <AppStoreProvider>
        <Probe />
        <CrashHelpDialog />
      </AppStoreProvider>,
    );
    open(report);
    const d = screen.getByRole("dialog", { name: "Minecraft Crash Help" });
    expect(within(d).getByText("LOG INDICATION · EXIT 1")).toBeTruthy();
    expect(within(d).getByText("FILES TO REVIEW · NOT AUTOMATICALLY CONFIRMED AS THE CAUSE")).toBeTruthy();
    expect(within(d).getByText("broken.jar")).toBeTruthy();
    expect(within(d).getByText("latest.log · crash-2024.txt")).toBeTruthy();
    expect(within(d).getByText("Analysed locally. Nothing was uploaded and no mod was changed.")).toBeTruthy();
    fireEvent.click(within(d).getByRole("button", { name: "Settings" }));
    expect(store!.page).toBe("settings");
    expect(store!.activeGame).toBe("minecraft");
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Minecraft Crash Help" })).toBeNull());

    open({ ...report, exitCode: null, evidence: [], confidence: "other", mods: [] });
    const again = screen.getByRole("dialog", { name: "Minecraft Crash Help" });
    expect(within(again).getByText("CAUSE UNKNOWN")).toBeTruthy();
    expect(within(again).getByText("No clear error signature was found in this launch's logs.")).toBeTruthy();
    expect(within(again).queryByText("FILES TO REVIEW · NOT AUTOMATICALLY CONFIRMED AS THE CAUSE")).toBeNull();
  });

  it("closes when that instance starts again", async () => {
    render(
      <AppStoreProvider>
        <CrashHelpDialog />
      </AppStoreProvider>,
    );
    await settle();
    open(report);
    emitEvent(bridge, "launch-status", { instanceId: "other", status: "running", detail: "", exitCode: null, crashHelp: null });
    expect(screen.getByRole("dialog", { name: "Minecraft Crash Help" })).toBeTruthy();
    emitEvent(bridge, "launch-status", { instanceId: "pack", status: "running", detail: "", exitCode: null, crashHelp: null });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Minecraft Crash Help" })).toBeNull());
  });

  it("names the confidence", () => {
    expect(confidenceLine({ ...report, confidence: "likely", exitCode: -1 })).toBe("POSSIBLE CAUSE · EXIT -1");
  });
});

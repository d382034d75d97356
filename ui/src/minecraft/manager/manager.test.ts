import { afterEach, describe, expect, it } from "vitest";

import type { InstanceContentItem } from "../backend";
import { readCompatibilityReport, readContentList, readScanResult } from "../backend";
import { checkLaunch } from "../launch/launchFlow";
import { type LibraryInstance, MANAGED_PROFILE } from "../library/library";
import {
  addFileFilter,
  discoveryTarget,
  emptyState,
  fileDetails,
  issuesByFile,
  launchButtonState,
  resetScannerForTests,
  rowIssues,
  scanHeadline,
  scanningDetail,
  scanOutcome,
  searchPlaceholder,
  sectionCounts,
  sectionRows,
  toggleSelectAll,
  toggleSelected,
  toggleTargets,
} from "./manager";

function item(kind: string, fileName: string, patch: Partial<InstanceContentItem> = {}): InstanceContentItem {
  return { id: `${kind}/${fileName}`, kind, name: fileName.replace(/\..*$/, ""), fileName, version: "1.0", source: "Local", size: "1 KB", enabled: true, ...patch };
}

const instance: LibraryInstance = {
  id: "custom-1",
  name: "Sky",
  version: "1.21.1",
  loader: "Fabric",
  lastPlayed: "Never played",
  status: "ready",
  favorite: false,
  icon: "archive",
  tone: "violet",
};

const items = [
  item("mods", "sodium.jar", { version: "0.5.8" }),
  item("mods", "lithium.jar.disabled", { name: "Lithium", enabled: false }),
  item("resourcepacks", "faithful.zip"),
  item("worlds", "Survival"),
  item("screenshots", "2024-01-01.png"),
];

describe("showing a section", () => {
  it("searches name, file name and version within the section only", () => {
    expect(sectionRows(items, "mods", "").map((i) => i.fileName)).toEqual(["sodium.jar", "lithium.jar.disabled"]);
    expect(sectionRows(items, "mods", "  0.5 ").map((i) => i.fileName)).toEqual(["sodium.jar"]);
    expect(sectionRows(items, "mods", "DISABLED").map((i) => i.fileName)).toEqual(["lithium.jar.disabled"]);
    expect(sectionRows(items, "mods", "faithful")).toEqual([]);
    expect(sectionCounts(items)).toEqual({ mods: 2, resourcepacks: 1, shaders: 0, datapacks: 0, worlds: 1, screenshots: 1 });
    expect(searchPlaceholder("resourcepacks")).toBe("Search resource packs...");
  });

  it("offers the catalogue for browsable sections and the folder for the others", () => {
    expect(emptyState("mods", "")).toEqual({
      title: "No mods installed",
      text: "Browse community projects and add them to this instance.",
      browseLabel: "Browse content",
      addLabel: "Add local file",
    });
    expect(emptyState("worlds", " x ")).toEqual({
      title: "No matching content",
      text: "This local folder does not contain anything yet.",
      browseLabel: "Open folder",
      addLabel: "Add world",
    });
    expect(emptyState("screenshots", "").browseLabel).toBe("Open folder");
    expect(addFileFilter("mods")).toEqual({ name: "Minecraft mods", extensions: ["jar"] });
    expect(addFileFilter("screenshots")).toEqual({ name: "Images", extensions: ["png", "jpg", "jpeg", "webp"] });
    expect(addFileFilter("shaders")).toEqual({ name: "Minecraft content", extensions: ["zip"] });
  });

  it("writes the catalogue target only for browsable sections", () => {
    expect(discoveryTarget(instance, "worlds")).toBeNull();
    expect(discoveryTarget({ ...MANAGED_PROFILE }, "shaders")).toEqual({
      tab: "Shaders",
      target: {
        instanceId: "kelvo-1-20-1",
        instanceName: "Kelvo 1.20.1",
        gameVersion: "1.20.1",
        loader: "Fabric",
        contentType: "Shaders",
        systemProfile: "kelvo-1.20.1",
      },
    });
    expect(fileDetails(items[0] as InstanceContentItem)).toEqual({ title: "sodium.jar", message: "Local · 1 KB · version 0.5.8", tone: "info" });
  });
});

describe("selection and toggling", () => {
  const rows = sectionRows(items, "mods", "");

  it("selects exactly the shown rows, or clears everything when all are selected", () => {
    const some = new Set(["worlds/Survival"]);
    const all = toggleSelectAll(rows, some);
    expect([...all]).toEqual(["mods/sodium.jar", "mods/lithium.jar.disabled"]);
    expect(toggleSelectAll(rows, new Set([...all, "worlds/Survival"])).size).toBe(0);
    expect(toggleSelectAll([], new Set()).size).toBe(0);
    expect([...toggleSelected(toggleSelected(new Set(), "a"), "b")]).toEqual(["a", "b"]);
    expect([...toggleSelected(new Set(["a"]), "a")]).toEqual([]);
  });

  it("sends toggles only for items that are neither worlds nor screenshots, and not already in that state", () => {
    expect(toggleTargets(items, false).map((i) => i.fileName)).toEqual(["sodium.jar", "faithful.zip"]);
    expect(toggleTargets(items, true).map((i) => i.fileName)).toEqual(["lithium.jar.disabled"]);
  });
});

describe("compatibility marks", () => {
  it("show on enabled mods with issues only", () => {
    const report = readCompatibilityReport({
      mods: [
        { fileName: "sodium.jar", modIds: ["sodium"], issues: [{ kind: "missing", summary: "Needs Fabric API", suggestion: "Install it", targetModId: "fabric-api", requiredVersions: ["*"] }] },
        { fileName: "lithium.jar.disabled", modIds: [], issues: [{ kind: "x", summary: "y", suggestion: "z" }] },
        { fileName: "ok.jar", modIds: [], issues: [] },
        { modIds: [] },
      ],
      checkedFiles: 3,
      notes: ["n", 4],
    });
    expect(report.checkedFiles).toBe(3);
    expect(report.notes).toEqual(["n"]);
    const map = issuesByFile(report);
    expect([...map.keys()]).toEqual(["sodium.jar", "lithium.jar.disabled"]);
    expect(rowIssues(items[0] as InstanceContentItem, map)?.[0]?.summary).toBe("Needs Fabric API");
    expect(rowIssues(items[1] as InstanceContentItem, map)).toBeNull();
    expect(issuesByFile(null).size).toBe(0);
  });

  it("reads content answers defensively", () => {
    expect(readContentList("x")).toEqual([]);
    expect(
      readContentList([
        { id: "a", fileName: "a.jar", kind: "mods", name: "A", version: "1", source: "Modrinth", size: "2 KB", enabled: false, iconUrl: null, projectId: "AANobbMI" },
        { id: "b" },
      ]),
    ).toEqual([{ id: "a", fileName: "a.jar", kind: "mods", name: "A", version: "1", source: "Modrinth", size: "2 KB", enabled: false, projectId: "AANobbMI" }]);
  });
});

describe("the virus scan", () => {
  it("unblocks on a clean answer and counts files in words", () => {
    const clean = scanOutcome(instance, { status: "clean", scannedFiles: 1, durationMs: 9, message: "ok" }, ["custom-1", "other"]);
    expect(clean).toMatchObject({ phase: "clean", blocked: ["other"], dismiss: "mod-security-custom-1", notification: null });
    expect(clean.toast.message).toBe("1 mod file scanned — no threats found.");
    expect(scanOutcome(instance, { status: "clean", scannedFiles: 3, durationMs: 9, message: "" }, []).toast.message).toBe(
      "3 mod files scanned — no threats found.",
    );
    const none = scanOutcome(instance, { status: "no-files", scannedFiles: 0, durationMs: 0, message: "" }, ["custom-1"]);
    expect(none).toMatchObject({ phase: "no-files", blocked: [], dismiss: "mod-security-custom-1" });
    expect(none.toast).toEqual({ title: "Content refreshed", message: "No installed mod files need a security scan.", tone: "info" });
  });

  it("blocks once on attention and keeps one notification id", () => {
    const result = { status: "attention", scannedFiles: 2, durationMs: 9, message: "Threat found in evil.jar." };
    const first = scanOutcome(instance, result, []);
    const second = scanOutcome(instance, result, first.blocked);
    expect(second.blocked).toEqual(["custom-1"]);
    expect(second.notification).toEqual({
      id: "mod-security-custom-1",
      title: "Check Sky before launching",
      message: "Threat found in evil.jar.",
      tone: "error",
      source: "system",
      action: { label: "Review instance", page: "modpacks" },
    });
    expect(second.toast).toEqual({ title: "Security attention required", message: "Threat found in evil.jar.", tone: "error" });
  });

  it("leaves the block list alone when the scanner is unavailable or fails", () => {
    const u = scanOutcome(instance, { status: "unavailable", scannedFiles: 0, durationMs: 0, message: "No scanner." }, ["custom-1"]);
    expect(u).toMatchObject({ phase: "unavailable", blocked: ["custom-1"], toast: { title: "Defender scan unavailable", tone: "warning" } });
    const e = scanOutcome(instance, { status: "error", scannedFiles: 0, durationMs: 0, message: "Scanner broke." }, []);
    expect(e).toMatchObject({ phase: "failed", blocked: [], toast: { title: "Security scan failed", message: "Scanner broke." } });
    expect(scanHeadline("attention")).toEqual({ headline: "Security attention required", alert: true });
    expect(scanHeadline("failed")?.headline).toBe("Security scan failed");
    expect(scanHeadline("idle")).toBeNull();
  });

  it("words the launch button by scan, block and status", () => {
    expect(launchButtonState("ready", true, true)).toEqual({ line: "Checking mods...", disabled: true });
    expect(launchButtonState("ready", false, true)).toEqual({ line: "Blocked — review security", disabled: true });
    expect(launchButtonState("ready", false, false)).toEqual({ line: "Instance ready", disabled: false });
    expect(launchButtonState("running", false, false)).toEqual({ line: "Running", disabled: true });
    expect(launchButtonState("broken", false, false)).toEqual({ line: "Installation broken", disabled: false });
  });
});

describe("the scanner's name in the scan texts", () => {
  afterEach(() => resetScannerForTests());
  const instance = { id: "custom-1", name: "Sky" } as LibraryInstance;
  const gate = (scanning: boolean, blocked: boolean) => {
    const g = checkLaunch(instance, { scanning, blocked, loggedIn: true } as Parameters<typeof checkLaunch>[1]);
    return g.kind === "stop" ? g.toast?.message : null;
  };

  it("takes the name from the back end's answer and says every text of that scanner", () => {
    const answer = readScanResult({ status: "unavailable", scannedFiles: 1, durationMs: 0, message: "ClamAV could not be found on this PC.", scannerName: "ClamAV" });
    expect(answer.scannerName).toBe("ClamAV");
    expect(scanOutcome(instance, answer, []).toast.title).toBe("ClamAV scan unavailable");
    expect(scanHeadline("unavailable")?.headline).toBe("ClamAV unavailable");
    expect(scanningDetail()).toBe("Refreshing content and running ClamAV.");
    expect(gate(true, false)).toBe("Wait for ClamAV to finish checking the installed mods.");
    expect(gate(false, true)).toBe("Review this instance's mods with ClamAV before launching it.");
  });

  it("keeps the Windows texts for Microsoft Defender and for answers that name no scanner", () => {
    for (const scannerName of ["Microsoft Defender", undefined, "  "]) {
      resetScannerForTests();
      const answer = readScanResult({ status: "unavailable", scannedFiles: 0, durationMs: 0, message: "x", scannerName });
      expect(scanOutcome(instance, answer, []).toast.title).toBe("Defender scan unavailable");
      expect(scanHeadline("unavailable")?.headline).toBe("Microsoft Defender unavailable");
      expect(scanningDetail()).toBe("Refreshing content and running Microsoft Defender.");
      expect(gate(true, false)).toBe("Wait for Microsoft Defender to finish checking the installed mods.");
      expect(gate(false, true)).toBe("Review this instance in Windows Security before launching it.");
    }
  });
});

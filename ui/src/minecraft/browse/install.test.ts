// The install flow against hand-written services that record what they saw:
// which files go to the instance and in what order, the texts of the
// toasts, the refusals that send nothing, the already-installed dependency
// and the one-at-a-time queue of an instance.
import { describe, expect, it } from "vitest";

import type { ContentInstallFile, ContentProject, ContentRelease } from "../../foundation/commands/content";
import type { DownloadEntry } from "../../shell/feedback";
import type { InstanceContentItem } from "../backend";
import type { LibraryInstance } from "../library/library";
import { type ContentInstallTarget, InstanceQueue, readTarget } from "./browse";
import type { ContentFileDownload } from "./catalogue";
import { type InstallRequest, type InstallServices, installProject } from "./install";

const project = (over: Partial<ContentProject> = {}): ContentProject => ({
  id: "alpha",
  name: "Alpha",
  author: "a",
  description: "d",
  categories: [],
  downloads: 1,
  provider: "Modrinth",
  versions: [],
  iconUrl: "https://cdn.modrinth.com/data/alpha/icon.png",
  projectUrl: "https://modrinth.com/mod/alpha",
  ...over,
});

const release = (over: Partial<ContentRelease> = {}): ContentRelease => ({
  id: "a1",
  displayName: "Alpha 1.0.0",
  versionNumber: "1.0.0",
  gameVersions: ["1.20.1"],
  loaders: ["fabric"],
  dependencyCount: 2,
  fileName: "a1.jar",
  downloadUrl: "https://cdn.modrinth.com/a1.jar",
  fileSize: 10,
  ...over,
});

const file = (projectId: string, isDependency: boolean): ContentInstallFile => ({
  projectId,
  releaseId: `${projectId}-r`,
  name: projectId.toUpperCase(),
  versionNumber: "2.0",
  fileName: `${projectId}.jar`,
  downloadUrl: `https://cdn.modrinth.com/${projectId}.jar`,
  iconUrl: null,
  isDependency,
  sha1: `${projectId}-sha1`,
  sha512: null,
});

const target: ContentInstallTarget = {
  instanceId: "custom-1",
  instanceName: "Test Pack",
  gameVersion: "1.20.1",
  loader: "Fabric",
  contentType: "Mods",
};

function recorder(opts: { installed?: InstanceContentItem[]; releases?: ContentRelease[]; plan?: ContentInstallFile[] } = {}) {
  const seen = {
    toasts: [] as { title: string; message: string; tone: string }[],
    downloads: [] as ContentFileDownload[],
    releaseQueries: 0,
    resolved: 0,
    library: [] as LibraryInstance[],
    entries: [] as DownloadEntry[],
    page: null as string | null,
  };
  const services: InstallServices = {
    notify: (title, message, tone) => void seen.toasts.push({ title, message, tone }),
    setDownloads: (update) => {
      seen.entries = update(seen.entries);
    },
    listContent: async () => opts.installed ?? [],
    getReleases: async () => {
      seen.releaseQueries++;
      return { releases: opts.releases ?? [release()], total: 1 };
    },
    resolveInstall: async () => {
      seen.resolved++;
      const files = opts.plan ?? [file("alpha", false), file("beta", true), file("gamma", true)];
      return { files, dependencyCount: files.filter((f) => f.isDependency).length };
    },
    downloadContent: async (d) => void seen.downloads.push(d),
    installModpack: async () => ({ name: "Pack", version: "3", gameVersion: "1.20.1", loader: "Fabric", loaderVersion: "", installedFiles: 12 }),
    addToLibrary: (e) => void seen.library.push(e),
    showModpacks: () => void (seen.page = "modpacks"),
    queue: new InstanceQueue(),
  };
  return { seen, services };
}

const request = (over: Partial<InstallRequest> = {}): InstallRequest => ({
  project: project(),
  tab: "Mods",
  target,
  release: null,
  version: "1.20.1",
  loader: null,
  ...over,
});

describe("installing into an instance", () => {
  it("installs a mod with two dependencies as three files in plan order and says so", async () => {
    const { seen, services } = recorder();
    expect(await installProject(request(), services)).toBe("installed");
    expect(seen.downloads.map((d) => [d.fileName, d.name, d.version, d.source, d.section, d.sha1])).toEqual([
      ["alpha.jar", "Alpha", "2.0", "Modrinth", "mods", "alpha-sha1"],
      ["beta.jar", "BETA", "2.0", "Modrinth", "mods", "beta-sha1"],
      ["gamma.jar", "GAMMA", "2.0", "Modrinth", "mods", "gamma-sha1"],
    ]);
    expect(new Set(seen.downloads.map((d) => d.downloadId)).size).toBe(1);
    expect(seen.downloads[0]?.downloadId).toMatch(/^content-\d+-[a-z0-9]{5}$/);
    expect(seen.toasts).toEqual([
      { title: "Alpha installed", message: "1.0.0 and 2 required dependencies were added to Test Pack.", tone: "success" },
    ]);
    expect(seen.entries[0]).toMatchObject({ title: "Alpha", status: "complete", progress: 100 });
  });

  it("leaves out a dependency the instance already has from the same provider", async () => {
    const have = (projectId: string, source: string): InstanceContentItem => ({
      id: projectId, kind: "mods", name: projectId, fileName: `${projectId}-old.jar`, version: "1", source, size: "1 KB", enabled: true, projectId,
    });
    const { seen, services } = recorder({ installed: [have("beta", "Modrinth"), have("gamma", "CurseForge")] });
    await installProject(request(), services);
    expect(seen.downloads.map((d) => d.fileName)).toEqual(["alpha.jar", "gamma.jar"]);
    expect(seen.toasts[0]?.message).toBe("1.0.0 and 1 required dependency was added to Test Pack.");
  });

  it("refuses a chosen release for another Minecraft version and sends no download", async () => {
    const { seen, services } = recorder();
    const outcome = await installProject(request({ release: release({ gameVersions: ["1.21.1"] }) }), services);
    expect(outcome).toBe("failed");
    expect(seen.downloads).toEqual([]);
    expect(seen.toasts[0]).toEqual({ title: "Alpha could not be installed", message: "Choose a release for Minecraft 1.20.1 / Fabric.", tone: "error" });
    expect(seen.entries[0]).toMatchObject({ status: "failed", detail: "Choose a release for Minecraft 1.20.1 / Fabric." });
  });

  it.each([
    ["a CurseForge mod release without an address installs", "CurseForge", "Mods", "installed"],
    ["a Modrinth mod release without an address does not", "Modrinth", "Mods", "failed"],
  ] as const)("%s", async (_name, provider, tab, outcome) => {
    const { services } = recorder({ releases: [release({ downloadUrl: null })] });
    expect(await installProject(request({ project: project({ provider }), tab }), services)).toBe(outcome);
  });

  it("refuses mods for the managed profile but installs a resource pack into it with its activation note", async () => {
    const managed = { ...target, instanceId: "kelvo-1-20-1", instanceName: "Kelvo 1.20.1", systemProfile: "kelvo-1.20.1" };
    const { seen, services } = recorder();
    expect(await installProject(request({ target: managed }), services)).toBe("refused");
    expect(seen.toasts[0]?.title).toBe("Protected Kelvo component");
    expect(seen.releaseQueries + seen.downloads.length).toBe(0);
    expect(await installProject(request({ target: managed, tab: "Resourcepacks" }), services)).toBe("installed");
    expect(seen.resolved).toBe(0);
    expect(seen.downloads.map((d) => [d.section, d.fileName])).toEqual([["resourcepacks", "a1.jar"]]);
    expect(seen.toasts[1]?.message).toBe("1.0.0 was added to Kelvo 1.20.1. Select installed packs in Minecraft > Options > Resource Packs.");
  });

  it("asks for a target on the other tabs when none is chosen", async () => {
    const { seen, services } = recorder();
    expect(await installProject(request({ target: null }), services)).toBe("refused");
    expect(seen.toasts).toEqual([{ title: "Choose a modpack first", message: "Select an install target above, then try again.", tone: "warning" }]);
  });
});

describe("installing a modpack", () => {
  it("adds the installed pack to the library and shows My Modpacks", async () => {
    const { seen, services } = recorder();
    expect(await installProject(request({ tab: "Modpacks", target: null }), services)).toBe("installed");
    expect(seen.library[0]).toMatchObject({ name: "Pack", version: "1.20.1", packVersion: "3", provider: "Modrinth", projectId: "alpha", releaseId: "a1", tone: "violet", icon: "archive" });
    expect(seen.library[0]?.id).toMatch(/^pack-\d+-[a-z0-9]{6}$/);
    expect(seen.toasts[0]).toEqual({ title: "Pack installed", message: "12 files are ready in My Modpacks.", tone: "success" });
    expect(seen.page).toBe("modpacks");
  });

  it("refuses a CurseForge pack release without an automatic download", async () => {
    const { seen, services } = recorder({ releases: [release({ downloadUrl: null })] });
    await installProject(request({ tab: "Modpacks", project: project({ provider: "CurseForge" }) }), services);
    expect(seen.toasts[0]?.message).toBe("CurseForge does not allow automatic download of this release.");
    expect(seen.library).toEqual([]);
  });
});

describe("the instance queue", () => {
  it("runs jobs of one instance one after another, after failures too, and others beside them", async () => {
    const queue = new InstanceQueue();
    const log: string[] = [];
    const gate = (name: string) => {
      let open!: () => void;
      const done = new Promise<void>((r) => (open = r));
      return { open, job: async () => { log.push(`${name} start`); await done; log.push(`${name} end`); if (name === "a1") throw new Error("x"); } };
    };
    const a1 = gate("a1"), a2 = gate("a2"), b1 = gate("b1");
    const first = queue.run("a", a1.job).catch(() => "failed");
    const second = queue.run("a", a2.job);
    const other = queue.run("b", b1.job);
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toEqual(["a1 start", "b1 start"]);
    expect(queue.busy("a")).toBe(true);
    a1.open();
    expect(await first).toBe("failed");
    await Promise.resolve();
    expect(log).toContain("a2 start");
    a2.open();
    b1.open();
    await Promise.all([second, other]);
    expect(log.indexOf("a1 end")).toBeLessThan(log.indexOf("a2 start"));
  });

  it("keeps a second install into one instance queued until the first has ended", async () => {
    const { seen, services } = recorder();
    let release1!: () => void;
    const held = new Promise<void>((r) => (release1 = r));
    const order: string[] = [];
    services.downloadContent = async (d) => {
      order.push(`start ${d.fileName}`);
      if (d.fileName === "alpha.jar" && order.length === 1) await held;
      order.push(`end ${d.fileName}`);
    };
    services.resolveInstall = async (_p, projectId) => ({ files: [{ ...file(projectId, false) }], dependencyCount: 0 });
    const one = installProject(request(), services);
    const two = installProject(request({ project: project({ id: "zeta", name: "Zeta" }) }), services);
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(order).toEqual(["start alpha.jar"]);
    expect(seen.entries.find((e) => e.title === "Zeta")?.status).toBe("queued");
    release1();
    await Promise.all([one, two]);
    expect(order).toEqual(["start alpha.jar", "end alpha.jar", "start zeta.jar", "end zeta.jar"]);
  });
});

describe("the stored target", () => {
  it.each([
    ["a complete target", { instanceId: "i", instanceName: "n", gameVersion: "1.20.1", loader: "Fabric", contentType: "Mods" }, true],
    ["an unknown content type", { instanceId: "i", instanceName: "n", gameVersion: "1.20.1", loader: "Fabric", contentType: "Worlds" }, false],
    ["a missing loader", { instanceId: "i", instanceName: "n", gameVersion: "1.20.1", contentType: "Mods" }, false],
    ["not an object", ["i"], false],
  ])("%s", (_name, value, counts) => {
    expect(readTarget(JSON.stringify(value)) !== null).toBe(counts);
  });
});

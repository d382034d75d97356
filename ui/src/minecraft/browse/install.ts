// Installing from the content browser: a modpack as a new library instance,
// anything else into the chosen instance with the required dependencies of
// a mod. The page hands in what the install needs of the window, so the
// whole flow runs the same against the mock bridge in the unit tests.

import type { ContentInstallFile, ContentInstallPlan, ContentProject, ContentRelease, ContentReleasePage } from "../../foundation/commands/content";
import { errorText } from "../../foundation/errors";
import type { DownloadEntry, Tone } from "../../shell/feedback";
import type { InstanceContentItem } from "../backend";
import { type InstalledModpackSummary, type LibraryInstance, makeTimedId, NEVER_PLAYED } from "../library/library";
import {
  canDownload,
  type ContentInstallTarget,
  contentTypeOf,
  CURSEFORGE_NO_AUTOMATIC,
  filesToInstall,
  incompatibleMessage,
  INSTALL_RELEASE_PAGE,
  installedMessage,
  type InstanceQueue,
  isCompatible,
  isLoaderAware,
  isManagedTarget,
  makeDownloadId,
  NO_AUTOMATIC_DOWNLOAD,
  protectedComponentMessage,
  type ProviderName,
  type Tab,
} from "./browse";
import type { ContentFileDownload, ReleaseQuery } from "./catalogue";

export interface InstallServices {
  notify(title: string, message: string, tone: Tone): void;
  setDownloads(update: (list: DownloadEntry[]) => DownloadEntry[]): void;
  listContent(instanceId: string): Promise<InstanceContentItem[]>;
  getReleases(q: ReleaseQuery): Promise<ContentReleasePage>;
  resolveInstall(provider: string, projectId: string, releaseId: string, gameVersion: string, loader: string): Promise<ContentInstallPlan>;
  downloadContent(d: ContentFileDownload): Promise<void>;
  installModpack(instanceId: string, provider: string, downloadUrl: string, downloadId: string): Promise<InstalledModpackSummary>;
  addToLibrary(entry: LibraryInstance): void;
  showModpacks(): void;
  queue: InstanceQueue;
}

export interface InstallRequest {
  project: ContentProject;
  tab: Tab;
  target: ContentInstallTarget | null;
  /** The release chosen on the project page or in the expander, if any. */
  release: ContentRelease | null;
  /** The browser's version filter (null while all versions are shown) and loader filter. */
  version: string | null;
  loader: string | null;
}

export type InstallOutcome = "installed" | "failed" | "refused";

function patchEntry(services: InstallServices, id: string, patch: Partial<DownloadEntry>): void {
  services.setDownloads((list) => list.map((e) => (e.id === id ? { ...e, ...patch, id: e.id } : e)));
}

function addEntry(services: InstallServices, entry: DownloadEntry): void {
  services.setDownloads((list) => [entry, ...list.filter((e) => e.id !== entry.id)]);
}

async function installPack(req: InstallRequest, services: InstallServices): Promise<InstallOutcome> {
  const { project } = req;
  const downloadId = makeDownloadId("modpack");
  addEntry(services, { id: downloadId, title: project.name, detail: `Resolving ${project.provider} release`, status: "queued", progress: 0 });
  try {
    let release = req.release;
    if (!release) {
      const page = await services.getReleases({
        provider: project.provider,
        projectId: project.id,
        contentType: "modpacks",
        gameVersion: req.version,
        loader: req.loader,
        offset: 0,
        limit: 1,
      });
      release = page.releases[0] ?? null;
    }
    if (!release || !release.downloadUrl) {
      throw new Error(project.provider === "CurseForge" ? CURSEFORGE_NO_AUTOMATIC : NO_AUTOMATIC_DOWNLOAD);
    }
    const instanceId = makeTimedId("pack");
    const summary = await services.installModpack(instanceId, project.provider, release.downloadUrl, downloadId);
    const name = summary.name || project.name;
    const entry: LibraryInstance = {
      id: instanceId,
      name,
      version: summary.gameVersion,
      loader: summary.loader,
      packVersion: summary.version,
      lastPlayed: NEVER_PLAYED,
      status: "ready",
      favorite: false,
      icon: "archive",
      tone: "violet",
      provider: project.provider,
      projectId: project.id,
      releaseId: release.id,
    };
    if (project.iconUrl) entry.iconUrl = project.iconUrl;
    services.addToLibrary(entry);
    patchEntry(services, downloadId, { status: "complete", progress: 100 });
    services.notify(`${name} installed`, `${summary.installedFiles} files are ready in My Modpacks.`, "success");
    services.showModpacks();
    return "installed";
  } catch (error: unknown) {
    return failed(services, downloadId, project, error);
  }
}

function failed(services: InstallServices, downloadId: string, project: ContentProject, error: unknown): InstallOutcome {
  const message = errorText(error);
  patchEntry(services, downloadId, { status: "failed", detail: message });
  services.notify(`${project.name} could not be installed`, message, "error");
  return "failed";
}

/** The release to install: the chosen one when it fits, else the first compatible of the target's list. */
async function chooseRelease(req: InstallRequest, target: ContentInstallTarget, services: InstallServices): Promise<ContentRelease> {
  const { project, tab } = req;
  let release = req.release;
  if (!release) {
    const page = await services.getReleases({
      provider: project.provider,
      projectId: project.id,
      contentType: contentTypeOf(tab),
      gameVersion: target.gameVersion,
      loader: isLoaderAware(tab) ? target.loader : null,
      offset: 0,
      limit: INSTALL_RELEASE_PAGE,
    });
    release = page.releases.find((r) => isCompatible(r, target, tab)) ?? null;
  }
  if (release && !isCompatible(release, target, tab)) throw new Error(incompatibleMessage(target, tab));
  if (!release || release.fileName === "" || !canDownload(release, project.provider, tab)) throw new Error(NO_AUTOMATIC_DOWNLOAD);
  return release;
}

async function installInto(req: InstallRequest, target: ContentInstallTarget, services: InstallServices): Promise<InstallOutcome> {
  const { project, tab } = req;
  const downloadId = makeDownloadId("content");
  addEntry(services, { id: downloadId, title: project.name, detail: `Preparing for ${target.instanceName}`, status: "queued", progress: 0 });
  // Installs into one instance wait for each other; the entry stays queued meanwhile.
  return services.queue.run(target.instanceId, async () => {
    try {
      const release = await chooseRelease(req, target, services);
      const provider = project.provider as ProviderName;
      let files: ContentInstallFile[];
      if (tab === "Mods") {
        const plan = await services.resolveInstall(provider, project.id, release.id, target.gameVersion, target.loader);
        // A dependency the instance already has from this provider stays as it is.
        files = filesToInstall(plan.files, await services.listContent(target.instanceId), provider);
      } else {
        files = [
          {
            projectId: project.id,
            releaseId: release.id,
            name: project.name,
            versionNumber: release.versionNumber,
            fileName: release.fileName,
            downloadUrl: release.downloadUrl ?? "",
            iconUrl: project.iconUrl,
            isDependency: false,
            sha1: null,
            sha512: null,
          },
        ];
      }
      const dependencies = files.filter((f) => f.isDependency);
      let position = 0;
      for (const file of files) {
        const detail = file.isDependency
          ? `Installing dependency ${++position} of ${dependencies.length}: ${file.fileName}`
          : `Installing ${project.name}`;
        patchEntry(services, downloadId, { detail, progress: 1, status: "downloading" });
        await services.downloadContent({
          instanceId: target.instanceId,
          section: contentTypeOf(tab),
          downloadUrl: file.downloadUrl,
          fileName: file.fileName,
          name: file.isDependency ? file.name : project.name,
          version: file.versionNumber,
          source: provider,
          projectId: file.projectId,
          releaseId: file.releaseId,
          iconUrl: file.isDependency ? file.iconUrl : project.iconUrl,
          downloadId,
          sha1: file.sha1,
          sha512: file.sha512,
        });
      }
      patchEntry(services, downloadId, { status: "complete", progress: 100, detail: "Installed successfully" });
      services.notify(
        `${project.name} installed`,
        installedMessage(release.versionNumber, dependencies.length, target.instanceName, tab),
        "success",
      );
      return "installed" as const;
    } catch (error: unknown) {
      return failed(services, downloadId, project, error);
    }
  });
}

/** Runs one install from the row, the expander or the project page. */
export async function installProject(req: InstallRequest, services: InstallServices): Promise<InstallOutcome> {
  const { project, tab, target } = req;
  if (target && tab === "Mods" && isManagedTarget(target)) {
    services.notify("Protected Kelvo component", protectedComponentMessage(project.name), "warning");
    return "refused";
  }
  if (tab === "Modpacks") return installPack(req, services);
  if (!target) {
    services.notify("Choose a modpack first", "Select an install target above, then try again.", "warning");
    return "refused";
  }
  return installInto(req, target, services);
}

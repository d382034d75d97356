// The CurseForge manual download dialog's logic, apart from the page: the
// back-end calls with their browser-preview rules, the answer readers, the
// pausing and resuming of the waiting installations' download entries, and
// the check of a file's page address.

import { desktopOrNeutral, desktopOrRefuse, invokeCommand } from "../../foundation/desktop";
import type { CurseForgeManualFile, CurseForgeManualRequest } from "../../foundation/commands";
import type { DownloadEntry } from "../../shell/feedback";

export const MANUAL_CHANGED_EVENT = "curseforge-manual-changed";
export const SELECT_NATIVE_ONLY = "Use the desktop launcher to select a file.";
export const PAUSED_DETAIL = "Missing CurseForge files · select downloads in Kelvo";
export const RESUMING_DETAIL = "Resuming installation";
export const INVALID_PAGE = "Invalid CurseForge page.";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readFile(value: unknown): CurseForgeManualFile | null {
  if (!isRecord(value)) return null;
  const { projectId, fileId, name, fileName, bytes, sha1, pageUrl, ready } = value;
  if (typeof projectId !== "number" || typeof fileId !== "number") return null;
  if (typeof name !== "string" || typeof fileName !== "string" || typeof pageUrl !== "string") return null;
  return {
    projectId,
    fileId,
    name,
    fileName,
    bytes: typeof bytes === "number" ? bytes : 0,
    sha1: typeof sha1 === "string" ? sha1 : "",
    pageUrl,
    ready: ready === true,
  };
}

/** The open requests as the back end lists them; anything malformed is left out. */
export function readManualRequests(value: unknown): CurseForgeManualRequest[] {
  if (!Array.isArray(value)) return [];
  const out: CurseForgeManualRequest[] = [];
  for (const item of value) {
    if (!isRecord(item) || typeof item.id !== "string" || typeof item.downloadId !== "string") continue;
    if (typeof item.title !== "string" || !Array.isArray(item.files)) continue;
    const files = item.files.map(readFile).filter((f): f is CurseForgeManualFile => f !== null);
    out.push({ id: item.id, downloadId: item.downloadId, title: item.title, files });
  }
  return out;
}

export function listManualDownloads(): Promise<CurseForgeManualRequest[]> {
  return desktopOrNeutral<CurseForgeManualRequest[]>([], async () =>
    readManualRequests(await invokeCommand("list_curseforge_manual_downloads")),
  );
}

export function provideManualFile(requestId: string, fileId: number, sourcePath: string): Promise<null> {
  return desktopOrRefuse(SELECT_NATIVE_ONLY, () =>
    invokeCommand("provide_curseforge_manual_file", { requestId, fileId, sourcePath }),
  );
}

export function finishManualDownloads(requestId: string, cancel: boolean): Promise<null> {
  return invokeCommand("finish_curseforge_manual_downloads", { requestId, cancel });
}

export function remainingFiles(request: CurseForgeManualRequest): number {
  return request.files.filter((f) => !f.ready).length;
}

/**
 * One refresh of the download list: the entries of waiting installations
 * pause; those this dialog paused before whose request is gone resume. The
 * list and the paused ids to remember.
 */
export function pauseWaitingDownloads(
  list: readonly DownloadEntry[],
  requests: readonly CurseForgeManualRequest[],
  pausedBefore: ReadonlySet<string>,
): { list: DownloadEntry[]; paused: Set<string> } {
  const waiting = new Set(requests.map((r) => r.downloadId));
  const next = list.map((entry): DownloadEntry => {
    if (waiting.has(entry.id)) {
      return { id: entry.id, title: entry.title, detail: PAUSED_DETAIL, status: "paused", progress: entry.progress };
    }
    if (pausedBefore.has(entry.id) && entry.status === "paused") {
      return { ...entry, status: "downloading", detail: RESUMING_DETAIL };
    }
    return entry;
  });
  return { list: next, paused: waiting };
}

/** The page address when it is a CurseForge page the browser may open; null otherwise. */
export function checkedCurseForgePage(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "") return null;
  if (url.hostname !== "curseforge.com" && url.hostname !== "www.curseforge.com") return null;
  return url.toString();
}

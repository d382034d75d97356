// `CurseForgeManualDialog`: mounted once with the window. While an
// installation waits for CurseForge files the player must download by hand,
// it shows the first open request: each file's CurseForge page, a file
// picker whose choice the back end verifies, and "Continue" once every file
// is verified (or "Cancel installation"). Minimised it is a floating button.
// It also pauses the waiting installation's download entry and resumes it
// when the request is gone.

import { AnimatePresence } from "motion/react";
import { useCallback, useEffect, useRef, useState } from "react";

import "./curseforge.css";

import type { CurseForgeManualRequest } from "../../foundation/commands";
import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { errorText } from "../../foundation/errors";
import { useBackendEvent } from "../../foundation/events";
import { openFileDialog } from "../../foundation/shell";
import { Dialog } from "../../kit/Dialog";
import { useAppMembers } from "../../shell/AppStore";
import {
  checkedCurseForgePage,
  finishManualDownloads,
  INVALID_PAGE,
  listManualDownloads,
  MANUAL_CHANGED_EVENT,
  pauseWaitingDownloads,
  provideManualFile,
  remainingFiles,
} from "./manualDownloads";

export function CurseForgeManualDialog() {
  const { setDownloads } = useAppMembers("setDownloads");
  const [requests, setRequests] = useState<CurseForgeManualRequest[]>([]);
  const [minimized, setMinimized] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const paused = useRef<Set<string>>(new Set());
  // The frame's own close button minimises; it is the dialog's first button
  // and takes focus when the dialog shows.
  const firstButton = useRef<HTMLElement | null>(null);
  const desktop = isDesktopApp();

  const refresh = useCallback(async () => {
    if (!isDesktopApp()) return;
    try {
      const open = await listManualDownloads();
      setRequests(open);
      setDownloads((list) => {
        const next = pauseWaitingDownloads(list, open, paused.current);
        paused.current = next.paused;
        return next.list;
      });
    } catch (e: unknown) {
      setError(errorText(e));
    }
  }, [setDownloads]);

  useBackendEvent(MANUAL_CHANGED_EVENT, () => void refresh(), desktop);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const request = requests[0];
  if (!request) return null;
  const remaining = remainingFiles(request);

  const run = async (work: () => Promise<unknown>, after?: () => void) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      after?.();
    } catch (e: unknown) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const openPage = (pageUrl: string) => {
    const checked = checkedCurseForgePage(pageUrl);
    if (checked === null) {
      setError(INVALID_PAGE);
      return;
    }
    setError(null);
    invokeCommand("open_content_project", { projectUrl: checked }).catch((e: unknown) => setError(errorText(e)));
  };

  const selectFile = async (fileId: number, fileName: string) => {
    let path: string | null;
    try {
      path = await openFileDialog({ title: `Select ${fileName}` });
    } catch (e: unknown) {
      setError(errorText(e));
      return;
    }
    if (path === null) return;
    const chosen = path;
    await run(() => provideManualFile(request.id, fileId, chosen));
  };

  const finish = (cancel: boolean) => run(() => finishManualDownloads(request.id, cancel), () => setMinimized(false));

  if (minimized) {
    return (
      <button type="button" className="kelvo-button is-confirm cf-manual-restore" onClick={() => setMinimized(false)}>
        {`Missing CurseForge files (${remaining})`}
      </button>
    );
  }

  return (
    <AnimatePresence>
      <Dialog
        key={request.id}
        className="mc-dialog cf-manual-dialog"
        backdropClassName="mc-dialog-backdrop"
        onClose={() => setMinimized(true)}
        initialFocus={firstButton}
        closeLabel="Minimize missing files"
      >
        {(headingId) => (
          <div
            className="cf-manual"
            aria-busy={busy}
            ref={(node) => {
              firstButton.current = node?.closest(".modal")?.querySelector<HTMLElement>(".modal-close") ?? null;
            }}
          >
            <h2 id={headingId} className="mc-dialog-title">
              Missing CurseForge files
            </h2>
            <p className="cf-manual-summary">{`${request.title} · ${remaining} remaining`}</p>
            <p className="mc-dialog-text">
              Automatic download is unavailable for these files. Download the exact versions from CurseForge, then select
              them here. Kelvo checks their checksums before continuing.
            </p>
            <ul className="cf-manual-files">
              {request.files.map((file) => (
                <li key={`${file.projectId}-${file.fileId}`} className="cf-manual-file">
                  <div className="cf-manual-file-text">
                    <strong>{file.name}</strong>
                    <span>{file.fileName}</span>
                    <span>{`File ${file.fileId}`}</span>
                  </div>
                  {file.ready ? (
                    <span className="cf-manual-verified">Verified</span>
                  ) : (
                    <div className="cf-manual-file-actions">
                      <button type="button" className="kelvo-button" disabled={busy} onClick={() => openPage(file.pageUrl)}>
                        CurseForge
                      </button>
                      <button
                        type="button"
                        className="kelvo-button"
                        disabled={busy}
                        onClick={() => void selectFile(file.fileId, file.fileName)}
                      >
                        Select file
                      </button>
                    </div>
                  )}
                </li>
              ))}
            </ul>
            {busy && <p className="cf-manual-busy">Checking file…</p>}
            {error !== null && (
              <p className="cf-manual-error" role="alert">
                {error}
              </p>
            )}
            <div className="mc-dialog-actions">
              <button type="button" className="kelvo-button is-danger" disabled={busy} onClick={() => void finish(true)}>
                Cancel installation
              </button>
              <button
                type="button"
                className="kelvo-button is-confirm"
                disabled={busy || remaining > 0}
                onClick={() => void finish(false)}
              >
                Continue
              </button>
            </div>
            <p className="cf-manual-note">Downloaded files are copied, not moved. This session waits up to 30 minutes.</p>
          </div>
        )}
      </Dialog>
    </AnimatePresence>
  );
}

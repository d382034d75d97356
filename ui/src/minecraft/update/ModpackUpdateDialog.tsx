// `ModpackUpdateDialog`: updates a library instance from a newer pack
// archive. The back end stages the archive into a preview plan without
// touching the profile; the dialog lists the planned changes, lets the
// player keep extra mods, applies the plan with a backup and can undo it.
// A plan still open when the dialog goes (neither applied nor cancelled) is
// cancelled, so its staged files never linger.

import { useEffect, useId, useRef, useState } from "react";

import { isDesktopApp } from "../../foundation/desktop";
import { openFileDialog } from "../../foundation/shell";
import { Dialog } from "../../kit/Dialog";
import { useAppMembers, useAppStore } from "../../shell/AppStore";
import { startDownloadEntry } from "../../shell/feedback";
import type { LibraryInstance } from "../library/library";
import { withCodeArchive } from "../transfer/shareCodes";
import "./update.css";
import {
  applyDownloadId,
  applyEntry,
  applyModpackUpdate,
  cancelModpackUpdate,
  changeLabel,
  finishEntry,
  normalizeCode,
  prepareModpackUpdate,
  previewDownloadId,
  previewEntry,
  SIGN_IN_FOR_CODE,
  undoModpackUpdate,
  type UpdateApplyResult,
  updateErrorText,
  type UpdatePlan,
  UPDATES_NATIVE_ONLY,
  visibleChanges,
  warningLine,
} from "./update";

type Method = "file" | "code";

export function ModpackUpdateDialog({
  instance,
  signedIn: signedInGiven,
  onPackVersion,
  onClose,
}: {
  instance: LibraryInstance;
  /** Whether a Kelvo account is signed in (codes need one); the store's account when not given. */
  signedIn?: boolean;
  /** The entry's pack version after an apply or an undo. */
  onPackVersion: (packVersion: string | undefined) => void;
  onClose: () => void;
}) {
  const { setDownloads } = useAppMembers("setDownloads");
  const account = useAppStore((s) => s.kelvoAccount ?? null);
  const signedIn = signedInGiven ?? account !== null;
  const [method, setMethod] = useState<Method>("file");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [plan, setPlan] = useState<UpdatePlan | null>(null);
  const [keepExtra, setKeepExtra] = useState(false);
  const [result, setResult] = useState<UpdateApplyResult | null>(null);
  const [undone, setUndone] = useState(false);
  const [openingVersion] = useState(instance.packVersion);
  const firstButton = useRef<HTMLButtonElement>(null);
  const keepId = useId();
  const codeId = useId();

  // The plan the back end holds for this dialog, cancelled once on the way
  // out: when the dialog is closed, or when it goes with its page.
  const openPlan = useRef<string | null>(null);
  openPlan.current = plan?.id ?? null;
  const instanceId = instance.id;
  const dropOpenPlan = useRef(() => {
    if (openPlan.current === null) return;
    const id = openPlan.current;
    openPlan.current = null;
    cancelModpackUpdate(instanceId, id).catch(() => undefined);
  });
  useEffect(() => {
    const drop = dropOpenPlan.current;
    return () => drop();
  }, []);

  const close = () => {
    if (busy) return;
    dropOpenPlan.current();
    onClose();
  };

  const preview = async () => {
    const id = previewDownloadId();
    setBusy(true);
    setError(null);
    setDownloads((list) => startDownloadEntry(list, previewEntry(id, instance.name)));
    try {
      let next: UpdatePlan | null = null;
      const prepare = (sourcePath: string) =>
        prepareModpackUpdate({
          instanceId: instance.id,
          gameVersion: instance.version,
          loader: instance.loader,
          sourcePath,
          downloadId: id,
        });
      if (method === "code") {
        // The code's archive comes through the chat cache and leaves it after the preview.
        if (!account) throw new Error(SIGN_IN_FOR_CODE);
        next = await withCodeArchive(account, code, prepare);
      } else {
        if (!isDesktopApp()) throw new Error(UPDATES_NATIVE_ONLY);
        const sourcePath = await openFileDialog({ filters: [{ name: "Minecraft modpack update", extensions: ["zip", "mrpack"] }] });
        if (sourcePath !== null) next = await prepare(sourcePath);
      }
      setPlan(next);
      setKeepExtra(false);
      setDownloads((list) =>
        finishEntry(list, id, "complete", next ? "Ready to review · no profile files changed" : "Cancelled"),
      );
    } catch (failure: unknown) {
      const text = updateErrorText(failure);
      setError(text);
      setDownloads((list) => finishEntry(list, id, "failed", text));
    } finally {
      setBusy(false);
    }
  };

  const back = async () => {
    if (!plan) return;
    setBusy(true);
    setError(null);
    try {
      await cancelModpackUpdate(instance.id, plan.id);
      setPlan(null);
    } catch (failure: unknown) {
      setError(updateErrorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const apply = async () => {
    if (!plan) return;
    const id = applyDownloadId();
    setBusy(true);
    setError(null);
    setDownloads((list) => startDownloadEntry(list, applyEntry(id, instance.name)));
    try {
      const applied = await applyModpackUpdate({ instanceId: instance.id, planId: plan.id, keepExtraMods: keepExtra, downloadId: id });
      setPlan(null);
      setResult(applied);
      onPackVersion(applied.packVersion);
      setDownloads((list) => finishEntry(list, id, "complete", "Updated · personal data preserved"));
    } catch (failure: unknown) {
      const text = updateErrorText(failure);
      setError(text);
      setDownloads((list) => finishEntry(list, id, "failed", text));
    } finally {
      setBusy(false);
    }
  };

  const undo = async () => {
    if (!result) return;
    setBusy(true);
    setError(null);
    try {
      await undoModpackUpdate(instance.id, result.backupId);
      setUndone(true);
      onPackVersion(openingVersion);
    } catch (failure: unknown) {
      setError(updateErrorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const codeReady = signedIn && code.length === 8;
  const changes = plan ? visibleChanges(plan, keepExtra) : [];

  return (
    <Dialog className="mc-dialog update-dialog" closeLabel="Close modpack update" onClose={close} initialFocus={firstButton}>
      {(headingId) => (
        <div className="update-body" data-testid="modpack-update-dialog">
          <h2 id={headingId} className="mc-dialog-title">
            Update modpack
          </h2>
          <p className="mc-dialog-text">{instance.name}</p>

          {result ? (
            <div className="update-view" data-view="result">
              <p className="update-headline" role="status">
                {undone ? "Previous pack files restored." : `Updated to ${result.packVersion}.`}
              </p>
              <p className="mc-dialog-text">
                Worlds, settings and existing mod data stayed in this profile. A backup of changed files is available.
              </p>
              {busy ? <p className="update-busy">Restoring previous files…</p> : null}
              <footer className="mc-dialog-actions">
                <button ref={firstButton} type="button" className="kelvo-flat-button" disabled={busy || undone} onClick={() => void undo()}>
                  Undo update
                </button>
                <button type="button" className="kelvo-button" disabled={busy} onClick={close}>
                  Done
                </button>
              </footer>
            </div>
          ) : plan ? (
            <div className="update-view" data-view="plan">
              <p className="update-headline">{`${plan.name} · ${plan.packVersion}`}</p>
              {changes.length === 0 ? (
                <p className="mc-dialog-text">No content files need changing.</p>
              ) : (
                <ul className="update-changes kelvo-sunken" aria-label="Planned changes">
                  {changes.map((change) => (
                    <li key={`${change.action}:${change.path}`} className={`update-change is-${change.action}`}>
                      <span className="update-change-path">{change.path}</span>
                      <span className="update-change-action">{changeLabel(change.action)}</span>
                    </li>
                  ))}
                </ul>
              )}
              <label className="update-keep" htmlFor={keepId}>
                <input id={keepId} type="checkbox" checked={keepExtra} disabled={busy} onChange={(e) => setKeepExtra(e.target.checked)} />
                <span>Keep extra mods not included in this update</span>
              </label>
              <p className="update-hint">Extra mods may conflict with the updated pack.</p>
              <p className="mc-dialog-text">
                Worlds, achievements, controls and existing config files are kept. New config files are added only when missing.
                Disabled mods keep their state where they can be identified.
              </p>
              {plan.keptFiles.length > 0 ? (
                <details className="update-kept">
                  <summary>{`${plan.keptFiles.length} existing config / asset files kept`}</summary>
                  <ul>
                    {plan.keptFiles.map((file) => (
                      <li key={file}>{file}</li>
                    ))}
                  </ul>
                </details>
              ) : null}
              {plan.warningCount > 0 ? <p className="update-warning">{warningLine(plan.warningCount)}</p> : null}
              {busy ? <p className="update-busy">Backing up and updating…</p> : null}
              <footer className="mc-dialog-actions">
                <button ref={firstButton} type="button" className="kelvo-flat-button" disabled={busy} onClick={() => void back()}>
                  Back
                </button>
                <button type="button" className="kelvo-button" disabled={busy} onClick={() => void apply()}>
                  Update
                </button>
              </footer>
            </div>
          ) : (
            <div className="update-view" data-view="source">
              <div className="update-methods" role="group" aria-label="Update source">
                <button
                  ref={firstButton}
                  type="button"
                  className={`update-method${method === "file" ? " is-selected" : ""}`}
                  aria-pressed={method === "file"}
                  disabled={busy}
                  onClick={() => setMethod("file")}
                >
                  From PC
                </button>
                <button
                  type="button"
                  className={`update-method${method === "code" ? " is-selected" : ""}`}
                  aria-pressed={method === "code"}
                  disabled={busy}
                  onClick={() => setMethod("code")}
                >
                  Via code
                </button>
              </div>
              {method === "file" ? (
                <p className="update-hint">
                  Choose an Kelvo ZIP, Modrinth MRPACK or CurseForge ZIP. Minecraft version and modloader must match this profile.
                </p>
              ) : (
                <div className="update-code">
                  <input
                    id={codeId}
                    className="kelvo-input"
                    aria-label="Update modpack code"
                    placeholder="ABCDEFG2"
                    value={code}
                    disabled={busy}
                    onChange={(e) => setCode(normalizeCode(e.target.value))}
                  />
                  {!signedIn ? <p className="update-hint">{SIGN_IN_FOR_CODE}</p> : null}
                </div>
              )}
              <p className="mc-dialog-text">
                Review changes before updating. Existing settings and player data are not replaced. Only use updates you trust.
              </p>
              {busy ? <p className="update-busy">Preparing update…</p> : null}
              <footer className="mc-dialog-actions">
                <button type="button" className="kelvo-flat-button" disabled={busy} onClick={close}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="kelvo-button"
                  disabled={busy || (method === "code" && !codeReady)}
                  onClick={() => void preview()}
                >
                  Preview update
                </button>
              </footer>
            </div>
          )}
          {error ? (
            <p className="update-error" role="alert">
              {error}
            </p>
          ) : null}
        </div>
      )}
    </Dialog>
  );
}

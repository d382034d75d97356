// `ModpackCodeDialog`: sharing an instance by code ("Create code" of the
// export menu) and importing one by code ("Via code" of the import menu).
// It stays open while it works; an import adds the new instance to the
// library and follows its download entry to the end.

import { type FormEvent, useEffect, useId, useRef, useState } from "react";

import { errorText } from "../../foundation/errors";
import { Dialog } from "../../kit/Dialog";
import { useAppMembers, useAppStore } from "../../shell/AppStore";
import { startDownloadEntry } from "../../shell/feedback";
import { importedEntry, type LibraryInstance, modpackLibrary } from "../library/library";
import "./codes.css";
import {
  codeImportIds,
  createModpackCode,
  importModpackCode,
  type PublishedCode,
  typedCode,
} from "./shareCodes";

export const SIGN_IN_FIRST = "Sign in to your Kelvo account first.";
export const SHARE_HINT =
  "Shares pinned download references and small configs — no mod binaries. Imports fetch and verify the original files. Local files without a source need Save to PC. Review configs for private data. Code valid for 14 days.";

/** "Valid until <local date and time> · 14 days". */
export function validUntilText(expiresAt: string): string {
  const t = new Date(expiresAt);
  const when = Number.isNaN(t.getTime()) ? expiresAt : t.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  return `Valid until ${when} · 14 days`;
}

export function ModpackCodeDialog({
  mode,
  entry,
  onClose,
}: {
  mode: "import" | "export";
  /** The instance shared (export). */
  entry?: LibraryInstance;
  onClose: () => void;
}) {
  const account = useAppStore((s) => s.kelvoAccount);
  const { notify, setDownloads } = useAppMembers("notify", "setDownloads");
  const [working, setWorking] = useState(false);
  const [stage, setStage] = useState("");
  const [error, setError] = useState("");
  const [code, setCode] = useState("");
  const [result, setResult] = useState<PublishedCode | null>(null);
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
  const codeRef = useRef<HTMLInputElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const errorId = useId();
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const close = () => {
    if (!working) onClose();
  };

  const share = async () => {
    if (!entry || working) return;
    if (!account) {
      setError(SIGN_IN_FIRST);
      return;
    }
    setWorking(true);
    setError("");
    try {
      const published = await createModpackCode(account, entry, (text) => live.current && setStage(text));
      setResult(published);
    } catch (e: unknown) {
      setError(errorText(e));
    } finally {
      setWorking(false);
      setStage("");
    }
  };

  const importCode = async () => {
    if (working) return;
    if (!account) {
      setError(SIGN_IN_FIRST);
      return;
    }
    setWorking(true);
    setError("");
    const ids = codeImportIds();
    setDownloads((list) =>
      startDownloadEntry(list, {
        id: ids.downloadId,
        title: "Modpack code import",
        detail: "Downloading shared modpack",
        status: "downloading",
        progress: 0,
      }),
    );
    const finish = (status: "complete" | "failed", detail: string) =>
      setDownloads((list) =>
        list.map((e) => (e.id === ids.downloadId ? { ...e, status, detail, progress: status === "complete" ? 100 : e.progress } : e)),
      );
    try {
      const summary = await importModpackCode(account, code, ids);
      const library = modpackLibrary();
      library.add(importedEntry(summary, library.read().length, ids.instanceId));
      finish("complete", "Imported successfully");
      notify(`${summary.name} imported`, `${summary.installedFiles} files are ready to use.`, "success");
      setWorking(false);
      onClose();
    } catch (e: unknown) {
      const text = errorText(e);
      finish("failed", text);
      setError(text);
      setWorking(false);
    }
  };

  const copyCode = async () => {
    if (!result) return;
    try {
      await navigator.clipboard.writeText(result.code);
      setCopy("copied");
    } catch {
      setCopy("failed");
    }
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (mode === "import") {
      if (code.length === 8) void importCode();
    } else if (!result) void share();
  };

  return (
    <Dialog
      className="mc-dialog modpack-code-dialog"
      backdropClassName="mc-dialog-backdrop"
      onClose={close}
      closeLabel="Close"
      initialFocus={mode === "import" ? codeRef : primaryRef}
    >
      {(headingId) => (
        <form className="modpack-code" aria-busy={working} onSubmit={onSubmit} aria-describedby={error ? errorId : undefined}>
          <h2 id={headingId} className="mc-dialog-title">
            {mode === "import" ? "Import via code" : "Share modpack"}
          </h2>
          {mode === "export" && result ? (
            <>
              <p className="modpack-code-name">{entry?.name}</p>
              <output className="modpack-code-value" aria-label="Modpack code">
                {result.code}
              </output>
              <p className="mc-dialog-text">{validUntilText(result.expiresAt)}</p>
              {copy === "failed" ? <p className="modpack-code-error">Copy failed. Select the code to copy it.</p> : null}
              <footer className="mc-dialog-actions">
                <button type="button" className="kelvo-flat-button" onClick={onClose}>
                  Done
                </button>
                <button type="button" className="kelvo-flat-button kelvo-flat-primary" onClick={() => void copyCode()}>
                  {copy === "copied" ? "Copied" : "Copy code"}
                </button>
              </footer>
            </>
          ) : mode === "export" ? (
            <>
              <p className="modpack-code-name">{entry?.name}</p>
              <p className="mc-dialog-text">{SHARE_HINT}</p>
              {working && stage ? (
                <p className="modpack-code-stage" role="status">
                  {stage}
                </p>
              ) : null}
              {error ? (
                <p id={errorId} className="modpack-code-error" role="alert">
                  {error}
                </p>
              ) : null}
              <footer className="mc-dialog-actions">
                <button type="button" className="kelvo-flat-button" disabled={working} onClick={close}>
                  Cancel
                </button>
                <button ref={primaryRef} type="submit" className="kelvo-flat-button kelvo-flat-primary" disabled={working}>
                  {working ? "Creating…" : "Create code"}
                </button>
              </footer>
            </>
          ) : (
            <>
              <p className="mc-dialog-text">Enter an 8-character modpack code.</p>
              <input
                ref={codeRef}
                className="kelvo-sunken modpack-code-input"
                aria-label="Modpack code"
                placeholder="ABCDEFG2"
                spellCheck={false}
                autoComplete="off"
                value={code}
                disabled={working}
                onChange={(e) => setCode(typedCode(e.target.value))}
              />
              <p className="mc-dialog-text">Only import modpacks from people you trust.</p>
              {error ? (
                <p id={errorId} className="modpack-code-error" role="alert">
                  {error}
                </p>
              ) : null}
              <footer className="mc-dialog-actions">
                <button type="button" className="kelvo-flat-button" disabled={working} onClick={close}>
                  Cancel
                </button>
                <button type="submit" className="kelvo-flat-button kelvo-flat-primary" disabled={working || code.length !== 8}>
                  {working ? "Importing…" : "Import"}
                </button>
              </footer>
            </>
          )}
        </form>
      )}
    </Dialog>
  );
}

// The form of a community upload: a new mod, or a creator's update of an
// approved one. It only gathers the public texts and an optional icon (a
// file path from the shell's chooser, sent unchanged); the page runs the
// upload, whose DLL chooser opens after the submit button. While the page is
// busy the dialog cannot be closed.

import { useRef, useState } from "react";

import { openFileDialog } from "../../foundation";
import { Dialog } from "../../kit/Dialog";
import type { CommunitySubmission } from "./community";
import type { SubmissionForm } from "./submissions";

/** Who approves uploads, as the texts name them. */
export const MODERATOR_TEXT = "a Kelvo moderator";

function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export function Btd6SubmitDialog({
  update,
  busy,
  onClose,
  onSubmit,
}: {
  /** The row an update replaces; null for a new mod. */
  update: CommunitySubmission | null;
  busy: boolean;
  onClose: () => void;
  onSubmit: (form: SubmissionForm) => void;
}) {
  // Every opening starts from its own values: empty for a new mod, the
  // row's texts for an update; never a chosen icon.
  const [name, setName] = useState(update?.displayName ?? "");
  const [version, setVersion] = useState(update?.version ?? "1.0.0");
  const [description, setDescription] = useState(update?.description ?? "");
  const [iconPath, setIconPath] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const what = update ? "the update" : "it";
  const close = () => {
    if (!busy) onClose();
  };
  const chooseIcon = async () => {
    const path = await openFileDialog({ filters: [{ name: "Mod icon", extensions: ["png", "jpg", "jpeg", "webp"] }] }).catch(() => null);
    if (path !== null) setIconPath(path);
  };
  const iconLine = iconPath ? fileNameOf(iconPath) : update?.iconStoragePath ? "Keep current icon" : "No icon selected";
  return (
    <Dialog className="btd6-submit-dialog gp-dialog" onClose={close} initialFocus={nameRef} closeLabel="Close upload">
      {(headingId) => (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy) onSubmit({ displayName: name, description, version, iconPath });
          }}
        >
          <header className="gp-dialog-header">
            <span className="gp-kicker">{update ? "CREATOR UPDATE" : "COMMUNITY UPLOAD"}</span>
            <h2 id={headingId}>{update ? `Update ${update.displayName}` : "Submit a BTD6 mod"}</h2>
            <p>
              The new DLL is scanned and stays hidden until {MODERATOR_TEXT} approves {what}.
            </p>
          </header>
          <label className="ts-field">
            <span>MOD NAME</span>
            <input ref={nameRef} value={name} aria-required="true" maxLength={120} placeholder="Public mod name" onChange={(e) => setName(e.target.value)} />
          </label>
          <label className="ts-field">
            <span>VERSION</span>
            <input value={version} aria-required="true" maxLength={32} placeholder="1.0.0" onChange={(e) => setVersion(e.target.value)} />
          </label>
          <label className="ts-field">
            <span>DESCRIPTION</span>
            <textarea
              value={description}
              maxLength={600}
              rows={4}
              placeholder="What does this mod do?"
              onChange={(e) => setDescription(e.target.value)}
            />
            <span className="gp-count">{description.length}/600</span>
          </label>
          <div className="btd6-submit-icon">
            <div>
              <strong>{iconLine}</strong>
              <span className="gp-count">{update ? "Choose a file only to replace the current icon" : "PNG, JPG or WEBP · maximum 5 MB"}</span>
            </div>
            <button type="button" className="kelvo-button" disabled={busy} onClick={() => void chooseIcon()}>
              CHOOSE ICON
            </button>
          </div>
          <footer className="gp-dialog-actions">
            <span>The DLL file picker opens after you press {update ? "update" : "submit"}.</span>
            <button type="button" className="kelvo-button" disabled={busy} onClick={close}>
              CANCEL
            </button>
            <button type="submit" className="kelvo-button is-confirm btd6-primary" disabled={busy}>
              {busy ? "SCANNING…" : update ? "CHOOSE DLL & UPDATE" : "CHOOSE DLL & SUBMIT"}
            </button>
          </footer>
        </form>
      )}
    </Dialog>
  );
}

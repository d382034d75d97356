// `ModpackEditorDialog`: creates a library entry or edits one (name, version,
// loader and, for an existing entry, its picture).

import { useId, useRef, useState } from "react";

import { PixelIcon } from "../../kit/icons";
import { Dialog } from "../../kit/Dialog";
import { GLYPHS } from "../ui/glyphs";
import { LOADERS } from "./library";

export interface EditorFields {
  name: string;
  version: string;
  loader: string;
}

export function ModpackEditorDialog({
  mode,
  initial,
  iconUrl,
  versions,
  onSubmit,
  onChooseIcon,
  onClose,
}: {
  mode: "create" | "edit";
  initial: EditorFields;
  iconUrl: string | null;
  versions: readonly string[];
  onSubmit: (fields: EditorFields) => void;
  /** Edit only: picks, stores and answers the new picture's address (null when nothing changed). */
  onChooseIcon?: () => Promise<string | null>;
  onClose: () => void;
}) {
  const nameRef = useRef<HTMLInputElement>(null);
  const [name, setName] = useState(initial.name);
  const [version, setVersion] = useState(initial.version);
  const [loader, setLoader] = useState(initial.loader);
  const [picture, setPicture] = useState<string | null>(iconUrl);
  const [choosing, setChoosing] = useState(false);
  const ids = { name: useId(), version: useId(), loader: useId() };
  const creating = mode === "create";
  // An entry may carry a version the list lacks (an old import); it stays choosable.
  const versionOptions = versions.includes(version) ? versions : [version, ...versions];
  const loaderOptions: readonly string[] = (LOADERS as readonly string[]).includes(loader) ? LOADERS : [loader, ...LOADERS];

  const chooseIcon = async () => {
    if (!onChooseIcon || choosing) return;
    setChoosing(true);
    try {
      const url = await onChooseIcon();
      if (url !== null) setPicture(url);
    } finally {
      setChoosing(false);
    }
  };

  return (
    <Dialog
      className="mc-dialog modpack-editor-dialog"
      backdropClassName="mc-dialog-backdrop"
      onClose={onClose}
      initialFocus={nameRef}
    >
      {(headingId) => (
        <form
          className="mc-editor"
          onSubmit={(event) => {
            event.preventDefault();
            if (name.trim() === "") return;
            onSubmit({ name: name.trim(), version, loader });
          }}
        >
          <header className="mc-editor-header">
            <h2 id={headingId} className="mc-dialog-title">
              {creating ? "Create modpack" : "Edit modpack"}
            </h2>
            <p className="mc-dialog-text">Every stable Minecraft release is available.</p>
          </header>

          <div className="mc-editor-icon">
            <span className="mc-editor-picture kelvo-sunken" aria-hidden="true">
              {picture ? <img src={picture} alt="" /> : <PixelIcon grid={GLYPHS.archive} size={30} />}
            </span>
            <div className="mc-editor-icon-text">
              <strong>Modpack icon</strong>
              <span>PNG, JPG or WebP · max. 5 MB</span>
            </div>
            <button
              type="button"
              className="kelvo-flat-button"
              disabled={creating || choosing}
              title={creating ? "Create the modpack first, then edit it to add an icon" : "Choose a custom modpack icon"}
              onClick={() => void chooseIcon()}
            >
              {picture ? "Change icon" : "Choose icon"}
            </button>
          </div>

          <label className="mc-field" htmlFor={ids.name}>
            <span>Name</span>
            <input
              ref={nameRef}
              id={ids.name}
              className="kelvo-sunken"
              value={name}
              maxLength={48}
              placeholder="My Modpack"
              autoComplete="off"
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <div className="mc-field-row">
            <label className="mc-field" htmlFor={ids.version}>
              <span>Minecraft version</span>
              <select id={ids.version} className="kelvo-sunken" value={version} onChange={(e) => setVersion(e.target.value)}>
                {versionOptions.map((v) => (
                  <option key={v} value={v}>
                    {v}
                  </option>
                ))}
              </select>
            </label>
            <label className="mc-field" htmlFor={ids.loader}>
              <span>Mod loader</span>
              <select id={ids.loader} className="kelvo-sunken" value={loader} onChange={(e) => setLoader(e.target.value)}>
                {loaderOptions.map((l) => (
                  <option key={l} value={l}>
                    {l}
                  </option>
                ))}
              </select>
            </label>
          </div>

          <footer className="mc-dialog-actions">
            <button type="button" className="kelvo-flat-button" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="kelvo-flat-button kelvo-flat-primary" disabled={name.trim() === ""}>
              {creating ? "Create modpack" : "Save changes"}
            </button>
          </footer>
        </form>
      )}
    </Dialog>
  );
}

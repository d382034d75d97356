// The dialog creating a modpack: a name and an optional picture, chosen with
// the web view's own file input (reset after each choice, so the same file
// can be chosen again). Nothing is sent to the back end.

import { useRef, useState } from "react";

import { Dialog } from "../../kit/Dialog";
import { Icon } from "../../kit/icons";
import { failureText } from "./failureText";
import { encodeModpackIcon, ICON_TYPES } from "./iconEncoder";
import "./gamePages.css";

/** What the dialog says of the game a modpack is made for. */
export interface ModpackDialogGame {
  displayName: string;
  /** The default name of a new modpack, given the number it would get. */
  defaultModpackName: (n: number) => string;
  namePlaceholder: string;
}

export function ModpackIconPicker({
  icon,
  onIcon,
  onError,
}: {
  icon: string | null;
  onIcon: (dataUrl: string) => void;
  onError: (text: string) => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <div className="ts-icon-area">
      {icon ? <img className="ts-modpack-picture" src={icon} alt="Modpack icon" /> : <span className="ts-modpack-picture ts-glyph" aria-hidden="true"><Icon name="modpacks" size={28} /></span>}
      <div>
        <strong>Modpack icon</strong>
        <p>PNG, JPG or WebP · max. 5 MB</p>
        <button type="button" className="kelvo-button" onClick={() => input.current?.click()}>
          {icon ? "Change icon" : "Choose icon"}
        </button>
        <input
          ref={input}
          type="file"
          hidden
          data-testid="ts-icon-input"
          accept={ICON_TYPES.join(",")}
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (!file) return;
            encodeModpackIcon(file).then(onIcon, (err: unknown) => onError(failureText(err)));
          }}
        />
      </div>
    </div>
  );
}

export function ModpackCreateDialog({
  game,
  count,
  onCreate,
  onClose,
  onIconError,
}: {
  game: ModpackDialogGame;
  count: number;
  onCreate: (name: string, icon: string | null) => void;
  onClose: () => void;
  onIconError: (text: string) => void;
}) {
  const [name, setName] = useState(() => game.defaultModpackName(count + 1));
  const [icon, setIcon] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const trimmed = name.trim();
  return (
    <Dialog className="ts-create-dialog gp-dialog" onClose={onClose} initialFocus={nameRef}>
      {(headingId) => (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (trimmed !== "") onCreate(trimmed, icon);
          }}
        >
          {/* The dialog frame draws the one close button. */}
          <header className="gp-dialog-header">
            <h2 id={headingId}>Create modpack</h2>
            <p>Create an isolated {game.displayName} mod profile.</p>
          </header>
          <ModpackIconPicker icon={icon} onIcon={setIcon} onError={onIconError} />
          <label className="ts-field">
            <span>Name</span>
            <input ref={nameRef} value={name} maxLength={48} placeholder={game.namePlaceholder} onChange={(e) => setName(e.target.value)} />
          </label>
          <footer className="gp-dialog-actions">
            <button type="button" className="kelvo-button" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="kelvo-button is-confirm" disabled={trimmed === ""}>
              Create modpack
            </button>
          </footer>
        </form>
      )}
    </Dialog>
  );
}

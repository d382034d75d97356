// `ModpackTransferMenu`: the ways a modpack leaves or enters the launcher.
// In export mode (the instance manager's toolbar) an icon button opens
// "Save to PC"; in import mode (My Modpacks) "Import" opens "From PC". The
// menu is the actions menu below the button: it focuses its first item,
// cycles with the arrow keys and closes on Escape or a press outside,
// returning focus to the button.

import { useRef, useState, useSyncExternalStore } from "react";

import { useAppMembers } from "../../shell/AppStore";
import { Icon } from "../../kit/icons";
import type { LibraryInstance } from "../library/library";
import { type MenuAnchor, type MenuItem, ModpackActionsMenu } from "../library/ModpackActionsMenu";
import {
  isExporting,
  type SaveDependencies,
  saveModpackToPc,
  subscribeExporting,
  type TransferItem,
  transferItems,
  type TransferMode,
} from "./transfer";

export function useExporting(): boolean {
  return useSyncExternalStore(subscribeExporting, isExporting);
}

export function ModpackTransferMenu({
  mode,
  entry,
  onFromPc,
  save,
  onInstallOnServer,
}: {
  mode: TransferMode;
  /** The instance an export sends (export mode). */
  entry?: LibraryInstance;
  /** "From PC" (import mode); the item is left out without it. */
  onFromPc?: () => void;
  /** Test seam for "Save to PC". */
  save?: SaveDependencies;
  /** "Install on server" (export mode); the item is left out without it. */
  onInstallOnServer?: () => void;
}) {
  const { notify } = useAppMembers("notify");
  const exporting = useExporting();
  const [anchor, setAnchor] = useState<MenuAnchor | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);

  const available = new Set<TransferItem["id"]>();
  if (mode === "export" && entry) available.add("save-to-pc");
  if (mode === "import" && onFromPc) available.add("from-pc");
  if (mode === "export" && entry && onInstallOnServer) available.add("install-on-server");
  const shown = transferItems(mode, available);

  const saveToPc = async () => {
    if (!entry) return;
    const toast = await saveModpackToPc(entry, save);
    if (toast) notify(toast.title, toast.message, toast.tone);
  };

  const items: MenuItem[] = shown.map((item) => ({
    label: item.label,
    disabled: item.id === "save-to-pc" && exporting,
    onSelect: () => {
      if (item.id === "save-to-pc") void saveToPc();
      if (item.id === "from-pc") onFromPc?.();
      if (item.id === "install-on-server") onInstallOnServer?.();
    },
  }));

  const open = () => {
    const button = buttonRef.current;
    if (!button) return;
    const rect = button.getBoundingClientRect();
    setAnchor({ x: rect.left, y: rect.bottom + 4, returnFocus: button });
  };

  if (shown.length === 0) return null;
  const busy = mode === "export" && exporting;
  return (
    <>
      {mode === "export" ? (
        <button
          ref={buttonRef}
          type="button"
          className="kelvo-flat-button mc-transfer-button"
          aria-label="Export modpack"
          title="Export modpack"
          aria-haspopup="menu"
          aria-expanded={anchor !== null}
          disabled={busy}
          onClick={open}
        >
          {busy ? <Icon name="spinner" size={12} className="spin" /> : <Icon name="download" size={12} />}
        </button>
      ) : (
        <button
          ref={buttonRef}
          type="button"
          className="kelvo-flat-button mc-transfer-button"
          aria-haspopup="menu"
          aria-expanded={anchor !== null}
          onClick={open}
        >
          Import
          <span aria-hidden="true" className="mc-transfer-chevron">
            ▾
          </span>
        </button>
      )}
      {anchor ? (
        <ModpackActionsMenu
          label={mode === "export" ? "Export modpack" : "Import modpack"}
          anchor={anchor}
          items={items}
          onClose={() => setAnchor(null)}
        />
      ) : null}
    </>
  );
}

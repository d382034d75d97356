// `ModpackTransferMenu`: the ways a modpack leaves or enters the launcher.
// In export mode (the instance manager's toolbar) an icon button opens
// "Save to PC" and "Create code"; in import mode (My Modpacks) "Import"
// opens "From PC" and "Via code". The
// menu is the actions menu below the button: it focuses its first item,
// cycles with the arrow keys and closes on Escape or a press outside,
// returning focus to the button.

import { useRef, useState } from "react";

import { Icon, PixelIcon } from "../../kit/icons";
import { GLYPHS } from "../ui/glyphs";
import type { LibraryInstance } from "../library/library";
import { type MenuAnchor, type MenuItem, ModpackActionsMenu } from "../library/ModpackActionsMenu";
import { ModpackCodeDialog } from "./ModpackCodeDialog";
import { type SaveDependencies, type TransferItem, transferItems, type TransferMode } from "./transfer";
import { useSaveToPc } from "./useSaveToPc";

export { useExporting } from "./useSaveToPc";

// The import button's chevron: drawn, so it adds nothing to the name.
const CHEVRON = ["........", "........", ".######.", "..####..", "...##...", "........"];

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
  const { exporting, save: saveEntry } = useSaveToPc(save);
  const [anchor, setAnchor] = useState<MenuAnchor | null>(null);
  // Sharing by code: the dialog of "Via code" or "Create code".
  const [codeDialog, setCodeDialog] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);

  const available = new Set<TransferItem["id"]>();
  if (mode === "export" && entry) available.add("save-to-pc");
  if (mode === "import" && onFromPc) available.add("from-pc");
  if (mode === "import") available.add("via-code");
  if (mode === "export" && entry) available.add("create-code");
  if (mode === "export" && entry && onInstallOnServer) available.add("install-on-server");
  const shown = transferItems(mode, available);

  const saveToPc = async () => {
    if (entry) await saveEntry(entry);
  };

  const items: MenuItem[] = shown.map((item) => ({
    label: item.label,
    disabled: item.id === "save-to-pc" && exporting,
    onSelect: () => {
      if (item.id === "save-to-pc") void saveToPc();
      if (item.id === "from-pc") onFromPc?.();
      if (item.id === "via-code" || item.id === "create-code") setCodeDialog(true);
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
          <PixelIcon grid={GLYPHS.archive} size={12} />
          Import
          <PixelIcon grid={CHEVRON} size={8} className="mc-transfer-chevron" />
        </button>
      )}
      {anchor ? (
        <ModpackActionsMenu
          label={mode === "export" ? "Export modpack" : "Import"}
          anchor={anchor}
          items={items}
          onClose={() => setAnchor(null)}
        />
      ) : null}
      {codeDialog ? <ModpackCodeDialog mode={mode} {...(entry ? { entry } : {})} onClose={() => setCodeDialog(false)} /> : null}
    </>
  );
}

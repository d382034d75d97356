// The Minecraft pages' confirmation, in the kit's dialog frame.

import { useRef } from "react";

import { Dialog } from "../../kit/Dialog";

/** `ConfirmDialog`: a title, a text, "Cancel" and a confirm button in danger style. */
export function ConfirmDialog({
  title,
  text,
  confirmLabel,
  onConfirm,
  onCancel,
}: {
  title: string;
  text: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  return (
    <Dialog
      className="mc-dialog mc-confirm-dialog"
      backdropClassName="mc-dialog-backdrop"
      onClose={onCancel}
      initialFocus={cancelRef}
    >
      {(headingId) => (
        <div className="mc-confirm">
          <h2 id={headingId} className="mc-dialog-title">
            {title}
          </h2>
          <p className="mc-dialog-text">{text}</p>
          <div className="mc-dialog-actions">
            <button ref={cancelRef} type="button" className="kelvo-button" onClick={onCancel}>
              Cancel
            </button>
            <button type="button" className="kelvo-button is-danger" onClick={onConfirm}>
              {confirmLabel}
            </button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

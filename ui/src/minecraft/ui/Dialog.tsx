// The Minecraft pages' own dialogs (editor, confirmation), drawn like the
// modal host's: a backdrop over the window, a modal dialog above it that
// grows in, Escape and a press on the backdrop itself close it, and focus
// returns to where it was when the dialog goes.

import { motion } from "motion/react";
import { type ReactNode, type RefObject, useEffect, useId, useRef } from "react";
import { createPortal } from "react-dom";

import { Icon } from "../../kit/icons";
import { windowLayer } from "../../kit/windowLayer";

export function Dialog({
  className = "",
  onClose,
  initialFocus,
  children,
}: {
  className?: string;
  onClose: () => void;
  /** The element focused when the dialog opens; the dialog itself otherwise. */
  initialFocus?: RefObject<HTMLElement | null>;
  children: (headingId: string) => ReactNode;
}) {
  const headingId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const node = dialogRef.current;
    (initialFocus?.current ?? node)?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        latestClose.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      // The dialog leaves after its exit animation; by then focus may have
      // moved on (a menu opened meanwhile). Only hand it back when it is
      // still ours or was lost with the dialog.
      const active = document.activeElement;
      if (!active || active === document.body || (node?.contains(active) ?? false)) previous?.focus();
    };
  }, [initialFocus]);

  return createPortal(
    <motion.div
      className="modal-backdrop mc-dialog-backdrop"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      transition={{ duration: 0.18 }}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <motion.div
        ref={dialogRef}
        className={`modal mc-dialog ${className}`.trim()}
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        tabIndex={-1}
        initial={{ opacity: 0, scale: 0.96, y: 12 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        exit={{ opacity: 0, scale: 0.96, y: 12 }}
        transition={{ duration: 0.18, ease: [0.4, 0, 0.2, 1] }}
      >
        <button type="button" className="modal-close" aria-label="Close dialog" title="Close dialog" onClick={onClose}>
          <Icon name="close" size={12} />
        </button>
        {children(headingId)}
      </motion.div>
    </motion.div>,
    windowLayer(),
  );
}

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
    <Dialog className="mc-confirm-dialog" onClose={onCancel} initialFocus={cancelRef}>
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

// The one dialog frame of the window: a backdrop over the window and a modal
// dialog above it that grows in. Escape and a press on the backdrop itself
// close it; focus goes to the dialog (or the element the caller names) when
// it opens, Tab and Shift+Tab stay inside it, and focus returns to where it
// was when it goes. The modal host and the
// pages' own dialogs all draw through it; callers place it inside
// `AnimatePresence` so it can animate out.

import { motion } from "motion/react";
import { type ReactNode, type RefObject, useEffect, useId, useRef } from "react";
import { createPortal } from "react-dom";

import { holdFocusIn } from "./focusTrap";
import { Icon } from "./icons";
import { windowLayer } from "./windowLayer";

export interface DialogProps {
  /** Classes of the dialog box, besides "modal". */
  className?: string;
  /** Classes of the backdrop, besides "modal-backdrop". */
  backdropClassName?: string;
  /** Marks the backdrop with `data-modal` (the modal host's id of the dialog). */
  modalId?: string;
  onClose: () => void;
  /** The element focused when the dialog opens; the dialog itself otherwise. */
  initialFocus?: RefObject<HTMLElement | null>;
  /**
   * Where the dialog is drawn: the window layer unless given; null draws it
   * where the caller renders it.
   */
  container?: Element | null;
  /** The accessible name of the close button ("Close dialog" unless given). */
  closeLabel?: string;
  /** "alertdialog" for a dialog that asks for a decision before going on. */
  role?: "dialog" | "alertdialog";
  /** The content, given the id its heading must carry (the dialog's accessible name). */
  children: (headingId: string) => ReactNode;
}

export function Dialog({
  className = "",
  backdropClassName = "",
  modalId,
  onClose,
  initialFocus,
  container,
  closeLabel = "Close dialog",
  role = "dialog",
  children,
}: DialogProps) {
  const headingId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const node = dialogRef.current;
    (initialFocus?.current ?? node)?.focus();
    const release = node ? holdFocusIn(node) : () => undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        latestClose.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      release();
      // The dialog leaves after its exit animation; by then focus may have
      // moved on (a menu opened meanwhile). Only hand it back when it is
      // still ours or was lost with the dialog.
      const active = document.activeElement;
      if (!active || active === document.body || (node?.contains(active) ?? false)) previous?.focus();
    };
  }, [initialFocus]);

  const frame = (
    <motion.div
      className={`modal-backdrop ${backdropClassName}`.trim()}
      data-modal={modalId}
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
        className={`modal ${className}`.trim()}
        role={role}
        aria-modal="true"
        aria-labelledby={headingId}
        tabIndex={-1}
        initial={{ opacity: 0, scale: 0.96, y: 12 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        exit={{ opacity: 0, scale: 0.96, y: 12 }}
        transition={{ duration: 0.18, ease: [0.4, 0, 0.2, 1] }}
      >
        <button type="button" className="modal-close" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
          <Icon name="close" size={12} />
        </button>
        {children(headingId)}
      </motion.div>
    </motion.div>
  );

  const target = container === undefined ? windowLayer() : container;
  return target === null ? frame : createPortal(frame, target);
}

// One modal at a time, above a backdrop. The screens that own a modal id
// register its content in MODAL_CONTENT; the two fixed-content dialogs of
// the frame itself are here.

import { AnimatePresence, motion } from "motion/react";
import { type ComponentType, type MouseEvent, type ReactNode, useEffect, useId, useRef } from "react";
import { createPortal } from "react-dom";

import { useAppStore } from "./AppStore";
import type { ModalId } from "./feedback";
import { Icon } from "../kit/icons";

export interface ModalContentProps {
  /** The id of the dialog's heading, for its accessible name. */
  headingId: string;
  close: () => void;
}

/** The content each modal id shows; ids without content open nothing. */
export const MODAL_CONTENT: Partial<Record<ModalId, ComponentType<ModalContentProps>>> = {
  "installation-failure": InstallationFailureDialog,
  "missing-java": MissingJavaDialog,
};

const MODAL_CLASSES: Partial<Record<ModalId, string>> = {
  "kelvo-auth": "account-modal",
  "kelvo-account": "account-modal account-settings-modal",
  "add-account": "account-modal",
  "manage-account": "account-modal",
  socials: "friends-modal socials-modal",
  "update-log": "update-log-modal",
};

export function ModalHost() {
  const { modal, closeModal } = useAppStore();
  const headingId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);
  const Content = modal ? MODAL_CONTENT[modal] : undefined;

  useEffect(() => {
    if (!Content) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") closeModal();
    };
    window.addEventListener("keydown", onKey);
    dialogRef.current?.focus();
    return () => window.removeEventListener("keydown", onKey);
  }, [Content, closeModal]);

  const layer = (
    <AnimatePresence>
      {modal && Content ? (
        <motion.div
          key={modal}
          className="modal-backdrop"
          data-modal={modal}
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.18 }}
          onMouseDown={(event: MouseEvent<HTMLDivElement>) => {
            if (event.target === event.currentTarget) closeModal();
          }}
        >
          <motion.div
            ref={dialogRef}
            className={`modal ${MODAL_CLASSES[modal] ?? ""}`.trim()}
            role="dialog"
            aria-modal="true"
            aria-labelledby={headingId}
            tabIndex={-1}
            initial={{ opacity: 0, scale: 0.96, y: 12 }}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            exit={{ opacity: 0, scale: 0.96, y: 12 }}
            transition={{ duration: 0.18, ease: [0.4, 0, 0.2, 1] }}
          >
            <button
              type="button"
              className="modal-close"
              aria-label="Close dialog"
              title="Close dialog"
              onClick={closeModal}
            >
              <Icon name="close" size={12} />
            </button>
            <Content headingId={headingId} close={closeModal} />
          </motion.div>
        </motion.div>
      ) : null}
    </AnimatePresence>
  );

  // The update log sits at the end of the document body, outside the shell
  // (and so outside its zoom).
  if (modal === "update-log") return createPortal(layer, document.body);
  return layer;
}

function FixedDialog({
  headingId,
  tone,
  heading,
  text,
  children,
}: {
  headingId: string;
  tone: "error" | "warning";
  heading: string;
  text: string;
  children: ReactNode;
}) {
  return (
    <div className={`fixed-dialog is-${tone}`}>
      <span className="fixed-dialog-icon">
        <Icon name={tone} size={22} />
      </span>
      <h2 id={headingId} className="fixed-dialog-heading">
        {heading}
      </h2>
      <p className="fixed-dialog-text">{text}</p>
      {children}
    </div>
  );
}

// Both fixed dialogs show the same text whatever opened them; their buttons
// start no work, they close the dialog and confirm with a toast.
function InstallationFailureDialog({ headingId, close }: ModalContentProps) {
  const { notify } = useAppStore();
  return (
    <FixedDialog
      headingId={headingId}
      tone="error"
      heading="Installation failed"
      text="Better Survival could not be verified because one archive returned a different checksum."
    >
      <pre className="fixed-dialog-log console-text">
        {"artifact: better-survival-core-1.4.1.jar\nexpected: 8ae7…31c2\nreceived: e44b…708a"}
      </pre>
      <div className="fixed-dialog-actions">
        <button type="button" className="kelvo-button" onClick={close}>
          Close
        </button>
        <button
          type="button"
          className="kelvo-button is-confirm"
          onClick={() => {
            close();
            notify("Download restarted", "Damaged files were removed and queued again.", "success");
          }}
        >
          Retry installation
        </button>
      </div>
    </FixedDialog>
  );
}

function MissingJavaDialog({ headingId, close }: ModalContentProps) {
  const { notify } = useAppStore();
  return (
    <FixedDialog
      headingId={headingId}
      tone="warning"
      heading="Java runtime not found"
      text="Minecraft 1.21.1 needs Java 21. Choose an installed runtime or let the launcher manage one automatically."
    >
      <div className="fixed-dialog-option kelvo-sunken">
        <Icon name="java" size={18} />
        <div>
          <strong>Managed runtime</strong>
          <span>Java 21 · Temurin · ~190 MB</span>
        </div>
        <Icon name="check" size={14} className="fixed-dialog-check" />
      </div>
      <div className="fixed-dialog-actions">
        <button
          type="button"
          className="kelvo-button"
          onClick={() => {
            close();
            notify("Folder selected", "A native folder picker would be opened to choose the Java runtime.", "success");
          }}
        >
          Browse manually
        </button>
        <button
          type="button"
          className="kelvo-button is-confirm"
          onClick={() => {
            close();
            notify("Runtime queued", "Java 21 was added to the download queue.", "success");
          }}
        >
          Install Java
        </button>
      </div>
    </FixedDialog>
  );
}

// One modal at a time, in the kit's dialog frame. The screens that own a
// modal id register its content in MODAL_CONTENT; the two fixed-content
// dialogs of the frame itself are here.

import { AnimatePresence } from "motion/react";
import type { ComponentType, ReactNode } from "react";

import { Dialog } from "../kit/Dialog";
import { Icon } from "../kit/icons";
import { useAppMembers } from "./AppStore";
import type { ModalId } from "./feedback";
import { UpdateLogDialog } from "./UpdateLogDialog";

export interface ModalContentProps {
  /** The id of the dialog's heading, for its accessible name. */
  headingId: string;
  close: () => void;
}

/** The content each modal id shows; ids without content open nothing. */
export const MODAL_CONTENT: Partial<Record<ModalId, ComponentType<ModalContentProps>>> = {
  "installation-failure": InstallationFailureDialog,
  "missing-java": MissingJavaDialog,
  "update-log": UpdateLogDialog,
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
  const { modal, closeModal } = useAppMembers("modal", "closeModal");
  const Content = modal ? MODAL_CONTENT[modal] : undefined;
  return (
    <AnimatePresence>
      {modal && Content ? (
        <Dialog
          key={modal}
          modalId={modal}
          className={MODAL_CLASSES[modal] ?? ""}
          onClose={closeModal}
          // The update log sits at the end of the document body, outside the
          // shell (and so outside its zoom); the others where the host is.
          container={modal === "update-log" ? document.body : null}
        >
          {(headingId) => <Content headingId={headingId} close={closeModal} />}
        </Dialog>
      ) : null}
    </AnimatePresence>
  );
}

/** A button of a fixed dialog: it closes the dialog, and with `toast` confirms with a success toast. */
interface FixedDialogAction {
  label: string;
  confirm?: boolean;
  toast?: readonly [title: string, message: string];
}

function FixedDialog({
  headingId,
  close,
  tone,
  heading,
  text,
  children,
  actions,
}: ModalContentProps & {
  tone: "error" | "warning";
  heading: string;
  text: string;
  children: ReactNode;
  actions: readonly FixedDialogAction[];
}) {
  const { notify } = useAppMembers("notify");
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
      <div className="fixed-dialog-actions">
        {actions.map(({ label, confirm, toast }) => (
          <button
            key={label}
            type="button"
            className={confirm ? "kelvo-button is-confirm" : "kelvo-button"}
            onClick={() => {
              close();
              if (toast) notify(toast[0], toast[1], "success");
            }}
          >
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

// Both fixed dialogs show the same text whatever opened them; their buttons
// start no work, they close the dialog and confirm with a toast.
function InstallationFailureDialog({ headingId, close }: ModalContentProps) {
  return (
    <FixedDialog
      headingId={headingId}
      close={close}
      tone="error"
      heading="Installation failed"
      text="Better Survival could not be verified because one archive returned a different checksum."
      actions={[
        { label: "Close" },
        {
          label: "Retry installation",
          confirm: true,
          toast: ["Download restarted", "Damaged files were removed and queued again."],
        },
      ]}
    >
      <pre className="fixed-dialog-log console-text">
        {"artifact: better-survival-core-1.4.1.jar\nexpected: 8ae7…31c2\nreceived: e44b…708a"}
      </pre>
    </FixedDialog>
  );
}

function MissingJavaDialog({ headingId, close }: ModalContentProps) {
  return (
    <FixedDialog
      headingId={headingId}
      close={close}
      tone="warning"
      heading="Java runtime not found"
      text="Minecraft 1.21.1 needs Java 21. Choose an installed runtime or let the launcher manage one automatically."
      actions={[
        {
          label: "Browse manually",
          toast: ["Folder selected", "A native folder picker would be opened to choose the Java runtime."],
        },
        { label: "Install Java", confirm: true, toast: ["Runtime queued", "Java 21 was added to the download queue."] },
      ]}
    >
      <div className="fixed-dialog-option kelvo-sunken">
        <Icon name="java" size={18} />
        <div>
          <strong>Managed runtime</strong>
          <span>Java 21 · Temurin · ~190 MB</span>
        </div>
        <Icon name="check" size={14} className="fixed-dialog-check" />
      </div>
    </FixedDialog>
  );
}

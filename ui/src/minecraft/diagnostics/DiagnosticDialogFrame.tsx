// `DiagnosticDialogFrame`: the frame the compatibility and crash-help
// dialogs share, in the kit's dialog: a warning glyph, the title (and a
// second line), a close button named "Close diagnostics", and focus on the
// first enabled button of the content when it opens.

import { type ReactNode, type RefObject, useMemo, useRef } from "react";

import { Dialog } from "../../kit/Dialog";
import { Icon } from "../../kit/icons";

export function DiagnosticDialogFrame({
  title,
  subtitle,
  className = "",
  onClose,
  children,
}: {
  title: string;
  subtitle?: string;
  className?: string;
  /** Called for Escape, the backdrop and the close button; the caller may refuse while busy. */
  onClose: () => void;
  children: ReactNode;
}) {
  const bodyRef = useRef<HTMLDivElement>(null);
  // Read when the dialog opens, after the content is in place.
  const firstButton = useMemo(
    () =>
      ({
        get current() {
          return bodyRef.current?.querySelector<HTMLElement>("button:not([disabled])") ?? null;
        },
      }) as RefObject<HTMLElement | null>,
    [],
  );
  return (
    <Dialog
      className={`mc-dialog mc-diagnostic-dialog ${className}`.trim()}
      backdropClassName="mc-dialog-backdrop"
      closeLabel="Close diagnostics"
      onClose={onClose}
      initialFocus={firstButton}
    >
      {(headingId) => (
        <div ref={bodyRef} className="mc-diagnostic">
          <header className="mc-diagnostic-head">
            <span className="mc-diagnostic-glyph" aria-hidden="true">
              <Icon name="warning" size={16} />
            </span>
            <div>
              <h2 id={headingId} className="mc-dialog-title">
                {title}
              </h2>
              {subtitle ? <p className="mc-diagnostic-subtitle">{subtitle}</p> : null}
            </div>
          </header>
          {children}
        </div>
      )}
    </Dialog>
  );
}

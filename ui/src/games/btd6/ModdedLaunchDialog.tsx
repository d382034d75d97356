// The confirmation before every modded launch. It starts unchecked each time
// it opens and is never remembered; the backdrop, the close button and
// "Cancel" cancel, only "LAUNCH MODDED" confirms.

import { useState } from "react";

import { Dialog } from "../../kit/Dialog";

export function ModdedLaunchDialog({
  count,
  busy,
  onCancel,
  onConfirm,
}: {
  count: number;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const [understood, setUnderstood] = useState(false);
  return (
    <Dialog className="btd6-launch-dialog gp-dialog" role="alertdialog" closeLabel="Cancel launch" onClose={onCancel}>
      {(headingId) => (
        <div className="btd6-dialog-body">
          <header className="gp-dialog-header">
            <span className="gp-kicker">MODDED LAUNCH SAFETY</span>
            <h2 id={headingId}>Review before launch</h2>
            <p>Required whenever community DLLs are enabled.</p>
            <span className="btd6-badge">REQUIRED</span>
          </header>
          <section className="btd6-risk">
            <strong>Account flag and ban risk</strong>
            <p>
              Bloons TD 6 mods are unofficial. Ninja Kiwi may flag, restrict or ban an account that uses modified game files—even
              if Kelvo scanned every DLL.
            </p>
          </section>
          <ul className="btd6-facts">
            <li>
              <strong>Fresh security scan</strong>
              <span>
                {count} enabled {count === 1 ? "mod" : "mods"} checked again before launch.
              </span>
            </li>
            <li>
              <strong>Private play only</strong>
              <span>Use a separate modded account and avoid public/co-op games.</span>
            </li>
            <li>
              <strong>Malware protection</strong>
              <span>Scanning reduces file risk, but cannot make an account ban-safe.</span>
            </li>
          </ul>
          <label className="btd6-check">
            <input type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />
            <span>
              <strong>I understand the risk</strong>
              <span>My account can be flagged, restricted or banned.</span>
            </span>
          </label>
          <footer className="gp-dialog-actions">
            <span>{understood ? "Risk acknowledged — ready to scan" : "Confirmation required to continue"}</span>
            <button type="button" className="kelvo-button" disabled={busy} onClick={onCancel}>
              Cancel
            </button>
            <button type="button" className="kelvo-button is-danger btd6-primary" disabled={!understood || busy} onClick={onConfirm}>
              {busy ? "SCANNING MODS..." : "LAUNCH MODDED"}
            </button>
          </footer>
        </div>
      )}
    </Dialog>
  );
}

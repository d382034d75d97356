// The maintenance gate: asks for the public status at start and every 30
// seconds, leaves each new announcement as a notification, and while the
// services are down covers the whole window with the maintenance screen.
// A launcher that cannot reach the backend never blocks.

import "./maintenance.css";

import { useEffect, useLayoutEffect, useRef, useState } from "react";

import { startPolling } from "../../foundation/polling";
import { useAppMembers } from "../../shell/AppStore";
import { fetchPublicStatus, formatPlannedReturn, type PublicStatus, STATUS_POLL_MS, announcementNotification } from "./status";

export interface MaintenanceGateProps {
  /** Tests: the status source and the interval. */
  fetchStatus?: () => Promise<PublicStatus | null>;
  intervalMs?: number;
}

export function MaintenanceGate({ fetchStatus = fetchPublicStatus, intervalMs = STATUS_POLL_MS }: MaintenanceGateProps) {
  const { pushNotification } = useAppMembers("pushNotification");
  const [status, setStatus] = useState<PublicStatus | null>(null);
  const lastAnnouncement = useRef<string | null>(null);
  const push = useRef(pushNotification);
  push.current = pushNotification;

  useEffect(() => {
    let live = true;
    const stop = startPolling(async () => {
      const next = await fetchStatus();
      if (!live || next === null) return;
      setStatus(next);
      if (typeof next.announcementId === "string" && next.announcementId !== lastAnnouncement.current) {
        lastAnnouncement.current = next.announcementId;
        push.current(announcementNotification({ ...next, announcementId: next.announcementId }));
      }
    }, intervalMs);
    return () => {
      live = false;
      stop();
    };
  }, [fetchStatus, intervalMs]);

  return status?.maintenance ? <MaintenanceScreen plannedOnlineAt={status.plannedOnlineAt} /> : null;
}

/** Marks every sibling of the screen and of its ancestors up to the body inert; answers the undo. */
function isolate(node: HTMLElement): () => void {
  const changed: Element[] = [];
  for (let el: HTMLElement | null = node; el && el !== document.body; el = el.parentElement) {
    const parent: HTMLElement | null = el.parentElement;
    if (!parent) break;
    for (const sibling of Array.from(parent.children) as Element[]) {
      if (sibling === el || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      changed.push(sibling);
    }
  }
  return () => {
    for (const el of changed) el.removeAttribute("inert");
  };
}

export function MaintenanceScreen({ plannedOnlineAt }: { plannedOnlineAt?: string | undefined }) {
  const ref = useRef<HTMLElement>(null);
  const planned = formatPlannedReturn(plannedOnlineAt);

  useLayoutEffect(() => {
    const node = ref.current;
    if (!node) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const undo = isolate(node);
    node.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      event.preventDefault();
      node.focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      undo();
      if (before && before.isConnected) before.focus();
    };
  }, []);

  return (
    <section
      ref={ref}
      className="maintenance-screen"
      role="dialog"
      aria-modal="true"
      aria-labelledby="maintenance-heading"
      aria-describedby="maintenance-text"
      tabIndex={-1}
    >
      <header className="maintenance-header">
        <span className="maintenance-brand">
          <img src="/kelvo-launcher-icon.svg" alt="" className="maintenance-logo" />
          <strong>KELVO</strong>
          <span>LAUNCHER</span>
        </span>
        <span className="maintenance-badge">Scheduled maintenance</span>
      </header>
      <div className="maintenance-main">
        <div className="maintenance-copy">
          <p className="maintenance-eyebrow">A NEW UPDATE IS ON ITS WAY</p>
          <h1 id="maintenance-heading">
            We'll be
            <br />
            right back.
          </h1>
          <p id="maintenance-text">
            We're updating Kelvo and improving account security. Online services are taking a short break while we get everything
            ready.
          </p>
        </div>
        <aside className="maintenance-return" aria-label="Planned return">
          <p className="maintenance-return-label">PLANNED RETURN</p>
          {planned ? (
            <>
              <p className="maintenance-return-date">{planned.date}</p>
              <p className="maintenance-return-time">
                <time dateTime={plannedOnlineAt}>{planned.time}</time>
              </p>
              <p className="maintenance-return-zone">
                {planned.zone} · Europe/Berlin
              </p>
            </>
          ) : (
            <p className="maintenance-return-date">Time to be announced</p>
          )}
          <p className="maintenance-return-note">
            An estimate, not a countdown.
            <br />
            We'll reopen when the update is ready.
          </p>
        </aside>
      </div>
      <footer className="maintenance-footer">
        <span>Thanks for sticking with Kelvo.</span>
        <span>SEE YOU SOON ↗</span>
      </footer>
    </section>
  );
}

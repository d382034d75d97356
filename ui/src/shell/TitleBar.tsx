// The frame's title bar across the top of the main column. The window has
// no system frame, so the bar moves and maximises it and holds the window
// buttons. Left to right: the players-online area, a spacer, the download
// area, the notification area, the entries other parts of the window add
// (the social pages' profile menu) and the window controls. At most one
// panel is open at a time (titleBarPanels.ts).

import { type MouseEvent, useEffect, useMemo, useRef, useState } from "react";

import { currentWindow } from "../foundation/shell";
import { useAppMembers, useAppStore } from "./AppStore";
import { DownloadButton, DownloadManagerPopover } from "./DownloadManager";
import { unreadSocialCount } from "./feedback";
import { Icon } from "../kit/icons";
import { titleBarEntries } from "../games/registry";
import { NotificationBell, NotificationCenter, type UpdateCardsSlot } from "./NotificationCenter";
import { PlayersOnlineIndicator } from "./PlayersOnlineIndicator";
import { type TitleBarPanel, TitleBarPanelContext, type TitleBarPanels } from "./titleBarPanels";

export type { TitleBarPanel } from "./titleBarPanels";

const NO_DRAG = "button, a, input, select, textarea, [data-no-drag]";

function ignoreFailure(work: () => Promise<unknown>): void {
  try {
    void work().catch(() => undefined);
  } catch {
    // Outside the desktop app there is no window to move.
  }
}

/** True when a press at `target` should move the window. */
export function isDragTarget(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(NO_DRAG) === null;
}

export function TitleBar({ update }: { update?: UpdateCardsSlot | undefined }) {
  const [panel, setPanel] = useState<TitleBarPanel | null>(null);
  const barRef = useRef<HTMLElement>(null);
  const panels = useMemo<TitleBarPanels>(
    () => ({
      open: panel,
      toggle: (which: TitleBarPanel) => setPanel((open) => (open === which ? null : which)),
      closeAll: () => setPanel(null),
    }),
    [panel],
  );
  const { toggle } = panels;

  useEffect(() => {
    if (panel === null) return;
    const onPointer = (event: globalThis.MouseEvent) => {
      const target = event.target as Node | null;
      if (target && !barRef.current?.contains(target)) setPanel(null);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setPanel(null);
    };
    window.addEventListener("mousedown", onPointer);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onPointer);
      window.removeEventListener("keydown", onKey);
    };
  }, [panel]);

  // The second press of a double click toggles maximise; the window
  // manager's move grab would otherwise swallow the double click itself.
  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0 || !isDragTarget(event.target)) return;
    if (event.detail === 2) ignoreFailure(() => currentWindow.toggleMaximize());
    else if (event.detail === 1) ignoreFailure(() => currentWindow.startDragging());
  };

  return (
    <TitleBarPanelContext.Provider value={panels}>
      <header className="launcher-titlebar" ref={barRef} onMouseDown={onMouseDown}>
        <PlayersOnlineIndicator />
        <div className="titlebar-spacer" />
        <div className="titlebar-area titlebar-downloads" data-no-drag="true">
          <DownloadButton open={panel === "downloads"} onToggle={() => toggle("downloads")} />
          {panel === "downloads" ? <DownloadManagerPopover /> : null}
        </div>
        <div className="titlebar-area titlebar-social" data-no-drag="true">
          <SocialButton onOpen={() => setPanel(null)} />
        </div>
        {/* Its panel's items take presses (they mark a notification read), so
            a press there must not start a window move either. */}
        <div className="titlebar-area titlebar-notifications" data-no-drag="true">
          <NotificationBell open={panel === "notifications"} onToggle={() => toggle("notifications")} update={update} />
          {panel === "notifications" ? <NotificationCenter onClose={() => setPanel(null)} update={update} /> : null}
        </div>
        {titleBarEntries().map((Entry, index) => (
          <Entry key={index} />
        ))}
        <div className="titlebar-window-controls" data-no-drag="true">
          <button type="button" aria-label="Minimize window" title="Minimize" onClick={() => ignoreFailure(() => currentWindow.minimize())}>
            <Icon name="minimize" size={12} />
          </button>
          <button
            type="button"
            aria-label="Maximize or restore window"
            title="Maximize / Restore"
            onClick={() => ignoreFailure(() => currentWindow.toggleMaximize())}
          >
            <Icon name="maximize" size={12} />
          </button>
          <button type="button" className="is-close" aria-label="Close window" title="Close" onClick={() => ignoreFailure(() => currentWindow.close())}>
            <Icon name="close" size={12} />
          </button>
        </div>
      </header>
    </TitleBarPanelContext.Provider>
  );
}

/** The social button: unread social notifications, and the friends hub on "friends". */
function SocialButton({ onOpen }: { onOpen: () => void }) {
  const unread = useAppStore((s) => unreadSocialCount(s.notifications));
  const active = useAppStore((s) => s.modal === "socials");
  const { openSocials } = useAppMembers("openSocials");
  const label = unread > 0 ? `Kelvo Social, ${unread} unread` : "Kelvo Social";
  return (
    <button
      type="button"
      className={`titlebar-icon-button titlebar-social-button${unread > 0 ? " is-highlighted" : ""}${active ? " is-open" : ""}`}
      aria-label={label}
      title="Kelvo Social"
      onClick={() => {
        onOpen();
        openSocials("friends");
      }}
    >
      <Icon name="social" size={14} />
      {unread > 0 ? <span className="titlebar-badge">{unread > 99 ? "99+" : unread}</span> : null}
    </button>
  );
}

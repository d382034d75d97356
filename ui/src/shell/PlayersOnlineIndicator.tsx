// The players-online area of the title bar: a status dot, the label and the
// "Launcher network" panel with the count and a refresh button. The presence
// behind it runs for as long as the bar does (launcherPresence.ts).

import { Icon } from "../kit/icons";
import { presenceLabel, usePlayersOnline } from "./launcherPresence";
import { useTitleBarPanel } from "./titleBarPanels";

const formatCount = (n: number) => new Intl.NumberFormat().format(n);

export function PlayersOnlineIndicator() {
  const { snapshot, refreshing, refresh } = usePlayersOnline();
  const { open, toggle } = useTitleBarPanel();
  const isOpen = open === "network";
  const online = snapshot.status === "online";
  return (
    <div className="titlebar-area titlebar-presence" data-no-drag="true" data-status={snapshot.status}>
      <button
        type="button"
        className={`titlebar-presence-button${isOpen ? " is-open" : ""}`}
        aria-expanded={isOpen}
        aria-haspopup="dialog"
        onClick={() => toggle("network")}
      >
        <span className={`presence-dot${online ? " is-online" : ""}`} aria-hidden="true" />
        <span className="presence-label">{presenceLabel(snapshot, formatCount)}</span>
        <span className="presence-chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {isOpen ? (
        <section className="titlebar-panel presence-panel panel" role="dialog" aria-label="Launcher network">
          <header className="titlebar-panel-header">
            <div>
              <h2>Launcher network</h2>
            </div>
            <button
              type="button"
              className="titlebar-panel-icon presence-refresh"
              aria-label="Refresh network status"
              title="Refresh"
              disabled={refreshing || snapshot.status === "unconfigured"}
              onClick={refresh}
            >
              <Icon name={refreshing ? "spinner" : "refresh"} size={12} className={refreshing ? "spin" : undefined} />
            </button>
          </header>
          <strong className="presence-count">
            {snapshot.onlineCount !== null ? formatCount(snapshot.onlineCount) : "—"}
          </strong>
          <p className="presence-message">{online ? "Launchers online now" : snapshot.message}</p>
        </section>
      ) : null}
    </div>
  );
}

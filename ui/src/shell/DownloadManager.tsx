// The download manager of the title bar: a button with the active count and
// overall percent, and the panel listing every job of this window.

import type { CSSProperties } from "react";

import { shallowEqual } from "../foundation/store";
import { useAppStore, useDownloads } from "./AppStore";
import { type DownloadEntry, type DownloadStatus, clearFinishedDownloads, summarizeDownloads } from "./feedback";
import { Icon, type IconName } from "../kit/icons";

const STATUS_ICON: Record<DownloadStatus, IconName> = {
  queued: "clock",
  downloading: "download",
  paused: "pause",
  complete: "check",
  failed: "error",
};

export function DownloadButton({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  const { active, percent } = useDownloads(summarizeDownloads, shallowEqual);
  const label = active > 0 ? `${active} active downloads, ${percent}% complete` : "Downloads";
  return (
    <button
      type="button"
      className={`titlebar-icon-button download-button${active > 0 ? " is-active" : ""}${open ? " is-open" : ""}`}
      aria-label={label}
      title="Download manager"
      aria-expanded={open}
      aria-haspopup="dialog"
      style={{ "--download-fill": `${percent}%` } as CSSProperties}
      onClick={onToggle}
    >
      <span className="download-button-fill" aria-hidden="true" />
      <Icon name="download" size={14} />
      {active > 0 ? <span className="titlebar-badge">{active}</span> : null}
    </button>
  );
}

function rightLabel(e: DownloadEntry): string {
  if (e.status === "complete") return "DONE";
  if (e.status === "failed") return "FAILED";
  return `${e.progress}%`;
}

function footerLabel(e: DownloadEntry): string {
  if (e.status === "queued") return "Waiting";
  if (e.status === "complete") return "Installed";
  if (e.status === "failed") return "Installation stopped";
  return e.speed ?? "Downloading";
}

export function DownloadManagerPopover() {
  const downloads = useDownloads();
  const setDownloads = useAppStore((s) => s.setDownloads);
  const { active, percent, hasFinished } = summarizeDownloads(downloads);
  let summary = "Queue is empty";
  if (active > 0) summary = `${active} active · ${percent}% overall`;
  else if (downloads.length > 0) summary = "No active downloads";

  return (
    <section className="titlebar-panel download-manager panel" role="dialog" aria-label="Downloads">
      <header className="titlebar-panel-header">
        <div>
          <h2>Downloads</h2>
          <span className="download-summary">{summary}</span>
        </div>
        {active > 0 ? <span className="download-overall">{percent}%</span> : null}
      </header>

      {downloads.length === 0 ? (
        <div className="titlebar-panel-empty">
          <Icon name="download" size={22} />
          <strong>No downloads yet</strong>
          <span>Installed mods and modpacks will appear here.</span>
        </div>
      ) : (
        <ul className={`download-list${downloads.length > 3 ? " is-overflowing" : ""}`}>
          {downloads.map((e) => (
            <li key={e.id} className={`download-row is-${e.status}`} data-download-id={e.id} data-status={e.status}>
              <span className="download-row-icon">
                <Icon name={STATUS_ICON[e.status]} size={12} />
              </span>
              <div className="download-row-body">
                <div className="download-row-head">
                  <strong className="download-row-title">{e.title}</strong>
                  <span className="download-row-progress">{rightLabel(e)}</span>
                </div>
                <p className="download-row-detail">{e.detail}</p>
                <div
                  className="download-track"
                  role="progressbar"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={e.progress}
                  aria-label={e.title}
                >
                  <span style={{ width: `${e.progress}%` }} />
                </div>
                <div className="download-row-foot">
                  <span className="download-row-speed">{footerLabel(e)}</span>
                  <span className="download-row-remaining">{e.remaining ?? ""}</span>
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}

      {hasFinished ? (
        <footer className="titlebar-panel-footer">
          <span />
          <button type="button" className="titlebar-panel-link" onClick={() => setDownloads(clearFinishedDownloads)}>
            Clear finished
          </button>
        </footer>
      ) : null}
    </section>
  );
}

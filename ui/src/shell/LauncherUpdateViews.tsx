// Where the launcher update shows: the update card and the error card of the
// notification center (fed by the title bar's controller), and the launcher
// section of the Settings page (with a controller of its own).

import type { ReactNode } from "react";

import { Icon } from "../kit/icons";
import { Switch } from "../kit/Switch";
import { getSettingsStore, useLauncherSettings } from "../settings/settings";
import { useAppMembers } from "./AppStore";
import { formatUpdateBytes, type LauncherUpdateController, useLauncherUpdateController } from "./launcherUpdate";
import type { UpdateCardsSlot } from "./NotificationCenter";

const CARD_LABEL: Record<string, string> = {
  available: "Launcher update available",
  downloading: "Downloading update",
  installing: "Installing update",
};

export const NO_ERROR_TEXT = "The launcher could not contact the update service.";

/** The update card while an update is offered, downloading or installing. */
export function LauncherUpdateCard({ update }: { update: LauncherUpdateController }) {
  const offer = update.availableUpdate;
  if (!offer || !["available", "downloading", "installing"].includes(update.status)) return null;
  const busy = update.status === "downloading" || update.status === "installing";
  return (
    <li className={`launcher-update-card status-${update.status}`}>
      <header>
        <span className="launcher-update-icon">
          <Icon name="download" size={14} />
        </span>
        <div>
          <small>{CARD_LABEL[update.status]}</small>
          <strong>{offer.name}</strong>
          <span>v{offer.version}</span>
        </div>
      </header>
      <p>{offer.description}</p>
      {busy ? (
        <div className="launcher-update-progress">
          <div className="launcher-update-bar">
            <span style={{ width: `${update.progress}%` }} />
          </div>
          <footer>
            <span>{update.status === "installing" ? "Installing and restarting..." : `${update.progress}% downloaded`}</span>
            <span>
              {typeof update.totalBytes === "number" && update.totalBytes !== 0
                ? `${formatUpdateBytes(update.downloadedBytes)} / ${formatUpdateBytes(update.totalBytes)}`
                : ""}
            </span>
          </footer>
        </div>
      ) : (
        <button type="button" className="launcher-update-button" onClick={() => void update.installUpdate()}>
          Update now
        </button>
      )}
    </li>
  );
}

/** The error card, for failed checks, downloads and installations alike. */
export function LauncherUpdateErrorCard({ update }: { update: LauncherUpdateController }) {
  if (update.status !== "error") return null;
  return (
    <li className="launcher-update-state is-error">
      <strong>Update check failed</strong>
      <p>{update.error ?? NO_ERROR_TEXT}</p>
      <button type="button" className="launcher-update-button" onClick={() => void update.openManualDownload()}>
        Download manually
      </button>
    </li>
  );
}

/** What the title bar lends its notification center: the cards and the check state. */
export function updateCardsSlot(update: LauncherUpdateController): UpdateCardsSlot {
  const showsCard =
    update.status === "error" ||
    (update.availableUpdate !== null && ["available", "downloading", "installing"].includes(update.status));
  const cards: ReactNode =
    update.status === "error" ? <LauncherUpdateErrorCard update={update} /> : <LauncherUpdateCard update={update} />;
  return {
    cards: showsCard ? cards : null,
    cardCount: showsCard ? 1 : 0,
    checking: update.status === "checking",
    busy: update.status === "downloading" || update.status === "installing",
    check: () => void update.checkForUpdates(),
  };
}

/** The title bar's controller, alive for the window's life. */
export function useTitleBarUpdate(): UpdateCardsSlot {
  return updateCardsSlot(useLauncherUpdateController());
}

/** The version block's badge. */
export function updateStatusTag(update: LauncherUpdateController): { text: string; tone: "purple" | "neutral" } {
  if (update.status === "available" && update.availableUpdate)
    return { text: `UPDATE ${update.availableUpdate.version}`, tone: "purple" };
  if (update.status === "checking") return { text: "CHECKING", tone: "neutral" };
  if (update.status === "error") return { text: "CHECK FAILED", tone: "neutral" };
  return { text: "CURRENT", tone: "neutral" };
}

function actionLabel(update: LauncherUpdateController): string {
  if (update.status === "available") return "Update now";
  if (update.status === "downloading") return `${update.progress}%`;
  if (update.status === "installing") return "Installing";
  return "Check now";
}

/** The version block: "KELVO LAUNCHER", the running version, its badge and the update log; `children` adds buttons. */
export function LauncherVersionHeader({ update, children }: { update: LauncherUpdateController; children?: ReactNode }) {
  const { openModal } = useAppMembers("openModal");
  const tag = updateStatusTag(update);
  return (
    <header className="settings-group-header settings-version">
      <span className="settings-kicker">KELVO LAUNCHER</span>
      <h2 id="settings-group-launcher">v{update.currentVersion}</h2>
      <span className={`settings-tag tone-${tag.tone}`}>{tag.text}</span>
      <button type="button" className="update-log-open" onClick={() => openModal("update-log")}>
        Update log
      </button>
      {children}
    </header>
  );
}

/** The "Automatic update checks" and "Launcher update" rows. */
export function LauncherUpdateRows({ update }: { update: LauncherUpdateController }) {
  const automatic = useLauncherSettings((s) => s.automaticUpdateChecks);
  const busy = update.status === "checking" || update.status === "downloading" || update.status === "installing";
  const description = update.availableUpdate
    ? `${update.availableUpdate.name} is ready to install.`
    : (update.error ?? "Signed stable channel · GitHub releases");
  return (
    <>
      <li className="settings-row">
        <div className="settings-row-text">
          <span className="settings-row-title">Automatic update checks</span>
          <span className="settings-row-description">
            Check the signed stable release when Kelvo opens and every 15 minutes.
          </span>
        </div>
        <div className="settings-row-control">
          <Switch
            checked={automatic}
            label="Automatic update checks"
            onChange={(on) => getSettingsStore().update({ automaticUpdateChecks: on })}
          />
        </div>
      </li>
      <li className="settings-row">
        <div className="settings-row-text">
          <span className="settings-row-title">Launcher update</span>
          <span className="settings-row-description">{description}</span>
        </div>
        <div className="settings-row-control">
          <button
            type="button"
            className={`settings-v2-action${update.status === "available" ? " is-primary" : ""}`}
            disabled={busy}
            onClick={() => void (update.status === "available" ? update.installUpdate() : update.checkForUpdates())}
          >
            <Icon
              name={busy ? "spinner" : update.status === "available" ? "download" : "refresh"}
              size={12}
              className={busy ? "spin" : undefined}
            />
            {actionLabel(update)}
          </button>
        </div>
      </li>
    </>
  );
}

/** The launcher's update section on its own, with its own controller. */
export function LauncherUpdateGroup() {
  const update = useLauncherUpdateController();
  return (
    <section className="settings-group panel settings-launcher" aria-labelledby="settings-group-launcher">
      <LauncherVersionHeader update={update} />
      <ul className="settings-rows">
        <LauncherUpdateRows update={update} />
      </ul>
    </section>
  );
}

// A Thunderstore game's home: detection, the launch of the active modpack
// (or vanilla without one), and the feature cards. The running mark follows
// the game's "launch-status" events for as long as the page is shown.

import { useCallback, useEffect, useMemo, useState } from "react";

import type { ThunderstoreInstallation } from "../../foundation";
import { Icon } from "../../kit/icons";
import { useAppMembers } from "../../shell/AppStore";
import { failureText, thunderstoreBackend } from "./backend";
import { FeatureCardMarquee } from "../common/FeatureCardMarquee";
import { useRunningMark } from "../common/useRunningMark";
import type { ThunderstoreGameInfo } from "./gameTable";
import { pickActive, readActiveId, readModpacks } from "./modpacks";

export function ThunderstoreHomePage({ game }: { game: ThunderstoreGameInfo }) {
  const { notify, setPage } = useAppMembers("notify", "setPage");
  const backend = useMemo(() => thunderstoreBackend(game), [game]);
  const [installation, setInstallation] = useState<ThunderstoreInstallation | null>(null);
  const [detecting, setDetecting] = useState(true);
  const [running, setRunning] = useRunningMark(game.slug);
  const active = useMemo(() => pickActive(readModpacks(game.slug), readActiveId(game.slug)), [game.slug]);

  const detect = useCallback(() => {
    setDetecting(true);
    backend
      .detect()
      .then(setInstallation, () => setInstallation(null))
      .finally(() => setDetecting(false));
  }, [backend]);
  useEffect(detect, [detect]);

  const installed = installation?.installed === true;
  const count = active?.packageIds.length ?? 0;

  const launch = () => {
    if (!installed) {
      void backend.openStore().catch(() => undefined);
      return;
    }
    setRunning(true);
    backend.launch(active?.id ?? null, active ? [...active.packageIds] : []).then(
      (result) => {
        const message =
          result.modded && active
            ? `${active.name} started with ${result.installedPackages} packages on Steam build ${result.versionId}.`
            : `Steam build ${result.versionId} is running without mods.`;
        notify(`${game.displayName} started`, message, "success");
      },
      (error: unknown) => {
        setRunning(false);
        notify("Launch failed", failureText(error), "error");
      },
    );
  };

  return (
    <section className="ts-page ts-home" data-game={game.slug} aria-labelledby={`ts-home-${game.slug}`}>
      <header className="ts-hero panel">
        <div className="ts-hero-text">
          <span className="ts-kicker">Steam · Thunderstore</span>
          <h1 id={`ts-home-${game.slug}`}>{game.displayName}</h1>
          <p>{game.introduction}</p>
          <p className="ts-detection" data-testid="ts-detection">
            {detecting
              ? "Checking the installation…"
              : installed
                ? `Installed · Build ${installation?.buildId ?? "Steam"}`
                : "Not detected"}
          </p>
        </div>
        <div className="ts-hero-actions">
          <button
            type="button"
            className={`ts-icon-button${detecting ? " is-spinning" : ""}`}
            aria-label={`Refresh ${game.displayName} detection`}
            onClick={detect}
            disabled={detecting}
          >
            <Icon name="refresh" size={14} />
          </button>
          <button
            type="button"
            className="ts-launch-button"
            data-testid="ts-launch"
            disabled={detecting || running}
            onClick={launch}
          >
            {running ? (
              <>
                <Icon name="spinner" size={14} className="ts-spin" />
                <span className="ts-launch-title">RUNNING</span>
              </>
            ) : installed ? (
              <>
                <span className="ts-launch-title">LAUNCH GAME</span>
                <span className="ts-launch-line">{count} PACKAGES SELECTED</span>
              </>
            ) : (
              <>
                <span className="ts-launch-title">OPEN IN STEAM</span>
                <span className="ts-launch-line">GAME NOT DETECTED</span>
              </>
            )}
          </button>
          {active ? (
            <button type="button" className="ts-secondary-button" onClick={() => setPage("modpacks")}>
              MODPACK
            </button>
          ) : null}
        </div>
      </header>
      <FeatureCardMarquee cards={game.featureCards} onOpen={(card) => setPage(card.page)} />
    </section>
  );
}

// A Thunderstore game's home: detection, the launch of the active modpack
// (or vanilla without one), and the feature cards. The running mark follows
// the game's "launch-status" events for as long as the page is shown.

import { useCallback, useEffect, useMemo, useState } from "react";

import type { ThunderstoreInstallation } from "../../foundation";
import { useAppMembers } from "../../shell/AppStore";
import { failureText, thunderstoreBackend } from "./backend";
import { FeatureCardMarquee } from "../common/FeatureCardMarquee";
import { GameHomePage } from "../common/GameHero";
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
    <GameHomePage
      className="ts-home"
      dataGame={game.slug}
      titleId={`ts-home-${game.slug}`}
      words={{ kicker: "Steam · Thunderstore", title: game.displayName, text: game.introduction }}
      detail={
        <p className="ts-detection" data-testid="ts-detection">
          {detecting ? "Checking the installation…" : installed ? `Installed · Build ${installation?.buildId ?? "Steam"}` : "Not detected"}
        </p>
      }
      refresh={{ label: `Refresh ${game.displayName} detection`, busy: detecting, onClick: detect }}
      launch={{
        testId: "ts-launch",
        disabled: detecting || running,
        running,
        title: installed ? "LAUNCH GAME" : "OPEN IN STEAM",
        line: installed ? `${count} PACKAGES SELECTED` : "GAME NOT DETECTED",
        onClick: launch,
      }}
      actions={
        active ? (
          <button type="button" className="kelvo-button" onClick={() => setPage("modpacks")}>
            MODPACK
          </button>
        ) : null
      }
    >
      <FeatureCardMarquee cards={game.featureCards} onOpen={(card) => setPage(card.page)} />
    </GameHomePage>
  );
}

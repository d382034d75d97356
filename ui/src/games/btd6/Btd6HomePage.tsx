// Bloons TD 6's home: detection with the count of enabled mods, the launch
// (modded through the risk confirmation, or vanilla), and the feature cards.
// The running mark follows the game's "launch-status" events while the page
// is shown and is set at once by a launch.

import { AnimatePresence } from "motion/react";
import { useCallback, useEffect, useRef, useState } from "react";

import type { Btd6Installation, Btd6ModEntry } from "../../foundation";
import { useAppMembers } from "../../shell/AppStore";
import { FeatureCardMarquee, type FeatureCard } from "../common/FeatureCardMarquee";
import { GameHomePage, type HeroWords } from "../common/GameHero";
import { useRunningMark } from "../common/useRunningMark";
import { btd6Backend, failureText } from "./backend";
import { ModdedLaunchDialog } from "./ModdedLaunchDialog";

export const BTD6_FEATURE_CARDS: readonly FeatureCard[] = [
  { category: "MOD SAFETY", title: "Every DLL scanned before launch", page: "store" },
  { category: "PRIVATE RUNTIME", title: "Loader only activated by Kelvo", page: "mods" },
  { category: "VANILLA MODE", title: "Play without the Kelvo mod runtime", page: "mods" },
];

const BTD6_HERO: HeroWords = {
  kicker: "Steam · Scanned DLL mods",
  title: "Bloons TD 6",
  text: "Play vanilla, or with scanned community mods through Kelvo's private mod runtime.",
};

export function Btd6HomePage() {
  const { notify, setPage } = useAppMembers("notify", "setPage");
  const [installation, setInstallation] = useState<Btd6Installation | null>(null);
  const [mods, setMods] = useState<Btd6ModEntry[]>([]);
  const [detecting, setDetecting] = useState(true);
  const [running, setRunning] = useRunningMark("btd6");
  const [confirming, setConfirming] = useState(false);
  const [launching, setLaunching] = useState(false);
  const request = useRef(0);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const detect = useCallback(() => {
    const mine = ++request.current;
    setDetecting(true);
    Promise.allSettled([btd6Backend.detect(), btd6Backend.listMods()]).then(([status, list]) => {
      if (!live.current || mine !== request.current) return;
      setInstallation(status.status === "fulfilled" ? status.value : null);
      setMods(list.status === "fulfilled" ? list.value : []);
      setDetecting(false);
    });
  }, []);
  useEffect(detect, [detect]);

  const installed = installation?.installed === true;
  const enabled = mods.filter((m) => m.enabled).length;

  const start = (modded: boolean) => {
    setRunning(true);
    if (modded) setLaunching(true);
    btd6Backend
      .launch(modded, modded)
      .then(
        (result) => {
          if (!live.current) return;
          setConfirming(false);
          if (result.modded)
            notify("BTD6 started with mods", "Every enabled mod passed the launch scan. Account risk still remains.", "warning");
          else notify("BTD6 started", "Started without Kelvo's mod runtime.", "success");
        },
        (error: unknown) => {
          if (!live.current) return;
          setRunning(false);
          notify("BTD6 could not start", failureText(error), "error");
        },
      )
      .finally(() => {
        if (live.current) setLaunching(false);
      });
  };

  const launch = () => {
    if (!installed) {
      void btd6Backend.openStore().catch(() => undefined);
      return;
    }
    if (enabled > 0) setConfirming(true);
    else start(false);
  };

  return (
    <GameHomePage
      className="btd6-home"
      titleId="btd6-home-title"
      words={BTD6_HERO}
      refresh={{ label: "Refresh BTD6 detection", title: "Refresh BTD6 detection", busy: detecting, onClick: detect }}
      launch={{
        testId: "btd6-launch",
        disabled: detecting || running,
        running,
        title: installed ? (enabled > 0 ? "LAUNCH MODDED" : "LAUNCH BTD6") : "OPEN IN STEAM",
        line: installed ? `${enabled} MODS ENABLED` : "GAME NOT DETECTED",
        onClick: launch,
      }}
      actions={
        installed && enabled > 0 ? (
          <button type="button" className="kelvo-button" disabled={detecting || running} onClick={() => start(false)}>
            VANILLA
          </button>
        ) : null
      }
    >
      <FeatureCardMarquee cards={BTD6_FEATURE_CARDS} onOpen={(card) => setPage(card.page)} />
      <AnimatePresence>
        {confirming ? (
          <ModdedLaunchDialog count={enabled} busy={launching} onCancel={() => setConfirming(false)} onConfirm={() => start(true)} />
        ) : null}
      </AnimatePresence>
    </GameHomePage>
  );
}

// Sprocket's home: detection, the launch (a backup of the blueprints first
// when the stored launch options ask for it), and the news strip. The running
// mark follows the game's "launch-status" events while the page is shown.

import { useCallback, useEffect, useState } from "react";

import { invokeDesktopOnly, type SprocketBlueprint, type SprocketInstallation } from "../../foundation";
import { useAppMembers } from "../../shell/AppStore";
import { FeatureCardMarquee } from "../common/FeatureCardMarquee";
import { GameHomePage, type HeroWords } from "../common/GameHero";
import { useRunningMark } from "../common/useRunningMark";
import { DEFAULT_INSTALLATION, detectInstallation, failureText, listProfiles } from "./backend";
import { LAUNCH_OPTIONS_KEY, readLaunchOptions } from "./tuning";

export const SPROCKET_NEWS = [
  { category: "FIELD TEST", title: "Desert Mobility Trials" },
  { category: "PROTOTYPE", title: "Early Vehicle Concepts" },
  { category: "WORKSHOP", title: "Armor Tuning Preview" },
  { category: "BLUEPRINTS", title: "Community Builds Soon" },
  { category: "ENGINEERING", title: "New Tools In Development" },
] as const;

function storedOptionsText(): string | null {
  try {
    return window.localStorage.getItem(LAUNCH_OPTIONS_KEY);
  } catch {
    return null;
  }
}

const SPROCKET_HERO: HeroWords = {
  kicker: "Engineering Sandbox",
  kickerClassName: "sp-badge",
  title: "Sprocket",
  text: "Build, tune and manage armored vehicles with local blueprints, protected backups and a focused Kelvo workbench.",
};

export function SprocketHomePage() {
  const { notify } = useAppMembers("notify");
  const [installation, setInstallation] = useState<SprocketInstallation>(DEFAULT_INSTALLATION);
  const [blueprints, setBlueprints] = useState<SprocketBlueprint[]>([]);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useRunningMark("sprocket");

  const detect = useCallback(() => {
    setLoading(true);
    Promise.all([
      detectInstallation().catch(() => DEFAULT_INSTALLATION),
      listProfiles().catch(() => [] as SprocketBlueprint[]),
    ])
      .then(([found, list]) => {
        setInstallation(found);
        setBlueprints(list);
      })
      .finally(() => setLoading(false));
  }, []);
  useEffect(detect, [detect]);


  const installed = installation.installed;

  const launch = async () => {
    if (!installed) {
      void invokeDesktopOnly("open_sprocket_store").catch(() => undefined);
      return;
    }
    const options = readLaunchOptions(storedOptionsText());
    const safeMode = options.safeMode === true;
    setRunning(true);
    try {
      if (options.backupBeforeLaunch === true && blueprints.length > 0) await invokeDesktopOnly("create_sprocket_backup");
      await invokeDesktopOnly("launch_sprocket", { safeMode });
      notify(
        "Sprocket started",
        safeMode ? "Started with community mods disabled." : "The game process is running.",
        "success",
      );
    } catch (error) {
      setRunning(false);
      notify("Sprocket could not start", failureText(error), "error");
    }
  };

  return (
    <GameHomePage
      className="sp-home"
      titleId="sp-home-title"
      words={SPROCKET_HERO}
      refresh={{ label: "Refresh Sprocket detection", busy: loading, onClick: detect }}
      launch={{
        testId: "sp-launch",
        disabled: loading || running,
        running,
        title: installed ? "LAUNCH SPROCKET" : "OPEN IN STEAM",
        line: installed ? `BUILD ${installation.buildId ?? "STEAM"}` : "GAME NOT DETECTED",
        onClick: () => void launch(),
      }}
    >
      <FeatureCardMarquee
        cards={SPROCKET_NEWS}
        label="Featured Sprocket news"
        onOpen={(card) => notify(card.title, "Sprocket feature details are coming soon.", "info")}
      />
    </GameHomePage>
  );
}

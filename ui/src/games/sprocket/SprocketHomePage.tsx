// Sprocket's home: detection, the launch (a backup of the blueprints first
// when the stored launch options ask for it), and the news strip. The running
// mark follows the game's "launch-status" events while the page is shown.

import { useCallback, useEffect, useState } from "react";

import { invokeDesktopOnly, useBackendEvent, type SprocketBlueprint, type SprocketInstallation } from "../../foundation";
import { Icon } from "../../kit/icons";
import { useAppMembers } from "../../shell/AppStore";
import { FeatureCardMarquee } from "../common/FeatureCardMarquee";
import { DEFAULT_INSTALLATION, detectInstallation, failureText, listProfiles } from "./backend";
import { LAUNCH_OPTIONS_KEY, readLaunchOptions } from "./tuning";

export const SPROCKET_NEWS = [
  { category: "FIELD TEST", title: "Desert Mobility Trials" },
  { category: "PROTOTYPE", title: "Early Vehicle Concepts" },
  { category: "WORKSHOP", title: "Armor Tuning Preview" },
  { category: "BLUEPRINTS", title: "Community Builds Soon" },
  { category: "ENGINEERING", title: "New Tools In Development" },
] as const;

interface LaunchStatus {
  instanceId?: unknown;
  status?: unknown;
}

function storedOptionsText(): string | null {
  try {
    return window.localStorage.getItem(LAUNCH_OPTIONS_KEY);
  } catch {
    return null;
  }
}

export function SprocketHomePage() {
  const { notify } = useAppMembers("notify");
  const [installation, setInstallation] = useState<SprocketInstallation>(DEFAULT_INSTALLATION);
  const [blueprints, setBlueprints] = useState<SprocketBlueprint[]>([]);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useState(false);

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

  useBackendEvent<LaunchStatus>("launch-status", ({ payload }) => {
    if (payload?.instanceId !== "sprocket") return;
    setRunning(payload.status === "running" || payload.status === "preparing");
  });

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
    <section className="sp-page sp-page sp-home" aria-labelledby="sp-home-title">
      <header className="sp-hero panel">
        <div className="sp-hero-text">
          <span className="sp-kicker sp-badge">Engineering Sandbox</span>
          <h1 id="sp-home-title">Sprocket</h1>
          <p>Build, tune and manage armored vehicles with local blueprints, protected backups and a focused Kelvo workbench.</p>
        </div>
        <div className="sp-hero-actions">
          <button
            type="button"
            className={`sp-icon-button${loading ? " is-spinning" : ""}`}
            aria-label="Refresh Sprocket detection"
            onClick={detect}
            disabled={loading}
          >
            <Icon name="refresh" size={14} />
          </button>
          <button
            type="button"
            className="sp-launch-button"
            data-testid="sp-launch"
            disabled={loading || running}
            onClick={() => void launch()}
          >
            {running ? (
              <>
                <Icon name="spinner" size={14} className="sp-spin" />
                <span className="sp-launch-title">RUNNING</span>
              </>
            ) : installed ? (
              <>
                <span className="sp-launch-title">LAUNCH SPROCKET</span>
                <span className="sp-launch-line">BUILD {installation.buildId ?? "STEAM"}</span>
              </>
            ) : (
              <>
                <span className="sp-launch-title">OPEN IN STEAM</span>
                <span className="sp-launch-line">GAME NOT DETECTED</span>
              </>
            )}
          </button>
        </div>
      </header>
      <FeatureCardMarquee
        cards={SPROCKET_NEWS}
        label="Featured Sprocket news"
        onOpen={(card) => notify(card.title, "Sprocket feature details are coming soon.", "info")}
      />
    </section>
  );
}

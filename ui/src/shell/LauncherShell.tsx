// The root layout: the ambient field, the rail, the main column with the
// title bar over the page, and the layers that live for the window's life.
// Games add their watchers and notices to the layers through the game
// registry.

import { MotionConfig } from "motion/react";

import { windowLayers } from "../games/registry";
import { DiscordPresenceFollower } from "../settings/discordPresence";
import { useLauncherSettings } from "../settings/settings";
import { AmbientPixelField } from "./AmbientPixelField";
import { useAppMembers } from "./AppStore";
import { E2eHooks } from "./E2eHooks";
import { useTitleBarUpdate } from "./LauncherUpdateViews";
import { ModalHost } from "./ModalHost";
import { NavigationRail } from "./NavigationRail";
import { PageViewport } from "./PageViewport";
import { TitleBar } from "./TitleBar";
import { ToastViewport } from "./ToastViewport";

export function LauncherShell() {
  const { activeGame, page } = useAppMembers("activeGame", "page");
  const reducedMotion = useLauncherSettings((s) => s.reducedMotion);
  // The title bar's update controller lives as long as the window.
  const update = useTitleBarUpdate();
  return (
    <MotionConfig reducedMotion={reducedMotion ? "always" : "user"}>
      <div className="launcher-shell" data-game={activeGame} data-page={page}>
        <AmbientPixelField />
        <NavigationRail />
        <div className="launcher-main">
          <TitleBar update={update} />
          <PageViewport />
        </div>
        <ModalHost />
        <ToastViewport />
        <DiscordPresenceFollower />
        {windowLayers().map((Layer, index) => (
          <Layer key={index} />
        ))}
        <E2eHooks />
      </div>
    </MotionConfig>
  );
}

// The launcher's settings page, shown for every game's "settings" page. It
// holds the launcher's update section and the Discord group for now, then
// the groups the active game registers; the other groups of the launcher
// settings take their places here as they arrive. Every switch saves at once
// through the settings store.

import type { ReactNode } from "react";

import { Switch } from "../kit/Switch";
import { useDiscordPresenceStatus } from "../settings/discordPresence";
import { getSettingsStore, useLauncherSettings } from "../settings/settings";
import { settingsGroups } from "../games/registry";
import type { GameKey } from "./games";
import { LauncherUpdateGroup } from "./LauncherUpdateViews";

export const PRESENCE_OFF_TEXT = "Your Kelvo launcher and game activity are not shared with Discord.";

function pageLine(game: GameKey): string {
  if (game === "minecraft") return "Configure the launcher, Minecraft runtime, and your privacy.";
  if (game === "btd6") return "Configure the launcher and review Bloons TD 6 community mods.";
  return "Configure launcher updates, activity, and interface.";
}

export function SettingsGroup({ id, kicker, title, description, children }: {
  id: string;
  kicker: string;
  title: string;
  description: string;
  children: ReactNode;
}) {
  return (
    <section className="settings-group panel" aria-labelledby={`settings-group-${id}`}>
      <header className="settings-group-header">
        <span className="settings-kicker">{kicker}</span>
        <h2 id={`settings-group-${id}`}>{title}</h2>
        <p>{description}</p>
      </header>
      <ul className="settings-rows">{children}</ul>
    </section>
  );
}

export function SettingsRow({ title, description, control }: { title: string; description: string; control: ReactNode }) {
  return (
    <li className="settings-row">
      <div className="settings-row-text">
        <span className="settings-row-title">{title}</span>
        <span className="settings-row-description">{description}</span>
      </div>
      <div className="settings-row-control">{control}</div>
    </li>
  );
}

/** The "DISCORD" group: the presence switch with the service's status, and the modpack-name switch. */
export function DiscordPresenceGroup() {
  const enabled = useLauncherSettings((s) => s.discordPresence);
  const share = useLauncherSettings((s) => s.discordShareModpackName);
  const status = useDiscordPresenceStatus();
  const store = getSettingsStore();
  return (
    <SettingsGroup
      id="discord"
      kicker="DISCORD"
      title="Launcher & game activity"
      description="Shows Kelvo while the launcher is open, and your game while playing. Includes the Kelvo logo, elapsed time and download button. Discord desktop and activity sharing are required."
    >
      <SettingsRow
        title="Discord Rich Presence"
        description={enabled ? status.message : PRESENCE_OFF_TEXT}
        control={
          <Switch checked={enabled} label="Discord Rich Presence" onChange={(on) => store.update({ discordPresence: on })} />
        }
      />
      <SettingsRow
        title="Show Minecraft modpack name"
        description="Optional. Names may be visible to others. Server addresses, share codes, chat and account details are never sent."
        control={
          <Switch
            checked={share}
            label="Show Minecraft modpack name on Discord"
            onChange={(on) => store.update({ discordShareModpackName: on })}
          />
        }
      />
    </SettingsGroup>
  );
}

export function SettingsPage({ game }: { game: GameKey }) {
  return (
    <section className="settings-page" data-game={game} aria-labelledby="settings-page-title">
      <header className="settings-page-header panel">
        <span className="settings-kicker">KELVO CONTROL CENTER</span>
        <h1 id="settings-page-title">Settings</h1>
        <p>{pageLine(game)}</p>
      </header>
      <LauncherUpdateGroup />
      <DiscordPresenceGroup />
      {settingsGroups(game).map((Group, index) => (
        <Group key={index} />
      ))}
    </section>
  );
}

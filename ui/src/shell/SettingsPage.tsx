// The launcher's settings page, shown for every game's "settings" page. The
// Minecraft page is the full one (launcher, Minecraft, storage, privacy);
// every other game shows the launcher tab alone, which also holds the groups
// the active game registers. Every switch and the slider save at once
// through the settings store; there is no save button.

import { motion } from "motion/react";
import { type ReactNode, useCallback, useState } from "react";

import { invokeCommand, isDesktopApp } from "../foundation/desktop";
import { errorText } from "../foundation/errors";
import { credentialProtectionText, useHostFacts } from "../foundation/host";
import { gameSettingsTabs, settingsGroups } from "../games/registry";
import { Icon, type IconName } from "../kit/icons";
import { RamSafetyWarning } from "../kit/RamSafetyWarning";
import { Switch } from "../kit/Switch";
import { useDiscordPresenceStatus } from "../settings/discordPresence";
import {
  DEFAULT_SETTINGS,
  getSettingsStore,
  type LauncherSettings,
  MAX_MEMORY_GB,
  MIN_MEMORY_GB,
  type SettingsStore,
  useLauncherSettings,
} from "../settings/settings";
import { useAppMembers } from "./AppStore";
import type { GameKey } from "./games";
import { useLauncherUpdateController } from "./launcherUpdate";
import { LauncherUpdateRows, LauncherVersionHeader } from "./LauncherUpdateViews";

export const PRESENCE_OFF_TEXT = "Your Kelvo launcher and game activity are not shared with Discord.";

/** "full" on the Minecraft page, "btd6" on the Bloons TD 6 page, else the launcher-only page. */
export type SettingsVariant = "full" | "launcher" | "btd6";

export type SettingsTabId = "launcher" | "minecraft" | "storage" | "privacy";

export interface SettingsTab {
  id: SettingsTabId;
  label: string;
  detail: string;
  icon: IconName;
}

const LAUNCHER_TAB: SettingsTab = { id: "launcher", label: "Launcher", detail: "Updates and interface", icon: "settings" };

const FULL_TABS: readonly SettingsTab[] = [
  LAUNCHER_TAB,
  { id: "minecraft", label: "Minecraft", detail: "Memory and runtime", icon: "java" },
  { id: "storage", label: "Storage", detail: "Files and downloads", icon: "download" },
  { id: "privacy", label: "Privacy", detail: "Presence and social", icon: "social" },
];

export function settingsVariant(game: GameKey): SettingsVariant {
  if (game === "minecraft") return "full";
  return game === "btd6" ? "btd6" : "launcher";
}

/**
 * The page's own tabs of a variant. A game may add tabs of its own after
 * them (the Bloons TD 6 moderators' review), each offered while its gate
 * says so.
 */
export function settingsTabs(variant: SettingsVariant): readonly SettingsTab[] {
  return variant === "full" ? FULL_TABS : [LAUNCHER_TAB];
}

/** The settings "Reset defaults" returns on the launcher-only pages; the others belong to the full page. */
export const LAUNCHER_ONLY_RESET_KEYS = ["automaticUpdateChecks", "activityNotifications", "reducedMotion"] as const;

/** Resets what the variant shows: everything on the full page, the launcher tab's own switches elsewhere. */
export function resetSettingsFor(variant: SettingsVariant, store: SettingsStore = getSettingsStore()): LauncherSettings {
  if (variant === "full") return store.resetAll();
  const patch: Partial<LauncherSettings> = {};
  for (const key of LAUNCHER_ONLY_RESET_KEYS) patch[key] = DEFAULT_SETTINGS[key];
  return store.update(patch);
}

function pageLine(variant: SettingsVariant): string {
  if (variant === "full") return "Configure the launcher, Minecraft runtime, and your privacy.";
  if (variant === "btd6") return "Configure the launcher and review Bloons TD 6 community mods.";
  return "Configure launcher updates, activity, and interface.";
}

/** A settings group: its own rows (`children`) first, then the rows of the table `rows`. */
export function SettingsGroup({ id, kicker, title, description, rows = [], children }: {
  id: string;
  kicker: string;
  title: string;
  description: string;
  rows?: readonly SettingsRowSpec[];
  children?: ReactNode;
}) {
  return (
    <section className="settings-group panel" aria-labelledby={`settings-group-${id}`}>
      <header className="settings-group-header">
        <span className="settings-kicker">{kicker}</span>
        <h2 id={`settings-group-${id}`}>{title}</h2>
        <p>{description}</p>
      </header>
      <ul className="settings-rows">
        {children}
        {rows.map((row) => (
          <SettingsRow key={row.title} icon={row.icon} title={row.title} description={row.description} control={rowControl(row.control)} />
        ))}
      </ul>
    </section>
  );
}

type SwitchSetting = keyof Omit<LauncherSettings, "memoryGb">;

/** What a row of a table shows at its right: a switch bound to a setting, a badge, or anything else. */
export type SettingsRowControl =
  | { setting: SwitchSetting; label: string }
  | { badge: string; checked?: boolean }
  | { node: ReactNode };

export interface SettingsRowSpec {
  icon?: IconName;
  title: string;
  description: ReactNode;
  control?: SettingsRowControl;
}

function rowControl(control: SettingsRowControl | undefined): ReactNode {
  if (control === undefined) return undefined;
  if ("setting" in control) return <SettingSwitch setting={control.setting} label={control.label} />;
  if ("badge" in control) return <Badge text={control.badge} checked={control.checked ?? false} />;
  return control.node;
}

export function SettingsRow({ icon, title, description, control }: {
  icon?: IconName | undefined;
  title: string;
  description: ReactNode;
  control?: ReactNode;
}) {
  return (
    <li className="settings-row">
      {icon ? (
        <span className="settings-row-icon" aria-hidden="true">
          <Icon name={icon} size={14} />
        </span>
      ) : null}
      <div className="settings-row-text">
        <span className="settings-row-title">{title}</span>
        <span className="settings-row-description">{description}</span>
      </div>
      {control !== undefined ? <div className="settings-row-control">{control}</div> : null}
    </li>
  );
}

function Badge({ text, checked = false }: { text: string; checked?: boolean }) {
  return (
    <span className="settings-badge">
      {checked ? <Icon name="check" size={10} aria-hidden="true" /> : null}
      {text}
    </span>
  );
}

function InfoCard({ title, text }: { title: string; text: string }) {
  return (
    <aside className="settings-info-card panel">
      <Icon name="info" size={14} aria-hidden="true" />
      <div>
        <strong>{title}</strong>
        <p>{text}</p>
      </div>
    </aside>
  );
}

function SettingSwitch({ setting, label }: { setting: SwitchSetting; label: string }) {
  const checked = useLauncherSettings((s) => Boolean(s[setting]));
  return <Switch checked={checked} label={label} onChange={(on) => getSettingsStore().update({ [setting]: on })} />;
}

/** The "DISCORD" group: the presence switch with the service's status, and the modpack-name switch. */
export function DiscordPresenceGroup() {
  const enabled = useLauncherSettings((s) => s.discordPresence);
  const status = useDiscordPresenceStatus();
  return (
    <SettingsGroup
      id="discord"
      kicker="DISCORD"
      title="Launcher & game activity"
      description="Shows Kelvo while the launcher is open, and your game while playing. Includes the Kelvo logo, elapsed time and download button. Discord desktop and activity sharing are required."
      rows={[
        {
          icon: "social",
          title: "Discord Rich Presence",
          description: enabled ? status.message : PRESENCE_OFF_TEXT,
          control: { setting: "discordPresence", label: "Discord Rich Presence" },
        },
        {
          icon: "info",
          title: "Show Minecraft modpack name",
          description: "Optional. Names may be visible to others. Server addresses, share codes, chat and account details are never sent.",
          control: { setting: "discordShareModpackName", label: "Show Minecraft modpack name on Discord" },
        },
      ]}
    />
  );
}

function LauncherTab({ game, update }: { game: GameKey; update: ReturnType<typeof useLauncherUpdateController> }) {
  return (
    <>
      <SettingsGroup
        id="updates"
        kicker="LAUNCHER"
        title="Updates & activity"
        description="Control how Kelvo checks for releases and reports activity."
        rows={ACTIVITY_ROWS}
      >
        <LauncherUpdateRows update={update} />
      </SettingsGroup>
      <DiscordPresenceGroup />
      <SettingsGroup
        id="interface"
        kicker="INTERFACE"
        title="Launcher appearance"
        description="Keep the native launcher fast and readable."
        rows={INTERFACE_ROWS}
      />
      {/* The groups the active game adds; the page opens on this tab, so they show at once. */}
      {settingsGroups(game).map((Group, index) => (
        <Group key={index} />
      ))}
    </>
  );
}

function MinecraftTab() {
  const memoryGb = useLauncherSettings((s) => s.memoryGb);
  return (
    <>
      <SettingsGroup
        id="minecraft"
        kicker="MINECRAFT"
        title="Game performance"
        description="These values are applied to every instance you launch."
      >
        <SettingsRow
          icon="java"
          title="Allocated memory"
          description={`${memoryGb} GB will be passed to Java when Minecraft starts.`}
          control={
            <label className="settings-slider">
              <input
                type="range"
                min={MIN_MEMORY_GB}
                max={MAX_MEMORY_GB}
                step={1}
                value={memoryGb}
                aria-label="Allocated Minecraft memory"
                onChange={(event) => getSettingsStore().update({ memoryGb: Number(event.currentTarget.value) })}
              />
              <output>{memoryGb} GB</output>
            </label>
          }
        />
        <li className="settings-guide">
          <strong>Recommended:</strong> 4 GB for vanilla, 6–8 GB for modpacks. Do not allocate all system memory.
        </li>
        <li className="settings-ram-warning">
          <RamSafetyWarning memoryGb={memoryGb} />
        </li>
      </SettingsGroup>
      <SettingsGroup
        id="quality"
        kicker="QUALITY OF LIFE"
        title="One setup. Every instance."
        description="Your common Minecraft preferences follow you between versions on this PC."
        rows={QUALITY_ROWS}
      />
      <SettingsGroup
        id="runtime"
        kicker="RUNTIME"
        title="Java & mod loaders"
        description="Kelvo selects the required runtime for each Minecraft version."
        rows={RUNTIME_ROWS}
      />
    </>
  );
}

function OpenDataFolderButton() {
  const { notify } = useAppMembers("notify");
  const [opening, setOpening] = useState(false);
  const open = async () => {
    if (!isDesktopApp()) {
      notify("Native launcher required", "The data folder can only be opened from the installed launcher.", "warning");
      return;
    }
    setOpening(true);
    try {
      await invokeCommand("open_launcher_data_folder", {});
    } catch (error) {
      notify("Folder could not open", errorText(error), "error");
    } finally {
      setOpening(false);
    }
  };
  return (
    <button type="button" className="settings-v2-action" disabled={opening} onClick={() => void open()}>
      <Icon name={opening ? "spinner" : "modpacks"} size={12} className={opening ? "spin" : undefined} />
      Open folder
    </button>
  );
}

function StorageTab() {
  return (
    <>
      <SettingsGroup
        id="storage"
        kicker="STORAGE"
        title="Launcher files"
        description="Instances, skins, logs, and managed runtimes stay in Kelvo's data folder."
        rows={STORAGE_ROWS}
      />
      <InfoCard
        title="Safe local storage"
        text="Removing Kelvo does not silently delete your Minecraft worlds. Manage instance files from My Modpacks."
      />
    </>
  );
}

function PrivacyTab() {
  const host = useHostFacts();
  return (
    <>
      <SettingsGroup
        id="privacy"
        kicker="PRIVACY"
        title="Presence & social"
        description="Choose what Kelvo shares with its own launcher services."
        rows={PRIVACY_ROWS}
      />
      <InfoCard
        title="Your Microsoft password never enters Kelvo"
        text={credentialProtectionText(host)}
      />
    </>
  );
}

// The rows of the groups that are a plain list of switches and badges.
const ACTIVITY_ROWS: readonly SettingsRowSpec[] = [
  {
    icon: "bell",
    title: "Activity notifications",
    description: "Keep download, account, and launcher activity in Notifications.",
    control: { setting: "activityNotifications", label: "Activity notifications" },
  },
];

const INTERFACE_ROWS: readonly SettingsRowSpec[] = [
  {
    icon: "clock",
    title: "Reduced motion",
    description: "Shorten page transitions and disable decorative movement.",
    control: { setting: "reducedMotion", label: "Reduced motion" },
  },
  {
    icon: "info",
    title: "Interface language",
    description: "English is active. Additional translations are planned.",
    control: { badge: "ENGLISH · FIXED" },
  },
];

const QUALITY_ROWS: readonly SettingsRowSpec[] = [
  {
    icon: "refresh",
    title: "Shared Minecraft settings",
    description:
      "Sync compatible controls, audio, language and video options on launch and after closing Minecraft. Packs, shaders and mod configs stay separate. Originals are backed up.",
    control: { setting: "syncMinecraftSettings", label: "Shared Minecraft settings" },
  },
];

const RUNTIME_ROWS: readonly SettingsRowSpec[] = [
  {
    icon: "java",
    title: "Managed Java",
    description: "Missing Java runtimes are downloaded from Mojang automatically.",
    control: { badge: "MANAGED", checked: true },
  },
  {
    icon: "mods",
    title: "Supported loaders",
    description: "Loader files are prepared per instance before launch.",
    control: {
      node: (
        <span className="settings-chips">
          {["VANILLA", "FABRIC", "FORGE"].map((name) => (
            <span key={name} className="settings-chip">
              {name}
            </span>
          ))}
        </span>
      ),
    },
  },
];

const STORAGE_ROWS: readonly SettingsRowSpec[] = [
  {
    icon: "modpacks",
    title: "Kelvo data folder",
    description: "Open the exact folder used by the installed launcher.",
    control: { node: <OpenDataFolderButton /> },
  },
  {
    icon: "modpacks",
    title: "Instance separation",
    description: "Every modpack has isolated mods, configs, saves, and logs.",
    control: { badge: "ENABLED", checked: true },
  },
  {
    icon: "check",
    title: "Download verification",
    description: "Launcher updates use a signature and checksum before installation.",
    control: { badge: "REQUIRED", checked: true },
  },
];

const PRIVACY_ROWS: readonly SettingsRowSpec[] = [
  {
    icon: "social",
    title: "Online launcher presence",
    description: "Count this installation in the anonymous online-player total.",
    control: { setting: "onlinePresence", label: "Online launcher presence" },
  },
  {
    icon: "bell",
    title: "Friend and chat notifications",
    description: "Notify you about incoming requests and new messages.",
    control: { setting: "socialNotifications", label: "Social notifications" },
  },
  {
    icon: "info",
    title: "Usage telemetry",
    description: "Kelvo does not send analytics or advertising identifiers.",
    control: { badge: "NOT COLLECTED" },
  },
];

export function SettingsPage({ game }: { game: GameKey }) {
  const variant = settingsVariant(game);
  const tabs = settingsTabs(variant);
  // The page's own controller; the title bar keeps another for the window.
  const update = useLauncherUpdateController();
  const reducedMotion = useLauncherSettings((s) => s.reducedMotion);
  const { notify } = useAppMembers("notify");
  const [chosen, setChosen] = useState<string>("launcher");
  // The game's own tabs, each shown while its gate offers it; one that stops
  // being offered while open returns the page to the launcher tab.
  const gameTabs = gameSettingsTabs(game);
  const [offered, setOffered] = useState<Readonly<Record<string, boolean>>>({});
  const offer = useCallback((id: string, now: boolean) => {
    setOffered((o) => (o[id] === now ? o : { ...o, [id]: now }));
    if (!now) setChosen((c) => (c === id ? "launcher" : c));
  }, []);
  const shownGameTabs = gameTabs.filter((t) => offered[t.id] === true);
  const allTabs: readonly { id: string; label: string; detail: string; icon: IconName }[] = [...tabs, ...shownGameTabs];
  // A tab the variant does not offer (any more) shows the launcher tab.
  const tab = allTabs.some((t) => t.id === chosen) ? chosen : "launcher";
  const GameTab = shownGameTabs.find((t) => t.id === tab);

  const reset = () => {
    resetSettingsFor(variant);
    setChosen("launcher");
    notify(
      "Settings reset",
      variant === "full" ? "Kelvo defaults were restored and saved." : "Launcher defaults were restored and saved.",
      "info",
    );
  };

  return (
    <section className="settings-page" data-game={game} data-variant={variant} aria-labelledby="settings-page-title">
      <header className="settings-page-header panel">
        <span className="settings-kicker">KELVO CONTROL CENTER</span>
        <h1 id="settings-page-title">Settings</h1>
        <p>{pageLine(variant)}</p>
      </header>
      <section className="settings-launcher" aria-labelledby="settings-group-launcher">
        <div className="panel settings-version-block">
          <LauncherVersionHeader update={update}>
            <button type="button" className="settings-reset" onClick={reset}>
              Reset defaults
            </button>
          </LauncherVersionHeader>
        </div>
        <div className="settings-layout">
          <nav className="settings-nav panel" aria-label="Settings sections">
            <header>
              <span className="settings-kicker">SETTINGS</span>
              <span className="settings-nav-saved">Saved automatically</span>
            </header>
            <div role="tablist" aria-orientation="vertical" className="settings-tabs">
              {allTabs.map((t) => (
                <button
                  key={t.id}
                  type="button"
                  role="tab"
                  id={`settings-tab-${t.id}`}
                  aria-selected={t.id === tab}
                  aria-controls="settings-tab-panel"
                  className={`settings-tab${t.id === tab ? " is-active" : ""}`}
                  onClick={() => setChosen(t.id)}
                >
                  <Icon name={t.icon} size={14} aria-hidden="true" />
                  <span className="settings-tab-label">{t.label}</span>
                  <span className="settings-tab-detail">{t.detail}</span>
                </button>
              ))}
            </div>
            <footer className="settings-nav-foot">
              <strong>Protected settings</strong>
              <span>No passwords are stored here</span>
            </footer>
          </nav>
          <motion.div
            key={tab}
            id="settings-tab-panel"
            role="tabpanel"
            aria-labelledby={`settings-tab-${tab}`}
            className="settings-tab-content"
            initial={{ opacity: 0, x: reducedMotion ? 0 : 7 }}
            animate={{ opacity: 1, x: 0 }}
            transition={{ duration: 0.14 }}
          >
            {tab === "launcher" ? <LauncherTab game={game} update={update} /> : null}
            {tab === "minecraft" ? <MinecraftTab /> : null}
            {tab === "storage" ? <StorageTab /> : null}
            {tab === "privacy" ? <PrivacyTab /> : null}
            {GameTab ? <GameTab.Panel onRefused={() => offer(GameTab.id, false)} /> : null}
          </motion.div>
          {gameTabs.map((t) => (
            <t.Gate key={t.id} onOffered={(now) => offer(t.id, now)} />
          ))}
        </div>
      </section>
    </section>
  );
}

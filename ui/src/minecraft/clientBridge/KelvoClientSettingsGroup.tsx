// The "KELVO CLIENT" group of the settings page: the client mod's switches
// of the Kelvo 1.20.1 profile. They load when the page opens; each switch
// saves the whole set at once, one save after the other, and a save that
// fails puts the switch back and says why.

import { useEffect, useRef, useState } from "react";

import { errorText, isDesktopApp, type KelvoClientSettings } from "../../foundation";
import { Switch } from "../../kit/Switch";
import { useAppMembers } from "../../shell/AppStore";
import { SettingsGroup, SettingsRow } from "../../shell/SettingsPage";
import {
  ALL_OFF,
  CLIENT_SETTINGS_NATIVE_ONLY,
  CLIENT_SWITCHES,
  type ClientSwitchKey,
  getKelvoClientSettings,
  setKelvoClientSettings,
} from "./clientSettings";

type Loaded = { state: "loading" } | { state: "ready" } | { state: "failed"; message: string };

export function KelvoClientSettingsGroup() {
  const { notify } = useAppMembers("notify");
  const [settings, setSettings] = useState<KelvoClientSettings>({ ...ALL_OFF });
  const [loaded, setLoaded] = useState<Loaded>(isDesktopApp() ? { state: "loading" } : { state: "failed", message: CLIENT_SETTINGS_NATIVE_ONLY });
  const live = useRef(true);
  // What the file holds as far as the page knows, and the saves in order.
  const saved = useRef<KelvoClientSettings>({ ...ALL_OFF });
  const saves = useRef<Promise<unknown>>(Promise.resolve());

  useEffect(() => {
    live.current = true;
    if (!isDesktopApp()) return () => {
      live.current = false;
    };
    getKelvoClientSettings().then(
      (value) => {
        if (!live.current) return;
        saved.current = value;
        setSettings(value);
        setLoaded({ state: "ready" });
      },
      (e: unknown) => {
        if (live.current) setLoaded({ state: "failed", message: errorText(e) });
      },
    );
    return () => {
      live.current = false;
    };
  }, []);

  const toggle = (key: ClientSwitchKey, on: boolean) => {
    const next = { ...settings, [key]: on };
    setSettings(next);
    saves.current = saves.current.then(() =>
      setKelvoClientSettings(next).then(
        () => {
          saved.current = next;
        },
        (e: unknown) => {
          if (!live.current) return;
          setSettings((current) => ({ ...current, [key]: saved.current[key] }));
          notify("Kelvo Client settings not saved", errorText(e), "error");
        },
      ),
    );
  };

  const ready = loaded.state === "ready";
  return (
    <SettingsGroup
      id="kelvo-client"
      kicker="KELVO CLIENT"
      title="In-game features"
      description="Features of the Kelvo Client mod in the Kelvo 1.20.1 profile. Minecraft reads them while it runs."
    >
      {loaded.state === "failed" ? (
        <li className="settings-row settings-row-note" role="status">
          {loaded.message}
        </li>
      ) : null}
      {CLIENT_SWITCHES.map(({ key, title, description }) => (
        <SettingsRow
          key={key}
          title={title}
          description={description}
          control={<Switch checked={settings[key]} label={title} disabled={!ready} onChange={(on) => toggle(key, on)} />}
        />
      ))}
    </SettingsGroup>
  );
}

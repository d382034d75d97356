// `HostWorldDialog`: one world of an instance as a dedicated server on this
// computer ("Kelvo Host"). It picks the world, edits the world's server
// settings, takes the licence, starts and stops the server through the
// page's hosting controller, shows the address for friends on the local
// network, and follows and speaks to the server console.

import { type FormEvent, useEffect, useId, useMemo, useRef, useState } from "react";

import { errorText } from "../../foundation/errors";
import { startPolling, useRequestCounter } from "../../foundation/polling";
import "./hosting.css";

import { Dialog } from "../../kit/Dialog";
import { RamSafetyWarning } from "../../kit/RamSafetyWarning";
import { Switch } from "../../kit/Switch";
import { useAppMembers } from "../../shell/AppStore";
import type { InstanceContentItem } from "../backend";
import { listInstanceContent } from "../commands";
import type { LibraryInstance } from "../library/library";
import { useSaveToPc } from "../transfer/useSaveToPc";
import {
  appendConsole,
  DEFAULT_HOST_SETTINGS,
  EULA_URL,
  getHostConsole,
  getHostServerSettings,
  type HostConsoleLine,
  type HostServerSettings,
  hostableLoader,
  hostFieldError,
  type HostNumberField,
  hostSettingsError,
  isErrorMessage,
  MEMORY_CHOICES,
  openTunnelSetup,
  saveHostServerSettings,
  sendHostConsoleCommand,
  streamLabel,
} from "./hosting";
import type { HostingController } from "./useHosting";

type Tab = "overview" | "console" | "settings";
const CONSOLE_POLL_MS = 900;

export function HostWorldDialog({
  instance,
  hosting,
  initialWorld,
  onWorldChoice,
  onClose,
}: {
  instance: LibraryInstance;
  hosting: HostingController;
  /** The world chosen when the dialog was last open. */
  initialWorld: string | null;
  onWorldChoice: (fileName: string) => void;
  onClose: () => void;
}) {
  const { notify } = useAppMembers("notify");
  const share = useSaveToPc();
  const ids = { world: useId(), slots: useId(), ram: useId(), port: useId(), eula: useId(), command: useId() };
  const status = hosting.status;
  const hostingHere = status !== null && status.instanceId === instance.id;
  const hostedElsewhere = status !== null && !hostingHere;
  const supported = hostableLoader(instance.loader);

  const [worlds, setWorlds] = useState<InstanceContentItem[]>([]);
  const [world, setWorld] = useState<string>(hostingHere ? status.worldName : (initialWorld ?? ""));
  const [tab, setTab] = useState<Tab>("overview");
  const [settings, setSettings] = useState<HostServerSettings>({ ...DEFAULT_HOST_SETTINGS });
  const [loadingSettings, setLoadingSettings] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState("");
  // A failed save of "Host world" is said on the Overview too, where it was pressed.
  const [saveFailed, setSaveFailed] = useState(false);
  const [eula, setEula] = useState(false);
  const [lines, setLines] = useState<HostConsoleLine[]>([]);
  const [consoleError, setConsoleError] = useState("");
  const [command, setCommand] = useState("");
  const consoleBox = useRef<HTMLDivElement>(null);
  const loads = useRequestCounter();

  // The worlds of the instance; the choice stays when it is still there.
  useEffect(() => {
    let live = true;
    listInstanceContent(instance.id).then(
      (items) => {
        if (!live) return;
        const found = items.filter((i) => i.kind === "worlds");
        setWorlds(found);
        setWorld((current) => {
          if (hostingHere) return status.worldName;
          if (found.some((w) => w.fileName === current)) return current;
          return found[0]?.fileName ?? "";
        });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
    // The list is read once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [instance.id]);

  useEffect(() => {
    if (world !== "") onWorldChoice(world);
  }, [world, onWorldChoice]);

  // The chosen world's settings (the hosted one while hosting).
  const settingsWorld = hostingHere ? status.worldName : world;
  useEffect(() => {
    if (settingsWorld === "") return;
    const n = loads.next();
    setLoadingSettings(true);
    setMessage("");
    getHostServerSettings(instance.id, settingsWorld).then(
      (loaded) => {
        if (!loads.isLatest(n)) return;
        setSettings(loaded);
        setLoadingSettings(false);
      },
      (error: unknown) => {
        if (!loads.isLatest(n)) return;
        setSettings({ ...DEFAULT_HOST_SETTINGS });
        setMessage(errorText(error));
        setLoadingSettings(false);
      },
    );
  }, [instance.id, settingsWorld, loads]);

  // The console, polled while this instance hosts.
  useEffect(() => {
    if (!hostingHere) return undefined;
    let cursor = 0;
    setLines([]);
    return startPolling(async () => {
      try {
        const page = await getHostConsole(instance.id, cursor);
        cursor = page.nextCursor;
        if (page.lines.length > 0) setLines((l) => appendConsole(l, page.lines));
        setConsoleError("");
      } catch (error: unknown) {
        setConsoleError(errorText(error));
      }
    }, CONSOLE_POLL_MS);
  }, [hostingHere, instance.id]);

  useEffect(() => {
    const box = consoleBox.current;
    if (tab === "console" && box) box.scrollTop = box.scrollHeight;
  }, [lines, tab]);

  useEffect(() => {
    if (tab === "console" && !hostingHere) setTab("overview");
    if (tab === "settings" && world === "" && !hostingHere) setTab("overview");
  }, [tab, hostingHere, world]);

  const edit = (patch: Partial<HostServerSettings>) => {
    setSettings((s) => ({ ...s, ...patch }));
    setMessage("");
    setSaveFailed(false);
  };

  const invalid = hostSettingsError(settings);

  const save = async (): Promise<boolean> => {
    if (settingsWorld === "" || saving || invalid !== null) return false;
    setSaving(true);
    setSaveFailed(false);
    try {
      const saved = await saveHostServerSettings(instance.id, settingsWorld, settings);
      setSettings(saved.settings);
      setMessage(saved.restartRequired ? "Saved for this world. Restart the host to apply the changes." : "Saved for this world.");
      return true;
    } catch (error: unknown) {
      setMessage(errorText(error));
      setSaveFailed(true);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const hostWorld = async () => {
    if (!(await save())) return;
    await hosting.start(instance, world, settings.port, settings.maxPlayers, settings.memoryGb, eula);
  };

  const sendCommand = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = command.trim();
    if (trimmed === "") return;
    setCommand("");
    try {
      await sendHostConsoleCommand(instance.id, trimmed);
      setConsoleError("");
    } catch (error: unknown) {
      setConsoleError(errorText(error));
    }
  };

  const copyAddress = async () => {
    if (!status) return;
    try {
      await navigator.clipboard.writeText(status.lanAddress);
    } catch {
      // The toast still names the address to type.
    }
    notify("Server address copied", status.lanAddress, "success");
  };

  const hostDisabled =
    hosting.busy || !supported || status !== null || world === "" || !eula || invalid !== null || loadingSettings || saving;
  const footerLine = hosting.line !== "" ? hosting.line : "The first start downloads the official server runtime.";
  // Before a start: a refused value (perhaps typed on the Settings tab) or
  // the failed save says why "Host world" did nothing.
  const overviewLine = invalid ?? (saveFailed && message !== "" ? message : null);
  const settingsLine = loadingSettings
    ? "Loading this world's settings..."
    : message !== ""
      ? message
      : hostingHere
        ? "Changes are stored now and apply after restarting the host."
        : "These settings will be used the next time this world starts.";
  const tabs = useMemo(() => {
    const out: { id: Tab; label: string }[] = [{ id: "overview", label: "Overview" }];
    if (hostingHere) out.push({ id: "console", label: "Console" });
    if (settingsWorld !== "") out.push({ id: "settings", label: "Settings" });
    return out;
  }, [hostingHere, settingsWorld]);

  const numberField = (id: string, label: string, key: HostNumberField, min: number, max: number) => {
    const fieldError = hostFieldError(key, settings[key]);
    // The sentence sits beside the label, not in it: the field's name stays its label.
    return (
      <div className="host-field">
        <label className="mc-field" htmlFor={id}>
          <span>{label}</span>
          <input
            id={id}
            className={`kelvo-sunken${fieldError !== null ? " is-invalid" : ""}`}
            type="number"
            min={min}
            max={max}
            aria-invalid={fieldError !== null}
            aria-describedby={fieldError !== null ? `${id}-error` : undefined}
            value={Number.isFinite(settings[key]) ? settings[key] : ""}
            onChange={(e) => edit({ [key]: e.target.value === "" ? Number.NaN : Number(e.target.value) } as Partial<HostServerSettings>)}
          />
        </label>
        {fieldError !== null ? (
          <small id={`${id}-error`} className="host-field-error">
            {fieldError}
          </small>
        ) : null}
      </div>
    );
  };
  const ramField = (id: string) => (
    <div className="mc-field">
      <label htmlFor={id}>
        <span>Server RAM</span>
      </label>
      <select id={id} className="kelvo-sunken" value={settings.memoryGb} onChange={(e) => edit({ memoryGb: Number(e.target.value) })}>
        {MEMORY_CHOICES.map((gb) => (
          <option key={gb} value={gb}>
            {gb} GB
          </option>
        ))}
      </select>
      <RamSafetyWarning memoryGb={settings.memoryGb} />
    </div>
  );

  return (
    <Dialog className="mc-dialog host-dialog" closeLabel="Close Kelvo Host" onClose={onClose}>
      {(headingId) => (
        <div className="host-body" data-testid="host-dialog">
          <header className="host-header">
            <span className="host-kicker">KELVO HOST</span>
            <h2 id={headingId} className="mc-dialog-title">
              {hostingHere ? "Your world is live" : "Play together from your PC"}
              {hostingHere ? <span className="host-live">LIVE</span> : null}
            </h2>
            <p className="mc-dialog-text">{`${instance.name} · ${instance.loader}`}</p>
          </header>

          <div className="host-tabs" role="tablist" aria-label="Kelvo Host">
            {tabs.map((t) => (
              <button
                key={t.id}
                type="button"
                role="tab"
                aria-selected={tab === t.id}
                className={`host-tab${tab === t.id ? " is-selected" : ""}`}
                onClick={() => setTab(t.id)}
              >
                {t.label}
              </button>
            ))}
          </div>

          {tab === "overview" && hostingHere && status ? (
            <div className="host-panel" role="tabpanel">
              <div className="host-address kelvo-sunken">
                <span>LOCAL SERVER ADDRESS</span>
                <strong data-testid="host-address">{status.lanAddress}</strong>
                <button type="button" className="kelvo-flat-button" onClick={() => void copyAddress()}>
                  Copy
                </button>
              </div>
              <dl className="host-facts">
                <div>
                  <dt>WORLD</dt>
                  <dd>{status.worldName}</dd>
                </div>
                <div>
                  <dt>PORT</dt>
                  <dd>{status.port}</dd>
                </div>
                <div>
                  <dt>PROCESS</dt>
                  <dd>{`#${status.pid}`}</dd>
                </div>
              </dl>
              <p className="mc-dialog-text">
                This is a real dedicated Minecraft server on your computer. Keep Kelvo open while friends are playing.
              </p>
              <footer className="mc-dialog-actions">
                <button
                  type="button"
                  className="kelvo-flat-button"
                  onClick={() => openTunnelSetup().catch((error: unknown) => notify("Tunnel setup unavailable", errorText(error), "error"))}
                >
                  Internet access
                </button>
                <button
                  type="button"
                  className="kelvo-flat-button"
                  disabled={share.exporting}
                  onClick={() => void share.save(instance)}
                >
                  {share.exporting ? "Exporting..." : "Share modpack"}
                </button>
                <button
                  type="button"
                  className="kelvo-button is-danger"
                  disabled={hosting.busy}
                  onClick={() => void hosting.stop(instance.id)}
                >
                  {hosting.busy ? "Stopping..." : "Stop hosting"}
                </button>
              </footer>
              <p className="host-footer-line">{footerLine}</p>
            </div>
          ) : null}

          {tab === "overview" && !hostingHere ? (
            <div className="host-panel" role="tabpanel">
              <div className="host-note">
                <strong>No paid server required</strong>
                <span>Kelvo starts a hidden dedicated server using this instance and its enabled mods.</span>
              </div>
              {!supported ? (
                <p className="host-warning" role="note">
                  Kelvo Host currently supports Fabric and Vanilla. Forge hosting needs a separate server installer.
                </p>
              ) : null}
              {hostedElsewhere && status ? (
                <p className="host-warning" role="note">{`Another instance is already hosting ${status.worldName}.`}</p>
              ) : null}
              {worlds.length === 0 ? (
                <p className="host-warning" role="note">
                  Add or create a world in this instance before hosting.
                </p>
              ) : (
                <div className="host-grid">
                  <label className="mc-field" htmlFor={ids.world}>
                    <span>World</span>
                    <select id={ids.world} className="kelvo-sunken" value={world} onChange={(e) => setWorld(e.target.value)}>
                      {worlds.map((w) => (
                        <option key={w.fileName} value={w.fileName}>
                          {w.name}
                        </option>
                      ))}
                    </select>
                  </label>
                  {numberField(ids.slots, "Player slots", "maxPlayers", 2, 100)}
                  {ramField(ids.ram)}
                  {numberField(ids.port, "Local port", "port", 1024, 65535)}
                </div>
              )}
              <label className="host-eula" htmlFor={ids.eula}>
                <input id={ids.eula} type="checkbox" checked={eula} onChange={(e) => setEula(e.target.checked)} />
                <span>
                  I accept the{" "}
                  <a href={EULA_URL} target="_blank" rel="noreferrer">
                    Minecraft EULA
                  </a>{" "}
                  for this local server.
                </span>
              </label>
              <footer className="mc-dialog-actions">
                <p className={`host-footer-line${overviewLine !== null ? " is-error" : ""}`} data-testid="host-overview-line">
                  {overviewLine ?? footerLine}
                </p>
                <button type="button" className="kelvo-flat-button" disabled={hosting.busy} onClick={onClose}>
                  Cancel
                </button>
                <button type="button" className="kelvo-button is-confirm" disabled={hostDisabled} onClick={() => void hostWorld()}>
                  {hosting.busy ? "Preparing..." : "Host world"}
                </button>
              </footer>
            </div>
          ) : null}

          {tab === "console" && hostingHere ? (
            <div className="host-panel" role="tabpanel">
              <div ref={consoleBox} className="host-console kelvo-sunken" role="log" aria-label="Server console">
                {lines.length === 0 ? <p className="host-console-empty">Waiting for server output...</p> : null}
                {lines.map((l) => (
                  <div key={l.id} className={`host-line stream-${l.stream}`}>
                    <span className="host-line-stream">{streamLabel(l.stream)}</span>
                    <span className="host-line-text">{l.text}</span>
                  </div>
                ))}
              </div>
              {consoleError !== "" ? (
                <p className="host-console-error" role="alert">
                  {consoleError}
                </p>
              ) : null}
              <form className="host-command" onSubmit={(e) => void sendCommand(e)}>
                <span aria-hidden="true">&gt;</span>
                <input
                  id={ids.command}
                  className="kelvo-sunken"
                  aria-label="Server command"
                  placeholder="Enter a Minecraft server command..."
                  maxLength={256}
                  value={command}
                  onChange={(e) => setCommand(e.target.value)}
                />
                <button type="submit" className="kelvo-flat-button" disabled={command.trim() === "" || !hostingHere}>
                  Send
                </button>
              </form>
            </div>
          ) : null}

          {tab === "settings" && settingsWorld !== "" ? (
            <div className="host-panel" role="tabpanel">
              <div className="host-note">
                <strong>Saved per world</strong>
                <span>Online mode and remote console access stay protected.</span>
              </div>
              <div className="host-grid">
                <label className="mc-field">
                  <span>Server name</span>
                  <input className="kelvo-sunken" maxLength={80} value={settings.motd} onChange={(e) => edit({ motd: e.target.value })} />
                </label>
                <label className="mc-field">
                  <span>Default game mode</span>
                  <select className="kelvo-sunken" value={settings.gameMode} onChange={(e) => edit({ gameMode: e.target.value })}>
                    {["survival", "creative", "adventure", "spectator"].map((m) => (
                      <option key={m} value={m}>
                        {m}
                      </option>
                    ))}
                  </select>
                </label>
                <label className="mc-field">
                  <span>Difficulty</span>
                  <select className="kelvo-sunken" value={settings.difficulty} onChange={(e) => edit({ difficulty: e.target.value })}>
                    {["peaceful", "easy", "normal", "hard"].map((d) => (
                      <option key={d} value={d}>
                        {d}
                      </option>
                    ))}
                  </select>
                </label>
                {numberField(`${ids.slots}-s`, "Player slots", "maxPlayers", 2, 100)}
                {ramField(`${ids.ram}-s`)}
                {numberField(`${ids.port}-view`, "View distance", "viewDistance", 2, 32)}
                {numberField(`${ids.port}-sim`, "Simulation distance", "simulationDistance", 2, 32)}
                {numberField(`${ids.port}-spawn`, "Spawn protection", "spawnProtection", 0, 32)}
                {numberField(`${ids.port}-s`, "Local port", "port", 1024, 65535)}
              </div>
              <div className="host-switches">
                <SwitchRow title="Player combat" text="Allow players to damage each other." checked={settings.pvp} onChange={(pvp) => edit({ pvp })} />
                <SwitchRow
                  title="Allow flight"
                  text="Avoid flight kicks for compatible mods."
                  checked={settings.allowFlight}
                  onChange={(allowFlight) => edit({ allowFlight })}
                />
                <SwitchRow
                  title="Whitelist"
                  text="Only approved Minecraft names may join."
                  checked={settings.whitelist}
                  onChange={(whitelist) => edit({ whitelist })}
                />
              </div>
              <footer className="mc-dialog-actions">
                <p className={`host-footer-line${isErrorMessage(settingsLine) ? " is-error" : ""}`} data-testid="host-settings-line">
                  {settingsLine}
                </p>
                <button
                  type="button"
                  className="kelvo-button is-confirm"
                  disabled={loadingSettings || saving || invalid !== null}
                  onClick={() => void save()}
                >
                  {saving ? "Saving..." : "Save settings"}
                </button>
              </footer>
            </div>
          ) : null}
        </div>
      )}
    </Dialog>
  );
}

function SwitchRow({ title, text, checked, onChange }: { title: string; text: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <div className="host-switch-row">
      <span>
        <strong>{title}</strong>
        <small>{text}</small>
      </span>
      <Switch checked={checked} onChange={onChange} label={title} />
    </div>
  );
}

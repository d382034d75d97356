// FiveM's Servers page: the Free tab hosts a server on this computer
// (overview with freeplay, addresses and start/stop; the console; the
// settings; preparing the server), the Paid tab keeps servers to join.

import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";

import { useBackendEvent } from "../../foundation";
import { Switch } from "../../kit/Switch";
import { useAppMembers } from "../../shell/AppStore";
import {
  newSavedServer,
  readSavedServers,
  SERVER_DETAILS_MESSAGE,
  writeSavedServers,
  type SavedFiveMServer,
} from "./address";
import { CONSOLE_INTERVAL_MS, errorText, fivem, useFiveMStatus, type FiveMSettings } from "./backend";
import { FiveMInvitePanel, type FiveMInviteTarget } from "./FiveMInvitePanel";
import { startPolling } from "../../foundation";
import { PageHeader } from "../common/ModpackManager";

export const DEFAULT_FIVEM_SETTINGS: FiveMSettings = {
  name: "Kelvo Friends",
  port: 30120,
  maxPlayers: 8,
  licenseKey: "",
  enabledResources: [],
  unlockAll: false,
};

type ServerTab = "free" | "paid";
type HostTab = "overview" | "console" | "settings";

export function FiveMServersPage() {
  const { notify, setPage } = useAppMembers("notify", "setPage");
  const { status, refresh } = useFiveMStatus();
  const [settings, setSettings] = useState<FiveMSettings>(DEFAULT_FIVEM_SETTINGS);
  const [tab, setTab] = useState<ServerTab>("free");
  const [hostTab, setHostTab] = useState<HostTab>("overview");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<string | null>(null);
  const [invite, setInvite] = useState<FiveMInviteTarget | null>(null);
  const closeInvite = useCallback(() => setInvite(null), []);
  const running = status?.running === true;

  useEffect(() => {
    fivem("get_fivem_settings").then(
      (s) => setSettings(s),
      () => undefined,
    );
  }, []);

  useBackendEvent<unknown>("fivem-install-progress", ({ payload }) => {
    if (typeof payload === "string") setProgress(payload);
  });

  const act = async (title: string, work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      await refresh();
      notify(title, "", "success");
    } catch (error) {
      await refresh();
      notify("FiveM", errorText(error), "error");
    } finally {
      setBusy(false);
      setProgress(null);
    }
  };

  const toggleFreeplay = () => {
    const enabled = !settings.unlockAll;
    setBusy(true);
    fivem("set_fivem_unlock_all", { enabled })
      .then(
        (next) => {
          setSettings(next);
          if (enabled) notify("Freeplay enabled", "Friends can open the menu with F6.", "success");
          else notify("Freeplay disabled", "", "success");
        },
        (error: unknown) => notify("Freeplay", errorText(error), "error"),
      )
      .finally(() => setBusy(false));
  };

  return (
    <section className="gp-page fm-servers" aria-labelledby="fm-servers-title">
      <PageHeader kicker="FIVEM" title="Servers" titleId="fm-servers-title" />
      <div className="gp-tabs" role="tablist" aria-label="Server type">
        {(
          [
            ["free", "Free"],
            ["paid", "Paid"],
          ] as const
        ).map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className="kelvo-button gp-tab" onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "free" ? (
        <div className="fm-host panel">
          <div className="fm-host-head">
            <div>
              <span className="gp-kicker">KELVO HOST</span>
              <h2>{running ? "Your server is live" : "Host from your PC"}</h2>
              <span className="fm-muted">GTA V · FiveM</span>
            </div>
            {running ? <span className="fm-live">LIVE</span> : null}
          </div>
          <div className="gp-tabs" role="tablist" aria-label="Free server panels">
            <button type="button" role="tab" aria-selected={hostTab === "overview"} className="kelvo-button gp-tab" onClick={() => setHostTab("overview")}>
              Overview
            </button>
            <button type="button" role="tab" aria-selected={false} className="kelvo-button gp-tab" onClick={() => setPage("mods")}>
              Mods
            </button>
            <button type="button" role="tab" aria-selected={hostTab === "console"} className="kelvo-button gp-tab" onClick={() => setHostTab("console")}>
              Console
            </button>
            <button type="button" role="tab" aria-selected={hostTab === "settings"} className="kelvo-button gp-tab" onClick={() => setHostTab("settings")}>
              Settings
            </button>
          </div>
          {hostTab === "overview" ? (
            <Overview
              settings={settings}
              running={running}
              port={status?.port ?? settings.port}
              lanAddress={status?.lanAddress ?? null}
              tailscaleAddress={status?.tailscaleAddress ?? null}
              busy={busy}
              progress={progress}
              onToggleFreeplay={toggleFreeplay}
              onStart={() => void act("Server started", () => fivem("start_fivem_server"))}
              onStop={() => void act("Server stopped", () => fivem("stop_fivem_server"))}
              onTailscale={() => void act("Tailscale opened", () => fivem("open_fivem_tailscale_setup"))}
              onSettings={() => setHostTab("settings")}
              onMods={() => setPage("mods")}
              onCopied={(address) => notify("Address copied", address, "success")}
              onInvite={(address) => setInvite({ name: settings.name, address })}
            />
          ) : null}
          {hostTab === "console" ? <ConsolePanel running={running} onSend={(command) => act("Command sent", () => fivem("send_fivem_console_command", { command }))} /> : null}
          {hostTab === "settings" ? (
            <SettingsPanel
              settings={settings}
              running={running}
              busy={busy}
              onChange={setSettings}
              onKeyPortal={() => void act("Cfx portal opened", () => fivem("open_fivem_key_portal"))}
              onSave={() => void act("Settings saved", () => fivem("save_fivem_settings", { settings }))}
            />
          ) : null}
          <footer className="fm-host-foot">
            <span className="fm-muted">{running ? "Keep Kelvo open while hosting." : "GTA V and FiveM are required to play."}</span>
            {status?.installed !== true ? (
              <button type="button" className="kelvo-button" disabled={busy} onClick={() => void act("FXServer ready", () => fivem("install_fivem_server"))}>
                {busy ? (progress ?? "Installing...") : "Prepare server"}
              </button>
            ) : null}
          </footer>
        </div>
      ) : (
        <PaidServers
          onJoin={(address) => void act("Opening FiveM", () => fivem("join_fivem_server", { address }))}
          onInvite={(server) => setInvite({ name: server.name, address: server.address })}
        />
      )}
      <FiveMInvitePanel target={invite} onClose={closeInvite} />
    </section>
  );
}

interface OverviewProps {
  settings: FiveMSettings;
  running: boolean;
  port: number;
  lanAddress: string | null;
  tailscaleAddress: string | null;
  busy: boolean;
  progress: string | null;
  onToggleFreeplay: () => void;
  onStart: () => void;
  onStop: () => void;
  onTailscale: () => void;
  onSettings: () => void;
  onMods: () => void;
  onCopied: (address: string) => void;
  onInvite: (address: string) => void;
}

function Overview(p: OverviewProps) {
  const address = p.tailscaleAddress ?? p.lanAddress ?? "";
  const copy = () => {
    void navigator.clipboard?.writeText(address).catch(() => undefined);
    p.onCopied(address);
  };
  return (
    <div className="fm-overview">
      <div className="fm-freeplay">
        <div className="fm-grow">
          <strong>Unlock all</strong>
          <span className="fm-muted">Vehicle gallery, teleport and player settings · F6 in game</span>
        </div>
        <Switch checked={p.settings.unlockAll} label="Unlock all" disabled={p.busy} onChange={() => p.onToggleFreeplay()} />
      </div>
      <ul className="fm-hints">
        <li>Shops on the map</li>
        <li>Phone · F7</li>
        <li>F6 settings saved</li>
      </ul>
      {p.running ? (
        <>
          <div className="fm-address">
            <span className="gp-kicker">{p.tailscaleAddress ? "TAILSCALE ADDRESS" : "LAN ADDRESS"}</span>
            <code data-testid="fm-address">{address}</code>
            <button type="button" className="kelvo-button" onClick={copy}>
              Copy
            </button>
          </div>
          <Facts name={p.settings.name} port={p.port} players={p.settings.maxPlayers} />
          <div className="fm-actions">
            <button type="button" className="kelvo-button" onClick={() => p.onInvite(address)}>
              Invite friends
            </button>
            <button type="button" className="kelvo-button" onClick={p.onTailscale}>
              Internet access
            </button>
            <button type="button" className="kelvo-button is-danger" disabled={p.busy} onClick={p.onStop}>
              Stop hosting
            </button>
          </div>
          <p className="fm-muted">{p.tailscaleAddress ? "Friends need access to your Tailscale network." : "LAN only. For remote friends, set up Tailscale."}</p>
        </>
      ) : (
        <>
          <Facts name={p.settings.name} port={p.settings.port} players={p.settings.maxPlayers} />
          <div className="fm-actions">
            <button type="button" className="kelvo-button is-confirm" disabled={p.busy} onClick={p.onStart}>
              {p.busy ? (p.progress ?? "Preparing...") : "Start server"}
            </button>
            <button type="button" className="kelvo-button" onClick={p.onSettings}>
              Settings
            </button>
            <button type="button" className="kelvo-button" onClick={p.onMods}>
              Add mods
            </button>
          </div>
        </>
      )}
    </div>
  );
}

function Facts({ name, port, players }: { name: string; port: number; players: number }) {
  return (
    <dl className="fm-facts">
      <div>
        <dt>SERVER</dt>
        <dd>{name}</dd>
      </div>
      <div>
        <dt>PORT</dt>
        <dd>{port}</dd>
      </div>
      <div>
        <dt>PLAYERS</dt>
        <dd>{players}</dd>
      </div>
    </dl>
  );
}

function ConsolePanel({ running, onSend }: { running: boolean; onSend: (command: string) => Promise<unknown> }) {
  const [lines, setLines] = useState<string[]>([]);
  const [command, setCommand] = useState("");
  const end = useRef<HTMLDivElement | null>(null);
  useEffect(
    () =>
      startPolling(
        () =>
          fivem("get_fivem_console").then(
            (list) => setLines(Array.isArray(list) ? list : []),
            () => undefined,
          ),
        CONSOLE_INTERVAL_MS,
      ),
    [],
  );
  useEffect(() => {
    const box = end.current?.parentElement;
    if (box) box.scrollTop = box.scrollHeight;
  }, [lines]);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (command.trim() === "") return;
    const sent = command;
    setCommand("");
    void onSend(sent);
  };
  return (
    <div className="fm-console">
      <div className="fm-console-lines" data-testid="fm-console" role="log">
        {lines.length === 0 ? <div className="fm-muted">No output yet.</div> : lines.map((line, i) => <div key={i}>{line}</div>)}
        <div ref={end} />
      </div>
      <form className="fm-console-form" onSubmit={submit}>
        <input aria-label="Console command" value={command} disabled={!running} onChange={(e) => setCommand(e.target.value)} />
        <button type="submit" className="kelvo-button" disabled={!running}>
          Send
        </button>
      </form>
    </div>
  );
}

interface SettingsPanelProps {
  settings: FiveMSettings;
  running: boolean;
  busy: boolean;
  onChange: (settings: FiveMSettings) => void;
  onKeyPortal: () => void;
  onSave: () => void;
}

function SettingsPanel({ settings, running, busy, onChange, onKeyPortal, onSave }: SettingsPanelProps) {
  const set = (patch: Partial<FiveMSettings>) => onChange({ ...settings, ...patch });
  return (
    <div className="fm-settings">
      <label>
        Server name
        <input value={settings.name} maxLength={64} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <label>
        Port
        <input type="number" min={1024} max={65535} value={settings.port} onChange={(e) => set({ port: Number(e.target.value) })} />
      </label>
      <label>
        Player slots
        <input type="number" min={2} max={48} value={settings.maxPlayers} onChange={(e) => set({ maxPlayers: Number(e.target.value) })} />
      </label>
      <label>
        Cfx server key
        <input
          type="password"
          autoComplete="off"
          placeholder="cfxk_…"
          value={settings.licenseKey}
          onChange={(e) => set({ licenseKey: e.target.value.trim() })}
        />
      </label>
      <div className="fm-actions">
        <button type="button" className="kelvo-button" onClick={onKeyPortal}>
          Get free key
        </button>
        <button type="button" className="kelvo-button is-confirm" disabled={busy} onClick={onSave}>
          Save settings
        </button>
      </div>
      {running ? <p className="fm-muted">Restart the server to apply changes.</p> : null}
    </div>
  );
}

function PaidServers({ onJoin, onInvite }: { onJoin: (address: string) => void; onInvite: (server: SavedFiveMServer) => void }) {
  const { notify } = useAppMembers("notify");
  const [servers, setServers] = useState<SavedFiveMServer[]>(() => readSavedServers());
  const [name, setName] = useState("");
  const [address, setAddress] = useState("");
  const store = (list: SavedFiveMServer[]) => {
    setServers(list);
    writeSavedServers(list);
  };
  const add = (event: FormEvent) => {
    event.preventDefault();
    const server = newSavedServer(name, address);
    if (!server) {
      notify("Check server details", SERVER_DETAILS_MESSAGE, "warning");
      return;
    }
    store([...readSavedServers(), server]);
    setName("");
    setAddress("");
  };
  return (
    <div className="fm-paid panel">
      <form className="fm-paid-form" onSubmit={add}>
        <label>
          Name
          <input value={name} placeholder="My server" maxLength={64} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          Address
          <input value={address} placeholder="host:30120 or cfx.re/join/code" onChange={(e) => setAddress(e.target.value)} />
        </label>
        <button type="submit" className="kelvo-button">
          Add server
        </button>
      </form>
      {servers.length === 0 ? (
        <p className="fm-empty">No servers added</p>
      ) : (
        <ul className="fm-list">
          {servers.map((s) => (
            <li key={s.id} className="fm-row" data-testid={`fm-server-${s.name}`}>
              <div className="fm-grow">
                <strong>{s.name}</strong>
                <code className="fm-muted">{s.address}</code>
              </div>
              <button type="button" className="kelvo-button" onClick={() => onJoin(s.address)}>
                Join
              </button>
              <button type="button" className="kelvo-button" onClick={() => onInvite(s)}>
                Invite
              </button>
              <button
                type="button"
                className="kelvo-button is-danger"
                aria-label={`Remove ${s.name}`}
                title={`Remove ${s.name}`}
                onClick={() => store(servers.filter((x) => x.id !== s.id))}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// `ServerDeployDialog`: an instance's files onto a remote Minecraft server.
// The player keeps a list of servers reached over SFTP (saving one needs a
// confirmed host-key fingerprint), may link a server to its hosting panel so
// the launcher stops and starts it, reviews which files go, installs them
// with a backup kept on the server, and restores such a backup later. One
// operation runs at a time; while it runs the dialog cannot be closed.

import { type ReactNode, useEffect, useId, useRef, useState } from "react";

import { useBackendEvent } from "../../foundation/events";
import { Dialog } from "../../kit/Dialog";
import { Icon } from "../../kit/icons";
import type { LibraryInstance } from "../library/library";
import "./serverDeploy.css";
import {
  actionLabel,
  BACKUP_ID_LENGTH,
  changeCount,
  configPaths,
  configurePanel,
  DEPLOY_PROGRESS_EVENT,
  deployErrorText,
  deployModpack,
  type DeploymentPreview,
  type DeploymentResult,
  disconnectPanel,
  fileNote,
  formatSize,
  formLoader,
  initialSelection,
  installDeployment,
  isEligible,
  listServers,
  LOADERS,
  newJobId,
  type NewServer,
  panelFolderFor,
  previewDeployment,
  probeFingerprint,
  readProgress,
  removeServer,
  restoreDeployment,
  retiredLabel,
  retiredMods,
  saveServer,
  type ServerConnection,
  serverLine,
  summaryText,
  withConfigs,
} from "./serverDeploy";

type View = "servers" | "connect" | "panel" | "preview" | "restore" | "result";

const TITLES: Record<View, string> = {
  servers: "Install on server",
  connect: "Connect server",
  panel: "Automatic server control",
  preview: "Review installation",
  restore: "Restore server backup",
  result: "Server deployment",
};

const CONNECT_HINT =
  "Use your hoster’s SFTP details, not the game address. Set this Minecraft version and loader in its panel first. " +
  "Password login only; credentials are stored securely on this PC.";
const PANEL_HINTS = [
  "Pterodactyl-compatible Client API, including compatible OuiPanel installations. Kelvo checks access and matches " +
    "this server to SFTP before saving. Keys stay encrypted on this PC.",
  "Set the matching Minecraft version and loader once in your panel. Kelvo never reinstalls your server or accepts " +
    "the EULA for you.",
];
const UNKNOWN_NOTE =
  "Review unverified mods below once. Unchecked mods stay excluded; Kelvo remembers your choices until their content changes.";
const RESTORED = "Original server files restored.";

export function ServerDeployDialog({ instance, onClose }: { instance: LibraryInstance; onClose: () => void }) {
  const ids = {
    name: useId(),
    host: useId(),
    port: useId(),
    user: useId(),
    password: useId(),
    folder: useId(),
    version: useId(),
    loader: useId(),
    panelUrl: useId(),
    apiKey: useId(),
    panelFolder: useId(),
    backup: useId(),
  };
  const emptyForm = (): NewServer => ({
    name: "",
    host: "",
    port: 22,
    username: "",
    password: "",
    folder: "/",
    gameVersion: instance.version,
    loader: formLoader(instance.loader),
    fingerprint: "",
  });

  const [view, setView] = useState<View>("servers");
  const [servers, setServers] = useState<ServerConnection[]>([]);
  const [loading, setLoading] = useState(true);
  const [chosen, setChosen] = useState<ServerConnection | null>(null);
  const [form, setForm] = useState<NewServer>(emptyForm);
  const [confirmed, setConfirmed] = useState(false);
  const [panelUrl, setPanelUrl] = useState("");
  const [apiKey, setApiKey] = useState("");
  const [panelFolder, setPanelFolder] = useState("/");
  const [preview, setPreview] = useState<DeploymentPreview | null>(null);
  const [selection, setSelection] = useState<string[]>([]);
  const [replaceMods, setReplaceMods] = useState(false);
  const [includeConfigs, setIncludeConfigs] = useState(false);
  const [filesOpen, setFilesOpen] = useState(false);
  const [stopped, setStopped] = useState(false);
  const [result, setResult] = useState<DeploymentResult | null>(null);
  const [restored, setRestored] = useState(false);
  const [backupId, setBackupId] = useState("");
  const [copied, setCopied] = useState<"" | "copied" | "failed">("");
  const [busy, setBusy] = useState(false);
  const [stage, setStage] = useState("");
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState("");
  const jobId = useRef("");
  const busyRef = useRef(false);
  const bodyRef = useRef<HTMLDivElement>(null);

  const panel = chosen?.panelUrl != null;

  // One operation at a time: busy, its stage text, and its error.
  const run = async (stageText: string, work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError("");
    setStage(stageText);
    setProgress(0);
    try {
      await work();
    } catch (e: unknown) {
      setError(deployErrorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  useBackendEvent(DEPLOY_PROGRESS_EVENT, (envelope) => {
    const event = readProgress(envelope.payload);
    if (event === null || jobId.current === "" || event.id !== jobId.current) return;
    setProgress(event.progress);
    if (event.detail !== "") setStage(event.detail);
  });

  useEffect(() => {
    let live = true;
    busyRef.current = true;
    setBusy(true);
    listServers().then(
      (list) => {
        if (live) setServers(list);
      },
      (e: unknown) => {
        if (live) setError(deployErrorText(e));
      },
    ).finally(() => {
      if (!live) return;
      busyRef.current = false;
      setBusy(false);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);

  // The first button takes the focus once the list is there.
  useEffect(() => {
    if (loading) return;
    bodyRef.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
  }, [loading]);

  const close = () => {
    if (!busyRef.current) onClose();
  };

  const replaceServer = (server: ServerConnection) => {
    setServers((list) => list.map((s) => (s.id === server.id ? server : s)));
    setChosen(server);
  };

  const openPreview = (p: DeploymentPreview, server: ServerConnection) => {
    setPreview(p);
    setSelection(initialSelection(p));
    setReplaceMods(p.replaceMods);
    setIncludeConfigs(p.includeConfigs);
    setFilesOpen(p.files.some((f) => f.side === "unknown") || server.panelUrl === null);
    setStopped(false);
    setView("preview");
  };

  const openResult = (r: DeploymentResult) => {
    setResult(r);
    setRestored(false);
    setCopied("");
    setStopped(false);
    setView("result");
  };

  const request = (server: ServerConnection) => {
    jobId.current = newJobId();
    return {
      serverId: server.id,
      instanceId: instance.id,
      gameVersion: instance.version,
      loader: instance.loader,
      jobId: jobId.current,
    };
  };

  const startPreview = (server: ServerConnection) =>
    run("Comparing server files…", async () => {
      setChosen(server);
      const p = await previewDeployment(request(server));
      openPreview(p, server);
    });

  const oneClick = (server: ServerConnection) =>
    run("Preparing one-click installation…", async () => {
      setChosen(server);
      const answer = await deployModpack(request(server));
      if ("result" in answer) openResult(answer.result);
      else openPreview(answer.preview, server);
    });

  const forget = (server: ServerConnection) =>
    run("Removing saved connection…", async () => {
      await removeServer(server.id);
      setServers((list) => list.filter((s) => s.id !== server.id));
      if (chosen?.id === server.id) setChosen(null);
    });

  const openPanel = (server: ServerConnection) => {
    setChosen(server);
    setPanelUrl("");
    setApiKey("");
    setPanelFolder(panelFolderFor(server));
    setError("");
    setView("panel");
  };

  const openRestore = (server: ServerConnection) => {
    setChosen(server);
    setBackupId("");
    setStopped(false);
    setRestored(false);
    setError("");
    setView("restore");
  };

  const editForm = (change: Partial<NewServer>) => {
    setForm((f) => {
      const next = { ...f, ...change };
      // A new address needs its key checked again.
      if (change.host !== undefined || change.port !== undefined) next.fingerprint = "";
      return next;
    });
    if (change.host !== undefined || change.port !== undefined) setConfirmed(false);
  };

  const checkKey = () =>
    run("Checking server key…", async () => {
      const fingerprint = await probeFingerprint(form.host, form.port);
      setForm((f) => ({ ...f, fingerprint }));
      setConfirmed(false);
    });

  const connect = () =>
    run("Connecting securely…", async () => {
      const server = await saveServer(form);
      setForm((f) => ({ ...f, password: "" }));
      setServers((list) => [...list, server]);
      setChosen(server);
      setView("servers");
    });

  const enablePanel = () =>
    run("Checking panel capabilities…", async () => {
      if (chosen === null) return;
      const input = panelFolder === "" ? { serverUrl: panelUrl, apiKey } : { serverUrl: panelUrl, apiKey, serverFolder: panelFolder };
      const server = await configurePanel(chosen.id, input);
      setApiKey("");
      replaceServer(server);
      setView("servers");
    });

  const unlinkPanel = () =>
    run("Disconnecting panel API…", async () => {
      if (chosen === null) return;
      const server = await disconnectPanel(chosen.id);
      replaceServer(server);
      setView("servers");
    });

  const install = () =>
    run("Preparing deployment…", async () => {
      if (preview === null) return;
      jobId.current = newJobId();
      const r = await installDeployment({
        previewId: preview.id,
        selectedFiles: selection,
        replaceMods,
        serverStopped: stopped,
        jobId: jobId.current,
        includeConfigs,
      });
      openResult(r);
    });

  const restore = (id: string) =>
    run("Restoring server backup…", async () => {
      if (chosen === null) return;
      await restoreDeployment(chosen.id, id, stopped);
      setRestored(true);
      if (view === "result") setResult((r) => (r === null ? r : { ...r, success: true, message: RESTORED }));
    });

  const copyBackup = async () => {
    if (result === null) return;
    try {
      await navigator.clipboard.writeText(result.backupId);
      setCopied("copied");
    } catch {
      setCopied("failed");
    }
  };

  const toggle = (path: string, on: boolean) =>
    setSelection((s) => (on ? (s.includes(path) ? s : [...s, path]) : s.filter((p) => p !== path)));

  const header = (headingId: string) => (
    <header className="deploy-header">
      <h2 id={headingId} className="mc-dialog-title">
        {TITLES[view]}
      </h2>
      <p className="mc-dialog-text">{[instance.name, instance.version, instance.loader].join(" · ")}</p>
    </header>
  );

  const status = (
    <>
      {busy ? (
        <div className="deploy-busy" role="status">
          <Icon name="spinner" size={12} className="spin" />
          <span>{loading ? "Loading servers…" : stage}</span>
          {progress > 0 ? <progress className="deploy-progress" max={100} value={progress} aria-label={stage} /> : null}
        </div>
      ) : null}
      {error !== "" ? (
        <p className="deploy-error" role="alert">
          {error}
        </p>
      ) : null}
    </>
  );

  const box = (label: string, checked: boolean, onChange: (v: boolean) => void, disabled = busy): ReactNode => (
    <label className="deploy-check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );

  const serversView = (
    <div className="deploy-panel">
      {!loading && servers.length === 0 ? <p className="mc-dialog-text">No servers connected.</p> : null}
      {servers.length > 0 ? (
        <ul className="deploy-servers" aria-label="Servers">
          {servers.map((s) => (
            <li key={s.id} className="deploy-server kelvo-sunken">
              <div className="deploy-server-text">
                <strong>{s.name}</strong>
                <span>{serverLine(s)}</span>
                <span>{[s.gameVersion, s.loader].join(" / ")}</span>
              </div>
              <div className="deploy-server-actions">
                {s.panelUrl !== null ? (
                  <button type="button" className="kelvo-button is-confirm" disabled={busy} onClick={() => void oneClick(s)}>
                    Install
                  </button>
                ) : (
                  <button type="button" className="kelvo-button" disabled={busy} onClick={() => void startPreview(s)}>
                    Select
                  </button>
                )}
                <button
                  type="button"
                  className="kelvo-flat-button"
                  title="Panel API settings"
                  aria-label={`Configure automatic control for ${s.name}`}
                  disabled={busy}
                  onClick={() => openPanel(s)}
                >
                  <Icon name="settings" size={12} />
                </button>
                <button
                  type="button"
                  className="kelvo-flat-button"
                  title="Forget connection (server files are kept)"
                  aria-label={`Forget ${s.name} connection`}
                  disabled={busy}
                  onClick={() => void forget(s)}
                >
                  <Icon name="close" size={12} />
                </button>
                <button
                  type="button"
                  className="kelvo-flat-button"
                  title="Restore a previous deployment"
                  aria-label={`Restore backup for ${s.name}`}
                  disabled={busy}
                  onClick={() => openRestore(s)}
                >
                  <Icon name="clock" size={12} />
                </button>
              </div>
            </li>
          ))}
        </ul>
      ) : null}
      <footer className="mc-dialog-actions">
        <button type="button" className="kelvo-flat-button" disabled={busy} onClick={close}>
          Cancel
        </button>
        <button
          type="button"
          className="kelvo-button is-confirm"
          disabled={busy}
          onClick={() => {
            setForm(emptyForm());
            setConfirmed(false);
            setError("");
            setView("connect");
          }}
        >
          Connect server
        </button>
      </footer>
    </div>
  );

  const field = (id: string, label: string, input: ReactNode) => (
    <label className="mc-field" htmlFor={id}>
      <span>{label}</span>
      {input}
    </label>
  );

  const formReady =
    form.name.trim() !== "" &&
    form.host !== "" &&
    Number.isInteger(form.port) &&
    form.port >= 1 &&
    form.port <= 65535 &&
    form.username !== "" &&
    form.folder !== "" &&
    form.gameVersion !== "";

  const connectView = (
    <form
      className="deploy-panel"
      autoComplete="off"
      onSubmit={(e) => {
        e.preventDefault();
        if (formReady && confirmed && form.password !== "" && !busy) void connect();
      }}
    >
      <div className="deploy-grid">
        {field(ids.name, "Name", <input id={ids.name} className="kelvo-sunken" required maxLength={80} placeholder="My server" autoComplete="off" disabled={busy} value={form.name} onChange={(e) => editForm({ name: e.target.value })} />)}
        {field(ids.host, "Host", <input id={ids.host} className="kelvo-sunken" required maxLength={253} placeholder="SFTP hostname or IP" autoComplete="off" disabled={busy} value={form.host} onChange={(e) => editForm({ host: e.target.value.trim() })} />)}
        {field(ids.port, "Port", <input id={ids.port} className="kelvo-sunken" type="number" required min={1} max={65535} disabled={busy} value={Number.isFinite(form.port) ? form.port : ""} onChange={(e) => editForm({ port: e.target.value === "" ? Number.NaN : Number(e.target.value) })} />)}
        {field(ids.user, "Username", <input id={ids.user} className="kelvo-sunken" required maxLength={120} autoComplete="off" disabled={busy} value={form.username} onChange={(e) => editForm({ username: e.target.value })} />)}
        {field(ids.password, "Password", <input id={ids.password} className="kelvo-sunken" type="password" required maxLength={4096} autoComplete="new-password" disabled={busy} value={form.password} onChange={(e) => editForm({ password: e.target.value })} />)}
        {field(ids.folder, "Server folder", <input id={ids.folder} className="kelvo-sunken" required maxLength={500} placeholder="/" autoComplete="off" disabled={busy} value={form.folder} onChange={(e) => editForm({ folder: e.target.value })} />)}
        {field(ids.version, "Minecraft version", <input id={ids.version} className="kelvo-sunken" required maxLength={40} autoComplete="off" disabled={busy} value={form.gameVersion} onChange={(e) => editForm({ gameVersion: e.target.value })} />)}
        {field(
          ids.loader,
          "Modloader",
          <select id={ids.loader} className="kelvo-sunken" required disabled={busy} value={form.loader} onChange={(e) => editForm({ loader: e.target.value })}>
            {LOADERS.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>,
        )}
      </div>
      <p className="deploy-hint">{CONNECT_HINT}</p>
      {form.fingerprint !== "" ? (
        <div className="deploy-fingerprint kelvo-sunken">
          <code data-testid="server-fingerprint">{form.fingerprint}</code>
          {box("I checked this fingerprint with my hoster.", confirmed, setConfirmed)}
        </div>
      ) : null}
      <footer className="mc-dialog-actions">
        <button
          type="button"
          className="kelvo-flat-button"
          disabled={busy}
          onClick={() => {
            setError("");
            setForm((f) => ({ ...f, password: "" }));
            setView("servers");
          }}
        >
          Back
        </button>
        <button type="button" className="kelvo-button" disabled={busy || form.host === "" || !Number.isInteger(form.port)} onClick={() => void checkKey()}>
          Check server key
        </button>
        <button type="submit" className="kelvo-button is-confirm" disabled={busy || !formReady || !confirmed || form.password === "" || form.fingerprint === ""}>
          Connect
        </button>
      </footer>
    </form>
  );

  const panelView = chosen ? (
    <form
      className="deploy-panel"
      autoComplete="off"
      onSubmit={(e) => {
        e.preventDefault();
        if (panelUrl !== "" && apiKey !== "" && !busy) void enablePanel();
      }}
    >
      <p className="mc-dialog-text">{chosen.name}</p>
      <div className="deploy-grid">
        {field(ids.panelUrl, "Server page URL", <input id={ids.panelUrl} className="kelvo-sunken" type="url" required placeholder="https://panel.example.com/server/1a2b3c4d" autoComplete="off" disabled={busy} value={panelUrl} onChange={(e) => setPanelUrl(e.target.value)} />)}
        {field(ids.apiKey, "Client API key", <input id={ids.apiKey} className="kelvo-sunken" type="password" maxLength={512} autoComplete="new-password" disabled={busy} value={apiKey} onChange={(e) => setApiKey(e.target.value)} />)}
        {field(ids.panelFolder, "Server root folder", <input id={ids.panelFolder} className="kelvo-sunken" maxLength={500} placeholder="/" autoComplete="off" disabled={busy} value={panelFolder} onChange={(e) => setPanelFolder(e.target.value)} />)}
      </div>
      {PANEL_HINTS.map((h) => (
        <p key={h} className="deploy-hint">
          {h}
        </p>
      ))}
      <footer className="mc-dialog-actions">
        <button
          type="button"
          className="kelvo-flat-button"
          disabled={busy}
          onClick={() => {
            setApiKey("");
            setError("");
            setView("servers");
          }}
        >
          Back
        </button>
        {chosen.panelUrl !== null ? (
          <button type="button" className="kelvo-button is-danger" disabled={busy} onClick={() => void unlinkPanel()}>
            Disconnect API
          </button>
        ) : null}
        <button type="submit" className="kelvo-button is-confirm" disabled={busy || panelUrl === "" || apiKey === ""}>
          Enable automatic control
        </button>
      </footer>
    </form>
  ) : null;

  const previewView =
    preview && chosen
      ? (() => {
          const configs = configPaths(preview);
          const retired = retiredMods(preview, selection, replaceMods);
          const changes = changeCount(preview, selection, replaceMods);
          const hasMods = Object.keys(preview.existingMods).length > 0;
          const installReady = selection.length > 0 && (panel || stopped);
          return (
            <div className="deploy-panel">
              <div className="deploy-target">
                <span>
                  <strong>{chosen.name}</strong> <code>{chosen.folder}</code>
                </span>
                <button
                  type="button"
                  className="kelvo-flat-button"
                  aria-label="Refresh deployment preview"
                  title="Refresh deployment preview"
                  disabled={busy}
                  onClick={() => void startPreview(chosen)}
                >
                  <Icon name="refresh" size={12} />
                </button>
              </div>
              {preview.files.some((f) => f.side === "unknown") ? <p className="deploy-note">{UNKNOWN_NOTE}</p> : null}
              {box("Sync server configs · check for private information first", includeConfigs, (on) => {
                setIncludeConfigs(on);
                setSelection((s) => withConfigs(s, preview, on));
              })}
              <details className="deploy-files" open={filesOpen} onToggle={(e) => setFilesOpen(e.currentTarget.open)}>
                <summary>{`Files · ${selection.length} selected`}</summary>
                <ul>
                  {preview.files.map((f) => {
                    const allowed = isEligible(f);
                    return (
                      <li key={f.path} className={`deploy-file${allowed ? "" : " is-dimmed"}`} data-config={configs.includes(f.path) || undefined}>
                        <input
                          type="checkbox"
                          aria-label={`Deploy ${f.path}`}
                          checked={selection.includes(f.path)}
                          disabled={busy || !allowed}
                          onChange={(e) => toggle(f.path, e.target.checked)}
                        />
                        <span className="deploy-file-path">{f.path}</span>
                        <span className="deploy-file-note">{fileNote(f)}</span>
                        <span className="deploy-file-action">{actionLabel(f.action)}</span>
                        <span className="deploy-file-size">{formatSize(f.bytes)}</span>
                      </li>
                    );
                  })}
                </ul>
              </details>
              {box("Replace server mod list", replaceMods, setReplaceMods)}
              {replaceMods && retired.length > 0 ? (
                <details className="deploy-files">
                  <summary>{retiredLabel(retired.length)}</summary>
                  <ul>
                    {retired.map((p) => (
                      <li key={p} className="deploy-file">
                        <span className="deploy-file-path">{p}</span>
                      </li>
                    ))}
                  </ul>
                </details>
              ) : null}
              {!replaceMods && hasMods ? <p className="deploy-hint">Other server mods will stay installed and may conflict.</p> : null}
              <p className="deploy-summary" data-testid="deploy-summary">
                {summaryText(changes, panel)}
              </p>
              {!panel ? box("I stopped the server in its panel.", stopped, setStopped) : null}
              <footer className="mc-dialog-actions">
                <button type="button" className="kelvo-flat-button" disabled={busy} onClick={() => setView("servers")}>
                  Back
                </button>
                <button type="button" className="kelvo-button is-confirm" disabled={busy || !installReady} onClick={() => void install()}>
                  {panel ? "Install & start" : "Install"}
                </button>
              </footer>
            </div>
          );
        })()
      : null;

  // A swap that failed and was rolled back is already undone: its message
  // says why, and there is nothing left to restore.
  const undone = restored || (result?.restored ?? false);
  const resultView = result ? (
    <div className="deploy-panel">
      <p className={`deploy-outcome ${result.success ? "is-success" : "is-error"}`} role="status" data-testid="deploy-outcome">
        {result.message}
      </p>
      {result.backupId !== "" ? (
        <div className="deploy-backup kelvo-sunken">
          <span>Backup ID</span>
          <code data-testid="deploy-backup-id">{result.backupId}</code>
          <button type="button" className="kelvo-flat-button" disabled={busy} onClick={() => void copyBackup()}>
            {copied === "copied" ? "Copied" : "Copy"}
          </button>
        </div>
      ) : null}
      {copied === "failed" ? <p className="deploy-hint">Copy failed. Select the backup ID to copy it.</p> : null}
      {result.backupId !== "" && !undone && !panel ? box("The server is still stopped.", stopped, setStopped) : null}
      <footer className="mc-dialog-actions">
        {result.backupId !== "" && !undone ? (
          <button
            type="button"
            className="kelvo-button is-danger"
            disabled={busy || (!panel && !stopped)}
            onClick={() => void restore(result.backupId)}
          >
            Restore backup
          </button>
        ) : null}
        <button type="button" className="kelvo-button is-confirm" disabled={busy} onClick={close}>
          Done
        </button>
      </footer>
    </div>
  ) : null;

  const restoreView = chosen ? (
    <div className="deploy-panel">
      <p className="mc-dialog-text">{chosen.name}</p>
      {field(
        ids.backup,
        "Backup ID",
        <input
          id={ids.backup}
          className="kelvo-sunken"
          maxLength={BACKUP_ID_LENGTH}
          placeholder="Deployment backup UUID"
          autoComplete="off"
          disabled={busy || restored}
          value={backupId}
          onChange={(e) => setBackupId(e.target.value.trim())}
        />,
      )}
      {panel ? (
        <p className="deploy-hint">Kelvo stops the server, restores the backup and starts it again.</p>
      ) : (
        box("I stopped the server in its panel.", stopped, setStopped, busy || restored)
      )}
      {restored ? (
        <p className="deploy-outcome is-success" role="status">
          {RESTORED}
        </p>
      ) : null}
      <footer className="mc-dialog-actions">
        <button type="button" className="kelvo-flat-button" disabled={busy} onClick={() => setView("servers")}>
          Back
        </button>
        <button
          type="button"
          className="kelvo-button is-danger"
          disabled={busy || restored || backupId.length !== BACKUP_ID_LENGTH || (!panel && !stopped)}
          onClick={() => void restore(backupId)}
        >
          Restore
        </button>
      </footer>
    </div>
  ) : null;

  const body: Record<View, ReactNode> = {
    servers: serversView,
    connect: connectView,
    panel: panelView,
    preview: previewView,
    restore: restoreView,
    result: resultView,
  };

  return (
    <Dialog className="mc-dialog deploy-dialog" closeLabel="Close server deployment" onClose={close}>
      {(headingId) => (
        <div ref={bodyRef} className="deploy-body" data-testid="server-deploy-dialog" aria-busy={busy}>
          {header(headingId)}
          {status}
          {body[view]}
        </div>
      )}
    </Dialog>
  );
}

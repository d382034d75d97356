// `InstanceManagerPage`: the installed content of one instance by section,
// with enable, disable, add and remove, compatibility marks on mods (each
// opening the compatibility dialog with its repairs), a virus scan of the
// installed mods, and the instance's own actions in a side bar.

import { AnimatePresence } from "motion/react";
import { type MouseEvent, useCallback, useEffect, useMemo, useRef, useState } from "react";

import { isDesktopApp } from "../../foundation/desktop";
import { errorText } from "../../foundation/errors";
import { openFileDialog } from "../../foundation/shell";
import { useRequestCounter } from "../../foundation/polling";
import { writeStoredText } from "../../foundation/storage";
import { useAppMembers } from "../../shell/AppStore";
import { Icon, PixelIcon } from "../../kit/icons";
import type { CompatibilityIssue, CompatibilityReport, InstanceContentItem, ScanResult } from "../backend";
import {
  ADD_FILES_NATIVE_ONLY,
  checkCompatibility,
  getCrashHelp,
  importInstanceContent,
  listInstanceContent,
  openContentFolder,
  openInstanceFolder,
  removeInstanceContent,
  scanInstanceMods,
  setContentEnabled,
} from "../commands";
import { ServerDeployDialog } from "../deploy/ServerDeployDialog";
import { CompatibilityDialog } from "../diagnostics/CompatibilityDialog";
import { CRASH_HELP_EVENT } from "../launch/launchFlow";
import type { LibraryInstance } from "../library/library";
import type { MenuAnchor } from "../library/ModpackActionsMenu";
import { blockedList, useBlockedIds } from "../library/useLibrary";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { GLYPHS, sectionGlyph } from "../ui/glyphs";
import { InstancePicture } from "../ui/InstancePicture";
import { ModpackTransferMenu } from "../transfer/ModpackTransferMenu";
import {
  addFileFilter,
  allSelected,
  DISCOVERY_TAB_KEY,
  DISCOVERY_TARGET_KEY,
  discoveryTarget,
  emptyState,
  fileDetails,
  issuesByFile,
  launchButtonState,
  rowIssues,
  type ScanPhase,
  scanHeadline,
  scanOutcome,
  scanningDetail,
  searchPlaceholder,
  SECTION_NOTES,
  SECTIONS,
  type SectionId,
  sectionCounts,
  sectionOf,
  sectionRows,
  toggleSelectAll,
  toggleSelected,
  toggleTargets,
} from "./manager";

/** What stays as it was when another instance is selected: the section, its search and the selection. */
export interface ManagerView {
  section: SectionId;
  search: string;
  selected: ReadonlySet<string>;
}

export const INITIAL_MANAGER_VIEW: ManagerView = Object.freeze({ section: "mods", search: "", selected: new Set<string>() });

export function InstanceManagerPage({
  instance,
  view,
  onView,
  onBack,
  onEdit,
  onDuplicate,
  onDelete,
  onLaunch,
  onScanningChange,
  onTitleMenu,
  hosted = false,
  onHost,
}: {
  instance: LibraryInstance;
  view: ManagerView;
  onView: (update: (view: ManagerView) => ManagerView) => void;
  onBack: () => void;
  onEdit: () => void;
  onDuplicate: () => void;
  onDelete: () => void;
  onLaunch: (scanning: boolean) => void;
  onScanningChange: (scanning: boolean) => void;
  onTitleMenu: (anchor: MenuAnchor) => void;
  /** One of this instance's worlds is hosted right now. */
  hosted?: boolean;
  onHost?: () => void;
}) {
  const { notify, pushNotification, dismissNotification, setPage } = useAppMembers(
    "notify",
    "pushNotification",
    "dismissNotification",
    "setPage",
  );
  const blocked = useBlockedIds().includes(instance.id);

  const { section, search, selected } = view;
  const setSearch = (text: string) => onView((v) => ({ ...v, search: text }));
  const setSelected = (next: ReadonlySet<string> | ((s: ReadonlySet<string>) => ReadonlySet<string>)) =>
    onView((v) => ({ ...v, selected: typeof next === "function" ? next(v.selected) : next }));
  const [rowMenu, setRowMenu] = useState<string | null>(null);
  const [removing, setRemoving] = useState<InstanceContentItem | null>(null);
  const [deploying, setDeploying] = useState(false);
  // The mod whose warnings the compatibility dialog shows, as they were when it opened.
  const [compat, setCompat] = useState<{ item: InstanceContentItem; modIds: string[]; issues: CompatibilityIssue[] } | null>(
    null,
  );

  const [items, setItems] = useState<InstanceContentItem[]>([]);
  const [itemsOf, setItemsOf] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [report, setReport] = useState<CompatibilityReport | null>(null);
  const [checking, setChecking] = useState(false);
  const [compatError, setCompatError] = useState<string | null>(null);
  const [phase, setPhase] = useState<ScanPhase>("idle");
  const [scan, setScan] = useState<ScanResult | null>(null);

  const scanning = phase === "scanning";
  const instanceRef = useRef(instance);
  instanceRef.current = instance;
  const latestToasts = useRef({ notify, pushNotification, dismissNotification });
  latestToasts.current = { notify, pushNotification, dismissNotification };

  // Every load and check is numbered: only the latest may write, and none
  // after the page has gone or another instance is shown.
  const loads = useRequestCounter();
  const checks = useRequestCounter();

  const reload = useCallback(async () => {
    const id = instanceRef.current.id;
    const n = loads.next();
    setLoading(true);
    try {
      const answer = await listInstanceContent(id);
      if (!loads.isLatest(n)) return;
      setItems(answer);
      setItemsOf(id);
    } catch (error: unknown) {
      if (!loads.isLatest(n)) return;
      latestToasts.current.notify("Content unavailable", errorText(error), "error");
    } finally {
      if (loads.isLatest(n)) setLoading(false);
    }
  }, [loads]);

  useEffect(() => {
    setPhase("idle");
    setScan(null);
    setReport(null);
    setRowMenu(null);
    setCompat(null);
    void reload();
  }, [instance.id, reload]);

  useEffect(() => onScanningChange(scanning), [scanning, onScanningChange]);

  // The compatibility check follows the instance, its version and loader,
  // and every loaded list; a report for an instance no longer shown is dropped.
  useEffect(() => {
    if (loading || itemsOf !== instance.id) return;
    const n = checks.next();
    setReport(null);
    setCompatError(null);
    setChecking(true);
    checkCompatibility(instance.id, instance.version, instance.loader).then(
      (answer) => {
        if (!checks.isLatest(n)) return;
        setReport(answer);
        setChecking(false);
      },
      (error: unknown) => {
        if (!checks.isLatest(n)) return;
        setCompatError(errorText(error));
        setChecking(false);
      },
    );
  }, [checks, instance.id, instance.version, instance.loader, items, itemsOf, loading]);

  // Another instance's list never shows under this one's name.
  const shownItems = itemsOf === instance.id ? items : [];
  const counts = useMemo(() => sectionCounts(shownItems), [shownItems]);
  const rows = useMemo(() => sectionRows(shownItems, section, search), [shownItems, section, search]);
  const issues = useMemo(() => issuesByFile(report), [report]);
  const info = sectionOf(section);
  const empty = emptyState(section, search);
  const launchState = launchButtonState(instance.status, scanning, blocked);

  const chooseSection = (id: SectionId) => {
    onView(() => ({ section: id, search: "", selected: new Set() }));
    setRowMenu(null);
  };

  // ---------------------------------------------------------- content

  const setEnabled = async (targets: InstanceContentItem[], enabled: boolean) => {
    const id = instance.id;
    const results = await Promise.allSettled(
      toggleTargets(targets, enabled).map((item) => setContentEnabled(id, item.kind, item.fileName, enabled)),
    );
    const failure = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failure) notify("Content state could not be changed", errorText(failure.reason), "error");
    setSelected(new Set());
    await reload();
  };

  const removeItem = async (item: InstanceContentItem) => {
    setRemoving(null);
    try {
      await removeInstanceContent(instance.id, item.kind, item.fileName);
      setSelected((s) => {
        const next = new Set(s);
        next.delete(item.id);
        return next;
      });
      notify("Content removed", `${item.name} was removed from the instance.`, "info");
      await reload();
    } catch (error: unknown) {
      notify("Could not remove content", errorText(error), "error");
    }
  };

  const openFolderOf = (target: string) => {
    openContentFolder(instance.id, target).catch((error: unknown) => notify("Folder unavailable", errorText(error), "error"));
  };

  const openOwnFolder = () => {
    openInstanceFolder(instance.id).catch((error: unknown) => notify("Folder unavailable", errorText(error), "error"));
  };

  const addLocal = async () => {
    if (section === "worlds") {
      // Worlds are folders: the player copies them into the saves folder.
      openFolderOf("worlds");
      return;
    }
    try {
      if (!isDesktopApp()) throw new Error(ADD_FILES_NATIVE_ONLY);
      const path = await openFileDialog({ filters: [addFileFilter(section)] });
      if (path === null) return;
      await importInstanceContent(instance.id, section, path);
      notify("Content added", "The selected file was copied into this instance.", "success");
      await reload();
    } catch (error: unknown) {
      notify("Could not add content", errorText(error), "error");
    }
  };

  const browse = () => {
    const target = discoveryTarget(instance, section);
    if (!target) {
      openOwnFolder();
      return;
    }
    // Without storage the catalogue simply opens on its defaults.
    writeStoredText(DISCOVERY_TAB_KEY, target.tab);
    writeStoredText(DISCOVERY_TARGET_KEY, JSON.stringify(target.target));
    setPage("mods");
  };

  // ------------------------------------------------------------- scan

  const runScan = async () => {
    if (scanning) return;
    const subject = instance;
    setPhase("scanning");
    setScan(null);
    await reload();
    try {
      const result = await scanInstanceMods(subject.id);
      if (instanceRef.current.id !== subject.id) return;
      const outcome = scanOutcome(subject, result, blockedList().read());
      blockedList().set(outcome.blocked);
      const t = latestToasts.current;
      if (outcome.dismiss) t.dismissNotification(outcome.dismiss);
      if (outcome.notification) t.pushNotification(outcome.notification);
      t.notify(outcome.toast.title, outcome.toast.message, outcome.toast.tone);
      setScan(result);
      setPhase(outcome.phase);
    } catch (error: unknown) {
      if (instanceRef.current.id !== subject.id) return;
      const message = errorText(error);
      setScan({ status: "failed", scannedFiles: 0, durationMs: 0, message });
      setPhase("failed");
      latestToasts.current.notify("Security scan failed", message, "error");
    }
  };

  const crashHelp = async () => {
    try {
      const report = await getCrashHelp(instance.id);
      if (report) {
        window.dispatchEvent(new CustomEvent(CRASH_HELP_EVENT, { detail: { instanceId: instance.id, report } }));
      } else {
        notify(
          "Crash Help",
          "No crash report is available for this modpack. Crash Help opens automatically after an unexpected exit.",
          "info",
        );
      }
    } catch (error: unknown) {
      notify("Crash Help", errorText(error), "error");
    }
  };

  const headline = scanHeadline(phase);

  const onTitleContext = (event: MouseEvent<HTMLElement>) => {
    event.preventDefault();
    onTitleMenu({ x: event.clientX, y: event.clientY, returnFocus: event.currentTarget });
  };

  // ----------------------------------------------------------- render

  return (
    <section className="mc-manager" aria-label={`${instance.name} instance manager`} data-testid="instance-manager">
      <aside className="mc-manager-side panel">
        <div className="mc-manager-side-tools">
          <button type="button" className="kelvo-flat-button mc-back" onClick={onBack}>
            <PixelIcon grid={GLYPHS.back} size={12} />
            Back
          </button>
          <button type="button" className="kelvo-flat-button kelvo-flat-icon" aria-label="Edit instance" title="Edit instance" onClick={onEdit}>
            <PixelIcon grid={GLYPHS.pencil} size={12} />
          </button>
          <button
            type="button"
            className="kelvo-flat-button kelvo-flat-icon"
            aria-label="Refresh instance"
            title="Refresh instance"
            disabled={scanning}
            onClick={() => void runScan()}
          >
            <Icon name="refresh" size={12} className={scanning ? "spin" : undefined} />
          </button>
        </div>

        <div className="mc-manager-identity">
          <InstancePicture entry={instance} size="side" />
          <h1 className="mc-manager-name" onContextMenu={onTitleContext}>
            {instance.name}
          </h1>
          <span className="mc-manager-version">
            {instance.version} · {instance.loader}
          </span>
        </div>

        <nav className="mc-manager-nav" aria-label="Instance sections">
          <div className="mc-manager-nav-heading">
            <span>Instance</span>
            <button type="button" className="mc-nav-link" onClick={onEdit}>
              Edit
            </button>
          </div>
          <span className="mc-manager-nav-group">Content</span>
          {SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
              className={`mc-nav-item${section === s.id ? " is-selected" : ""}`}
              aria-current={section === s.id ? "true" : undefined}
              onClick={() => chooseSection(s.id)}
            >
              <PixelIcon grid={sectionGlyph(s.id)} size={12} />
              <span>{s.label}</span>
              {counts[s.id] > 0 ? <span className="mc-nav-count">{counts[s.id]}</span> : null}
            </button>
          ))}
          <span className="mc-manager-nav-group">Tools</span>
          <button type="button" className="mc-nav-item" onClick={openOwnFolder}>
            <PixelIcon grid={GLYPHS.folder} size={12} />
            <span>Instance folder</span>
          </button>
          <button type="button" className="mc-nav-item" onClick={() => void crashHelp()}>
            <PixelIcon grid={GLYPHS.lifebuoy} size={12} />
            <span>Crash Help</span>
          </button>
          {onHost ? (
            <button type="button" className={`mc-nav-item${hosted ? " is-live" : ""}`} onClick={onHost}>
              <PixelIcon grid={GLYPHS.play} size={12} />
              <span>{hosted ? "Hosting world" : "Host a world"}</span>
              {hosted ? <span className="mc-nav-count mc-live-mark">LIVE</span> : null}
            </button>
          ) : null}
        </nav>

        <div className="mc-manager-foot">
          <div className="mc-manager-foot-row">
            <button type="button" className="kelvo-flat-button" onClick={onDuplicate}>
              <PixelIcon grid={GLYPHS.copy} size={12} />
              Duplicate
            </button>
            <button
              type="button"
              className="kelvo-button is-danger"
              // As the actions menu: a running or preparing instance stays in the library.
              disabled={instance.status === "running" || instance.status === "updating" || hosted}
              onClick={onDelete}
            >
              <PixelIcon grid={GLYPHS.trash} size={12} />
              Delete
            </button>
          </div>
          <button
            type="button"
            className={`kelvo-button is-confirm mc-launch-button status-${instance.status}`}
            disabled={launchState.disabled}
            onClick={() => onLaunch(scanning)}
          >
            {instance.status === "updating" ? <Icon name="spinner" size={14} className="spin" /> : <PixelIcon grid={GLYPHS.play} size={14} />}
            <span className="mc-launch-text">
              <strong>Launch game</strong>
              <small>{launchState.line}</small>
            </span>
          </button>
        </div>
      </aside>

      <div className="mc-manager-main panel">
        <div className="mc-manager-toolbar toolbar" role="toolbar" aria-label="Content tools">
          <label className="kelvo-search mc-search">
            <Icon name="search" size={12} />
            <input
              type="search"
              value={search}
              placeholder={searchPlaceholder(section)}
              aria-label={searchPlaceholder(section)}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          <button type="button" className="kelvo-flat-button" onClick={browse}>
            <PixelIcon grid={info.catalogue ? GLYPHS.globe : GLYPHS.folder} size={12} />
            {info.catalogue ? "Browse" : "Open folder"}
          </button>
          <button type="button" className="kelvo-flat-button" onClick={() => void addLocal()}>
            <PixelIcon grid={GLYPHS.plus} size={12} />
            {section === "worlds" ? "Add world" : "Add file"}
          </button>
          <ModpackTransferMenu mode="export" entry={instance} onInstallOnServer={() => setDeploying(true)} />
        </div>

        {headline ? (
          <div className={`mc-scan-strip is-${phase}`} role={headline.alert ? "alert" : "status"}>
            {scanning ? <Icon name="spinner" size={12} className="spin" /> : <PixelIcon grid={GLYPHS.shield} size={12} />}
            <strong>{headline.headline}</strong>
            <span>{scanning ? scanningDetail() : (scan?.message ?? "")}</span>
          </div>
        ) : null}

        <div className="mc-section-head">
          <h2>{info.label}</h2>
          {section === "mods" && checking ? <span className="mc-compat-line">Checking compatibility…</span> : null}
          {section === "mods" && !checking && compatError !== null ? (
            <span className="mc-compat-line is-error" title={compatError}>
              Compatibility check unavailable. Refresh to retry.
            </span>
          ) : null}
        </div>
        {SECTION_NOTES[section] ? <p className="mc-section-note">{SECTION_NOTES[section]}</p> : null}

        {selected.size > 0 || rows.length > 0 ? (
          <div className="mc-selection-bar" role="toolbar" aria-label="Selection">
            <label className="mc-check">
              <input
                type="checkbox"
                checked={allSelected(rows, selected)}
                onChange={() => setSelected(toggleSelectAll(rows, selected))}
              />
              <span>Select all</span>
            </label>
            {selected.size > 0 ? (
              <>
                <span className="mc-selection-count">{selected.size} selected</span>
                <button
                  type="button"
                  className="kelvo-flat-button"
                  onClick={() => void setEnabled(shownItems.filter((i) => selected.has(i.id)), true)}
                >
                  Enable
                </button>
                <button
                  type="button"
                  className="kelvo-flat-button"
                  onClick={() => void setEnabled(shownItems.filter((i) => selected.has(i.id)), false)}
                >
                  Disable
                </button>
              </>
            ) : null}
          </div>
        ) : null}

        <div className="mc-rows" aria-busy={loading}>
          {loading && itemsOf !== instance.id ? (
            <p className="mc-loading">Reading instance files...</p>
          ) : loading && rows.length === 0 ? (
            <p className="mc-loading">Reading instance files...</p>
          ) : rows.length === 0 ? (
            <div className="mc-empty">
              <PixelIcon grid={sectionGlyph(section)} size={26} />
              <strong>{empty.title}</strong>
              <p>{empty.text}</p>
              <div className="mc-empty-actions">
                <button type="button" className="kelvo-flat-button" onClick={browse}>
                  {empty.browseLabel}
                </button>
                <button type="button" className="kelvo-flat-button" onClick={() => void addLocal()}>
                  {empty.addLabel}
                </button>
              </div>
            </div>
          ) : (
            <ul className="mc-row-list" aria-label={info.label}>
              {rows.map((item) => (
                <ContentRow
                  key={item.id}
                  item={item}
                  selected={selected.has(item.id)}
                  issues={rowIssues(item, issues)}
                  menuOpen={rowMenu === item.id}
                  onSelect={() => setSelected((s) => toggleSelected(s, item.id))}
                  onToggle={() => void setEnabled([item], !item.enabled)}
                  onRemove={() => setRemoving(item)}
                  onMenu={() => setRowMenu((m) => (m === item.id ? null : item.id))}
                  onIssues={() => {
                    const shown = rowIssues(item, issues);
                    if (!shown) return;
                    const modIds = report?.mods.find((m) => m.fileName === item.fileName)?.modIds ?? [];
                    setCompat({ item, modIds, issues: shown });
                  }}
                  onDetails={() => {
                    setRowMenu(null);
                    const t = fileDetails(item);
                    notify(t.title, t.message, t.tone);
                  }}
                  onOpenFolder={() => {
                    setRowMenu(null);
                    openFolderOf(item.kind);
                  }}
                />
              ))}
            </ul>
          )}
        </div>
      </div>

      <AnimatePresence>
        {compat ? (
          <CompatibilityDialog
            key="compatibility"
            instance={instance}
            item={compat.item}
            modIds={compat.modIds}
            issues={compat.issues}
            locked={instance.status === "running" || instance.status === "updating" || hosted}
            onClose={() => setCompat(null)}
            onChanged={() => void reload()}
          />
        ) : null}
      </AnimatePresence>
      <AnimatePresence>
        {deploying ? <ServerDeployDialog key="server-deploy" instance={instance} onClose={() => setDeploying(false)} /> : null}
      </AnimatePresence>
      <AnimatePresence>
        {removing ? (
          <ConfirmDialog
            key="remove-content"
            title="Remove content?"
            text="The selected file will be removed from this instance."
            confirmLabel="Remove"
            onConfirm={() => void removeItem(removing)}
            onCancel={() => setRemoving(null)}
          />
        ) : null}
      </AnimatePresence>
    </section>
  );
}

function ContentRow({
  item,
  selected,
  issues,
  menuOpen,
  onSelect,
  onToggle,
  onRemove,
  onMenu,
  onIssues,
  onDetails,
  onOpenFolder,
}: {
  item: InstanceContentItem;
  selected: boolean;
  issues: CompatibilityIssue[] | null;
  menuOpen: boolean;
  onSelect: () => void;
  onToggle: () => void;
  onRemove: () => void;
  onMenu: () => void;
  onIssues: () => void;
  onDetails: () => void;
  onOpenFolder: () => void;
}) {
  const toggleable = item.kind !== "worlds" && item.kind !== "screenshots";
  const [pictureFailed, setPictureFailed] = useState(false);
  return (
    <li className={`mc-row kelvo-raised${item.enabled ? "" : " is-disabled"}`} data-file-name={item.fileName}>
      <input type="checkbox" aria-label={`Select ${item.name}`} checked={selected} onChange={onSelect} />
      <span className="mc-row-picture" aria-hidden="true">
        {item.iconUrl && !pictureFailed ? (
          <img src={item.iconUrl} alt="" onError={() => setPictureFailed(true)} />
        ) : (
          <PixelIcon grid={sectionGlyph(item.kind)} size={18} />
        )}
      </span>
      <div className="mc-row-body">
        <strong className="mc-row-name">{item.name}</strong>
        <span className="mc-row-file">{item.fileName}</span>
        <span className="mc-row-tags">
          <span className={`chip ${item.enabled ? "is-enabled" : "is-off"}`}>{item.enabled ? "Enabled" : "Disabled"}</span>
          {item.source ? <span className="chip">{item.source}</span> : null}
          {item.version ? <span className="chip">{item.version}</span> : null}
          {item.size ? <span className="chip">{item.size}</span> : null}
        </span>
      </div>
      <div className="mc-row-actions">
        {issues ? (
          <button
            type="button"
            className="kelvo-flat-button kelvo-flat-icon mc-warning-button"
            aria-label={`Compatibility warnings for ${item.name}`}
            aria-haspopup="dialog"
            title={issues.map((i) => i.summary).join("\n")}
            onClick={onIssues}
          >
            <Icon name="warning" size={12} />
          </button>
        ) : null}
        <button type="button" className="kelvo-flat-button mc-toggle-button" disabled={!toggleable} onClick={onToggle}>
          {item.enabled ? "Disable" : "Enable"}
        </button>
        <button
          type="button"
          className="kelvo-flat-button kelvo-flat-icon"
          aria-label={`Remove ${item.name}`}
          title={`Remove ${item.name}`}
          onClick={onRemove}
        >
          <PixelIcon grid={GLYPHS.trash} size={12} />
        </button>
        <div className="mc-row-more">
          <button
            type="button"
            className="kelvo-flat-button kelvo-flat-icon"
            aria-label={`More actions for ${item.name}`}
            title={`More actions for ${item.name}`}
            aria-expanded={menuOpen}
            onClick={onMenu}
          >
            <PixelIcon grid={GLYPHS.more} size={12} />
          </button>
          {menuOpen ? (
            <div className="mc-row-menu kelvo-raised" role="menu">
              <button type="button" role="menuitem" className="mc-menu-item" onClick={onDetails}>
                File details
              </button>
              <button type="button" role="menuitem" className="mc-menu-item" onClick={onOpenFolder}>
                Open folder
              </button>
            </div>
          ) : null}
        </div>
      </div>
    </li>
  );
}

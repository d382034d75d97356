// The manager of one local modpack as the modded games draw it: the side bar
// (back, the rename hint toast, the game's refresh, the picture, the editable name,
// the instance and content sections, the folder, duplicate, delete and the
// launch), the toolbar with the mod search, the empty state and one row per
// mod with its tags and actions. Each game gives its words, data and calls.

import type { ReactNode } from "react";

import { Icon } from "../../kit/icons";
import { useAppMembers } from "../../shell/AppStore";
import { LaunchButton } from "./GameHero";
import { ModpackIconPicker } from "./ModpackCreateDialog";
import "./gamePages.css";

export interface ManagedPack {
  name: string;
  iconDataUrl: string | null;
}

export function ModpackManagerSide({
  pack,
  summary,
  modCount,
  onBack,
  refreshLabel,
  onRefresh,
  onIcon,
  onIconError,
  onRename,
  add,
  folderLabel,
  onFolder,
  onDuplicate,
  onDelete,
  launch,
}: {
  pack: ManagedPack;
  /** "{game} · {n} mods". */
  summary: string;
  modCount: number;
  onBack: () => void;
  refreshLabel: string;
  onRefresh: () => void;
  onIcon: (dataUrl: string) => void;
  onIconError: (text: string) => void;
  onRename: (name: string) => void;
  /** The instance section's add button. */
  add: { label: string; disabled?: boolean; onClick: () => void };
  folderLabel: string;
  onFolder: () => void;
  onDuplicate: () => void;
  onDelete: () => void;
  launch: { testId: string; disabled: boolean; line: string; onClick: () => void };
}) {
  const { notify } = useAppMembers("notify");
  return (
    <aside className="gp-side panel">
      <button type="button" className="kelvo-button" onClick={onBack}>
        Back
      </button>
      <button type="button" className="kelvo-button gp-icon-button" aria-label="Edit modpack name" title="Edit modpack name" onClick={() => notify("Modpack name", "Click the modpack name below to rename it.", "info")}>
        <Icon name="info" size={12} />
      </button>
      <button type="button" className="kelvo-button" onClick={onRefresh}>
        {refreshLabel}
      </button>
      <ModpackIconPicker icon={pack.iconDataUrl} onIcon={onIcon} onError={onIconError} />
      <input className="gp-name-edit" aria-label="Modpack name" value={pack.name} maxLength={50} onChange={(e) => onRename(e.target.value)} />
      <span>{summary}</span>
      <div className="gp-side-section">
        <h3>Instance</h3>
        <button type="button" className="kelvo-button gp-icon-button" aria-label={add.label} title={add.label} disabled={add.disabled} onClick={add.onClick}>
          +
        </button>
      </div>
      <div className="gp-side-section">
        <h3>Content</h3>
        <span className="gp-nav-item">
          Mods <span>{modCount}</span>
        </span>
      </div>
      <button type="button" className="kelvo-button" onClick={onFolder}>
        {folderLabel}
      </button>
      <div className="gp-side-bottom">
        <button type="button" className="kelvo-button" onClick={onDuplicate}>
          Duplicate
        </button>
        <button type="button" className="kelvo-button is-danger" onClick={onDelete}>
          Delete
        </button>
        <LaunchButton testId={launch.testId} disabled={launch.disabled} title="Launch game" line={launch.line} onClick={launch.onClick} />
      </div>
    </aside>
  );
}

/** A toolbar button: what each of the pages' toolbars holds. */
export interface ToolbarAction {
  label: string;
  disabled?: boolean;
  onClick: () => void;
}

export function ToolbarButtons({ actions }: { actions: readonly ToolbarAction[] }) {
  return (
    <>
      {actions.map((a) => (
        <button key={a.label} type="button" className="kelvo-button" disabled={a.disabled} onClick={a.onClick}>
          {a.label}
        </button>
      ))}
    </>
  );
}

/** A search field; its placeholder is its name with an ellipsis. */
export function SearchBox({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return <input type="search" aria-label={label} placeholder={`${label}...`} value={value} onChange={(e) => onChange(e.target.value)} />;
}

/** The manager's main column: the mod search and the game's buttons, then the rows or the empty state. */
export function ManagerBody({
  query,
  onQuery,
  actions,
  children,
}: {
  query: string;
  onQuery: (q: string) => void;
  actions: readonly ToolbarAction[];
  children: ReactNode;
}) {
  return (
    <div className="gp-manager-body">
      <div className="gp-toolbar">
        <SearchBox label="Search mods" value={query} onChange={onQuery} />
        <ToolbarButtons actions={actions} />
      </div>
      {children}
    </div>
  );
}

/** A page's heading: the kicker, the title and a line under it, and the page's buttons at the right. */
export function PageHeader({
  kicker,
  title,
  titleId,
  text,
  actions = [],
}: {
  kicker: string;
  title: string;
  titleId: string;
  text?: string;
  actions?: readonly ToolbarAction[];
}) {
  return (
    <header className="gp-toolbar gp-page-header">
      <div>
        <span className="gp-kicker">{kicker}</span>
        <h1 id={titleId}>{title}</h1>
        {text !== undefined ? <p className="gp-muted">{text}</p> : null}
      </div>
      {actions.length > 0 ? (
        <div className="gp-header-actions">
          <ToolbarButtons actions={actions} />
        </div>
      ) : null}
    </header>
  );
}

/** A page's state block: a heading, a sentence and the buttons that lead on. */
export function PageState({
  title,
  text,
  role,
  actions = [],
}: {
  title: string;
  text: string;
  role?: "alert" | "status";
  actions?: readonly ToolbarAction[];
}) {
  return (
    <div className={`gp-state${role === "alert" ? " gp-error" : ""}`} role={role}>
      <strong>{title}</strong>
      <p>{text}</p>
      <ToolbarButtons actions={actions} />
    </div>
  );
}

/** One mod of a modpack: picture, name, the line under it, the tags, and the row's buttons. */
export function ModpackModRow({
  className,
  data,
  picture,
  name,
  line,
  tags,
  tagsClassName = "",
  children,
}: {
  className: string;
  data: Record<`data-${string}`, string>;
  picture: ReactNode;
  name: string;
  line: string;
  tags: readonly string[];
  tagsClassName?: string;
  children: ReactNode;
}) {
  return (
    <li className={`gp-row ${className}`} {...data}>
      {picture}
      <div className="gp-row-text">
        <strong>{name}</strong>
        <span>{line}</span>
        <span className={`gp-tags ${tagsClassName}`.trim()}>
          {tags.map((t) => (
            <span key={t}>{t}</span>
          ))}
        </span>
      </div>
      <div className="gp-row-actions">{children}</div>
    </li>
  );
}

/** One entry of a catalogue: picture, "by {author}", name and version, description, a meta line and the buttons. */
export function CatalogueRow({
  className,
  data,
  picture,
  by,
  name,
  version,
  description,
  meta,
  byClassName = "",
  children,
}: {
  className: string;
  data: Record<`data-${string}`, string>;
  picture: ReactNode;
  by: string;
  byClassName?: string;
  name: string;
  version: string;
  description: string;
  meta?: string;
  children: ReactNode;
}) {
  return (
    <li className={`gp-row ${className}`} {...data}>
      {picture}
      <div className="gp-row-text">
        <span className={`gp-kicker ${byClassName}`.trim()}>by {by}</span>
        <strong>
          {name} <span className="gp-version">v{version}</span>
        </strong>
        <p>{description}</p>
        {meta !== undefined ? <span className="gp-meta">{meta}</span> : null}
      </div>
      <div className="gp-row-actions">{children}</div>
    </li>
  );
}

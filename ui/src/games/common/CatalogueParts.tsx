// What the modded games' catalogue pages share: the bar naming the modpack
// downloads go to (or asking for the first one), and the side bar with the
// game's collapsible status block and its buttons.

import { type ReactNode, useState } from "react";

import { ToolbarButtons, type ToolbarAction } from "./ModpackManager";
import "./gamePages.css";

export function CatalogueTarget({
  game,
  target,
  packs,
  selectLabel,
  onSelect,
  onManage,
  onCreate,
  createTitle,
  testId,
}: {
  testId?: string;
  game: string;
  target: { id: string; name: string; modCount: number } | null;
  packs: readonly { id: string; name: string }[];
  selectLabel: string;
  onSelect: (id: string) => void;
  onManage: () => void;
  onCreate: () => void;
  /** "Create your first … modpack". */
  createTitle: string;
}) {
  return (
    <div className="gp-target panel" data-testid={testId}>
      {target ? (
        <>
          <span className="gp-kicker">Managing modpack</span>
          <select aria-label={selectLabel} value={target.id} onChange={(e) => onSelect(e.target.value)}>
            {packs.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))}
          </select>
          <span>
            {game} · {target.modCount} mods
          </span>
          <button type="button" className="kelvo-button" onClick={onManage}>
            Manage
          </button>
        </>
      ) : (
        <>
          <span className="gp-kicker">Add downloads to</span>
          <strong>{createTitle}</strong>
          <button type="button" className="kelvo-button is-confirm" onClick={onCreate}>
            Create modpack
          </button>
        </>
      )}
    </div>
  );
}

/** The catalogue's side bar: the status block (open at start) and the game's buttons. */
export function StatusSide({
  heading,
  rows,
  actions,
  children,
}: {
  /** Drawn between the status block and the buttons (a notice). */
  children?: ReactNode;
  heading: string;
  rows: readonly (readonly [string, string])[];
  actions: readonly ToolbarAction[];
}) {
  const [open, setOpen] = useState(true);
  return (
    <aside className="gp-side panel">
      <button type="button" className="kelvo-button gp-side-heading" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {heading}
      </button>
      {open ? (
        <dl className="gp-status">
          {rows.map(([term, value]) => (
            <div key={term} className="gp-status-row">
              <dt>{term}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      ) : null}
      {children}
      <ToolbarButtons actions={actions} />
    </aside>
  );
}

// The "My Modpacks" grid the modded games share: the count, the search and
// the Recent/Name sort, the empty states, and one card per local modpack
// (its picture, name, game and size) that opens it, with a quick second
// action the game names (launch, activate). The page around it stays the
// game's own.

import { type ReactNode, useState } from "react";

import { Icon } from "../../kit/icons";
import { SearchBox } from "./ModpackManager";
import "./gamePages.css";

/** What the grid shows of a modpack. */
export interface GridModpack {
  id: string;
  name: string;
  iconDataUrl: string | null;
  updatedAt: string;
  modCount: number;
}

export function ModpackPicture({ pack, index }: { pack: Pick<GridModpack, "iconDataUrl">; index: number }) {
  return pack.iconDataUrl ? (
    <img className="ts-modpack-picture" src={pack.iconDataUrl} alt="" />
  ) : (
    <span className={`ts-modpack-picture ts-glyph ${index % 2 === 0 ? "is-purple" : "is-green"}`} aria-hidden="true">
      <Icon name="modpacks" size={28} />
    </span>
  );
}

/** The grid's search and sort, kept by the page so they outlive a visit to one modpack. */
export function useModpackGridView() {
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState<"Recent" | "Name">("Recent");
  return { query, setQuery, sort, setSort };
}

export function ModpackGrid({
  view,
  className,
  dataGame,
  titleId,
  gameName,
  packs,
  emptyText,
  emptySearchText,
  onOpen,
  onCreate,
  quickAction,
  children,
}: {
  view: ReturnType<typeof useModpackGridView>;
  /** The page section's classes. */
  className: string;
  /** The section's data-game mark, when the game keeps one. */
  dataGame?: string;
  titleId: string;
  /** The game's name on each card. */
  gameName: string;
  packs: readonly GridModpack[];
  /** Below "No modpacks created". */
  emptyText: string;
  /** Below "No matching modpacks". */
  emptySearchText: string;
  onOpen: (id: string) => void;
  onCreate: () => void;
  /** The card's second quick button: "{verb} {name}". */
  quickAction: { verb: string; disabled: boolean; run: (id: string) => void };
  /** Drawn after the grid (the page's dialogs). */
  children?: ReactNode;
}) {
  const { query, setQuery, sort, setSort } = view;
  const needle = query.trim().toLowerCase();
  const shown = packs
    .filter((m) => m.name.toLowerCase().includes(needle))
    .sort((a, b) => (sort === "Recent" ? (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0) : a.name.localeCompare(b.name)));
  return (
    <section className={className} data-game={dataGame} aria-labelledby={titleId}>
      <header className="gp-toolbar">
        <h1 id={titleId}>My Modpacks</h1>
        <span className="gp-count">{packs.length} profiles</span>
        <SearchBox label="Search modpacks" value={query} onChange={setQuery} />
        <button type="button" className="kelvo-button" onClick={() => setSort((s) => (s === "Recent" ? "Name" : "Recent"))}>
          {sort}
        </button>
        <button type="button" className="kelvo-button is-confirm" onClick={onCreate}>
          Create
        </button>
      </header>
      {packs.length === 0 ? (
        <div className="gp-state">
          <strong>No modpacks created</strong>
          <p>{emptyText}</p>
          <button type="button" className="kelvo-button is-confirm" onClick={onCreate}>
            Create Modpack
          </button>
        </div>
      ) : shown.length === 0 ? (
        <div className="gp-state">
          <strong>No matching modpacks</strong>
          <p>{emptySearchText}</p>
        </div>
      ) : (
        <ul className="ts-modpack-grid" aria-label="Modpacks">
          {shown.map((pack, index) => (
            <li key={pack.id}>
              <div
                className="ts-modpack-card panel"
                role="button"
                tabIndex={0}
                data-modpack={pack.id}
                aria-label={`${pack.name} · ${pack.modCount} mods`}
                onClick={() => onOpen(pack.id)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    onOpen(pack.id);
                  }
                }}
              >
                <ModpackPicture pack={pack} index={index} />
                <strong>{pack.name}</strong>
                <span>{gameName}</span>
                <span>{pack.modCount} mods</span>
                <span>Local</span>
                <span>Ready · Open to manage mods</span>
                <div className="ts-quick" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
                  <button type="button" className="kelvo-button" onClick={() => onOpen(pack.id)}>
                    Open {pack.name}
                  </button>
                  <button type="button" className="kelvo-button is-confirm" disabled={quickAction.disabled} onClick={() => quickAction.run(pack.id)}>
                    {quickAction.verb} {pack.name}
                  </button>
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}
      {children}
    </section>
  );
}

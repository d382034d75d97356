// The game library: every game the launcher knows, searchable; ready games
// become the active game, the others are coming soon.

import { type CSSProperties, useEffect, useRef } from "react";

import { holdFocusIn } from "../kit/focusTrap";
import { useAppMembers } from "./AppStore";
import { GAME_LIBRARY, type GameLibraryEntry, filterGameLibrary } from "./games";
import { Icon, PixelIcon } from "../kit/icons";
import { ART_SYMBOLS } from "./gameArt";

export function GameArt({ entry, size = "card" }: { entry: GameLibraryEntry; size?: "card" | "hero" }) {
  return (
    <span className={`game-art is-${size}`} style={{ "--game-accent": entry.art.color } as CSSProperties} aria-hidden="true">
      <PixelIcon grid={ART_SYMBOLS[entry.art.symbol]} size={size === "hero" ? 44 : 26} className="game-art-symbol" />
      <span className="game-art-monogram">{entry.art.monogram}</span>
    </span>
  );
}

export function GameLibraryDialog({
  query,
  onQueryChange,
  onClose,
}: {
  query: string;
  onQueryChange: (query: string) => void;
  onClose: () => void;
}) {
  const { activeGame, setActiveGame } = useAppMembers("activeGame", "setActiveGame");
  const searchRef = useRef<HTMLInputElement>(null);
  const shown = filterGameLibrary(query);

  const dialogRef = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  // Focus starts in the search, Tab stays inside, and however the library
  // closes (Escape, the close button, a game chosen) focus goes back to the
  // button that opened it, unless it has moved on meanwhile.
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const node = dialogRef.current;
    searchRef.current?.focus();
    const release = node ? holdFocusIn(node) : () => undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") latestClose.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      release();
      const active = document.activeElement;
      if (!active || active === document.body || (node?.contains(active) ?? false) || !active.isConnected) opener?.focus();
    };
  }, []);

  return (
    <div
      className="game-switcher-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={dialogRef}
        className="game-switcher modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="game-switcher-heading"
        tabIndex={-1}
      >
        <header className="game-switcher-header">
          <div>
            <h2 id="game-switcher-heading">Game library</h2>
            <p>Every game keeps its profiles, mods and files isolated.</p>
          </div>
          <button type="button" className="game-switcher-close" aria-label="Close game library" title="Close game library" onClick={onClose}>
            <Icon name="close" size={12} />
          </button>
        </header>
        <div className="game-switcher-tools">
          <label className="kelvo-search game-switcher-search">
            <Icon name="search" size={12} />
            <input
              ref={searchRef}
              type="search"
              placeholder="Search games..."
              aria-label="Search games"
              value={query}
              onChange={(event) => onQueryChange(event.target.value)}
            />
            {query !== "" ? (
              <button type="button" aria-label="Clear search" title="Clear search" onClick={() => onQueryChange("")}>
                <Icon name="close" size={10} />
              </button>
            ) : null}
          </label>
          <span className="game-switcher-count" aria-live="polite">
            {shown.length} of {GAME_LIBRARY.length}
          </span>
        </div>
        {shown.length === 0 ? (
          <div className="game-switcher-empty">
            <strong>No games found</strong>
            <span>Try another game name.</span>
          </div>
        ) : (
          <div className="game-switcher-grid">
            {shown.map((entry) => {
              const ready = entry.status === "ready" && entry.gameId !== undefined;
              const current = entry.gameId === activeGame;
              return (
                <button
                  key={entry.id}
                  type="button"
                  className={`game-card is-${entry.status}${current ? " is-current" : ""}`}
                  data-game={entry.id}
                  style={{ "--game-accent": entry.art.color } as CSSProperties}
                  disabled={!ready}
                  title={ready ? entry.name : `${entry.name} is coming soon`}
                  onClick={() => {
                    if (!entry.gameId) return;
                    setActiveGame(entry.gameId);
                    onClose();
                  }}
                >
                  <GameArt entry={entry} />
                  <span className="game-card-chips">
                    <span className={`chip is-${entry.status}`}>{ready ? "READY" : "SOON"}</span>
                    {current ? <span className="chip is-current">CURRENT</span> : null}
                  </span>
                  <span className="game-card-platform">{entry.platform}</span>
                  <span className="game-card-name">{entry.name}</span>
                  <span className="game-card-detail">{entry.detail}</span>
                </button>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}

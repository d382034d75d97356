// The rail at the left: the logo that opens the game library, the active
// game's pages, and Settings at the bottom.

import { useState } from "react";

import { useAppMembers } from "./AppStore";
import { GameLibraryDialog } from "./GameLibraryDialog";
import { RAIL_ITEMS, type PageId } from "./games";
import { Icon, type IconName } from "../kit/icons";

const PAGE_ICON: Record<PageId, IconName> = {
  home: "home",
  modpacks: "modpacks",
  mods: "mods",
  store: "store",
  settings: "settings",
};

function RailButton({ page, label, selected, onSelect }: { page: PageId; label: string; selected: boolean; onSelect: () => void }) {
  return (
    <button
      type="button"
      className={`rail-button${selected ? " is-selected" : ""}`}
      data-page={page}
      aria-label={label}
      title={label}
      aria-current={selected ? "page" : undefined}
      onClick={onSelect}
    >
      <Icon name={PAGE_ICON[page]} size={18} />
    </button>
  );
}

export function NavigationRail() {
  const { activeGame, page, setPage } = useAppMembers("activeGame", "page", "setPage");
  const [libraryOpen, setLibraryOpen] = useState(false);
  // The library keeps its query while the window lives.
  const [query, setQuery] = useState("");
  const items = RAIL_ITEMS[activeGame];

  return (
    <nav className="launcher-rail">
      <button
        type="button"
        className="rail-logo"
        aria-label="Switch game"
        title="Switch game"
        aria-haspopup="dialog"
        aria-expanded={libraryOpen}
        onClick={() => setLibraryOpen(true)}
      >
        <img src="/kelvo-launcher-icon.svg" alt="" width={43} height={43} draggable={false} />
      </button>
      <ul className="rail-items" aria-label={`${activeGame} navigation`}>
        {items.map((item) => (
          <li key={item.page}>
            <RailButton page={item.page} label={item.label} selected={page === item.page} onSelect={() => setPage(item.page)} />
          </li>
        ))}
      </ul>
      <div className="rail-foot">
        <RailButton page="settings" label="Settings" selected={page === "settings"} onSelect={() => setPage("settings")} />
      </div>
      {libraryOpen ? <GameLibraryDialog query={query} onQueryChange={setQuery} onClose={() => setLibraryOpen(false)} /> : null}
    </nav>
  );
}

// `MyModpacksPage`: the player's Minecraft instances as cards, with create,
// edit, duplicate, favourite and remove; opening one turns the page into the
// instance manager. The page works on its own copy of the shared library.

import { AnimatePresence } from "motion/react";
import { type KeyboardEvent, type MouseEvent, type ReactNode, useCallback, useEffect, useMemo, useState } from "react";

import { isDesktopApp } from "../../foundation/desktop";
import { errorText } from "../../foundation/errors";
import { localFileUrl, openFileDialog } from "../../foundation/shell";
import { useAppMembers } from "../../shell/AppStore";
import { Icon, PixelIcon } from "../../kit/icons";
import { createInstanceStructure, ICONS_NATIVE_ONLY, listMinecraftVersions, openInstanceFolder, setInstanceIcon } from "../commands";
import { HostWorldDialog } from "../hosting/HostWorldDialog";
import { useHosting } from "../hosting/useHosting";
import { useLaunches } from "../launch/useLaunches";
import { INITIAL_MANAGER_VIEW, InstanceManagerPage, type ManagerView } from "../manager/InstanceManagerPage";
import { ModpackTransferMenu } from "../transfer/ModpackTransferMenu";
import { useSaveToPc } from "../transfer/useSaveToPc";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { ModpackUpdateDialog } from "../update/ModpackUpdateDialog";
import { withPackVersion } from "../update/update";
import { GLYPHS } from "../ui/glyphs";
import { InstancePicture, StatusGlyph } from "../ui/InstancePicture";
import {
  duplicateEntry,
  type LibraryInstance,
  libraryCards,
  MANAGED_PROFILE_ID,
  newLocalEntry,
  patchEntry,
  type SortMode,
  STATUS_LABELS,
  visibleInstances,
  withoutBlocked,
} from "./library";
import { type MenuAnchor, type MenuItem, ModpackActionsMenu } from "./ModpackActionsMenu";
import { useImportFromPc } from "./importFromPc";
import { type EditorFields, ModpackEditorDialog } from "./ModpackEditorDialog";
import { blockedList, useBlockedIds, useLibraryCopy } from "./useLibrary";
import { DEFAULT_LOADER, DEFAULT_VERSION, FIXED_VERSIONS, mergeVersions } from "./versions";

type Editor = { mode: "create" } | { mode: "edit"; id: string };

/** Running, preparing, or hosting one of its worlds. */
function isBusy(entry: LibraryInstance, hostedId: string | null = null): boolean {
  return entry.status === "running" || entry.status === "updating" || entry.id === hostedId;
}

export function MyModpacksPage() {
  const { notify, dismissNotification } = useAppMembers("notify", "dismissNotification");
  const [list, setList] = useLibraryCopy();
  const { launch } = useLaunches(list, setList);
  // A scan that blocks or clears an instance redraws the page.
  useBlockedIds();

  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [scanningId, setScanningId] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState<SortMode>("recent");
  const [editor, setEditor] = useState<Editor | null>(null);
  const [removing, setRemoving] = useState<LibraryInstance | null>(null);
  const [menu, setMenu] = useState<{ id: string; anchor: MenuAnchor } | null>(null);
  const importFromPc = useImportFromPc(setList);
  const saveToPc = useSaveToPc();
  const [versions, setVersions] = useState<readonly string[]>(FIXED_VERSIONS);
  const [managerView, setManagerView] = useState<ManagerView>(INITIAL_MANAGER_VIEW);
  const hosting = useHosting();
  const hostedId = hosting.status?.instanceId ?? null;
  const [hostDialogFor, setHostDialogFor] = useState<string | null>(null);
  const [hostWorldChoice, setHostWorldChoice] = useState<string | null>(null);
  const [updateFor, setUpdateFor] = useState<string | null>(null);
  const [managerReload, setManagerReload] = useState(0);

  useEffect(() => {
    let live = true;
    listMinecraftVersions().then(
      (answer) => {
        if (live) setVersions(mergeVersions(FIXED_VERSIONS, answer));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const cards = useMemo(() => libraryCards(list, query, sort), [list, query, sort]);
  const visibleCount = visibleInstances(list).length;
  const selected = selectedId === null ? null : (list.find((e) => e.id === selectedId && e.id !== MANAGED_PROFILE_ID) ?? null);

  // ------------------------------------------------------------ actions

  const launchEntry = useCallback(
    (entry: LibraryInstance) => void launch(entry, { scanning: scanningId === entry.id }),
    [launch, scanningId],
  );

  const openFolder = useCallback(
    (entry: LibraryInstance) => {
      openInstanceFolder(entry.id).catch((error: unknown) => notify("Folder unavailable", errorText(error), "error"));
    },
    [notify],
  );

  const createEntry = (fields: EditorFields) => {
    const entry = newLocalEntry(fields, list.length);
    setList((l) => [entry, ...l]);
    setEditor(null);
    createInstanceStructure(entry.id).catch((error: unknown) =>
      notify("Instance folder unavailable", errorText(error), "error"),
    );
    notify("Modpack created", `${entry.name} is ready.`, "success");
  };

  const saveEdit = (id: string, fields: EditorFields) => {
    setList((l) => patchEntry(l, id, { name: fields.name.trim(), version: fields.version, loader: fields.loader }));
    setEditor(null);
    notify("Modpack updated", `${fields.name.trim()} was saved.`, "success");
  };

  const chooseIcon = async (id: string): Promise<string | null> => {
    try {
      if (!isDesktopApp()) throw new Error(ICONS_NATIVE_ONLY);
      const path = await openFileDialog({ filters: [{ name: "Modpack icons", extensions: ["png", "jpg", "jpeg", "webp"] }] });
      if (path === null) return null;
      const stored = await setInstanceIcon(id, path);
      const url = localFileUrl(stored);
      if (url === null) return null;
      setList((l) => patchEntry(l, id, { iconUrl: url }));
      notify("Modpack icon updated", "The custom image was saved to this instance.", "success");
      return url;
    } catch (error: unknown) {
      notify("Icon could not be changed", errorText(error), "error");
      return null;
    }
  };

  const duplicate = (entry: LibraryInstance) => {
    const copy = duplicateEntry(entry);
    setList((l) => [copy, ...l]);
    createInstanceStructure(copy.id).catch((error: unknown) =>
      notify("Instance folder unavailable", errorText(error), "error"),
    );
    notify("Modpack duplicated", copy.name, "success");
  };

  const toggleFavorite = (entry: LibraryInstance) => {
    setList((l) => patchEntry(l, entry.id, { favorite: !entry.favorite }));
  };

  const removeEntry = (entry: LibraryInstance) => {
    const present = list.some((e) => e.id === entry.id);
    setList((l) => l.filter((e) => e.id !== entry.id));
    blockedList().set(withoutBlocked(blockedList().read(), entry.id));
    dismissNotification(`mod-security-${entry.id}`);
    if (selectedId === entry.id) setSelectedId(null);
    setRemoving(null);
    notify(
      "Modpack removed",
      present ? `${entry.name} was removed from this library.` : "The modpack was removed.",
      "info",
    );
  };

  const openMenu = (entry: LibraryInstance, anchor: MenuAnchor) => setMenu({ id: entry.id, anchor });

  const menuEntry = menu ? list.find((e) => e.id === menu.id) : undefined;
  const menuItems = (entry: LibraryInstance): MenuItem[] => [
    { label: "Open", onSelect: () => setSelectedId(entry.id) },
    { label: "Launch", onSelect: () => launchEntry(entry), disabled: isBusy(entry, hostedId) },
    { label: "Update this modpack", onSelect: () => setUpdateFor(entry.id), disabled: isBusy(entry, hostedId), divider: true },
    { label: "Export to PC", onSelect: () => void saveToPc.save(entry), disabled: saveToPc.exporting },
    { label: "Edit modpack", onSelect: () => setEditor({ mode: "edit", id: entry.id }), disabled: isBusy(entry, hostedId) },
    { label: entry.favorite ? "Remove from favorites" : "Add to favorites", onSelect: () => toggleFavorite(entry) },
    { label: "Instance folder", onSelect: () => openFolder(entry), divider: true },
    { label: "Remove from library", onSelect: () => setRemoving(entry), disabled: isBusy(entry, hostedId), danger: true },
  ];

  const editing = editor?.mode === "edit" ? list.find((e) => e.id === editor.id) : undefined;
  const hostEntry = hostDialogFor === null ? undefined : list.find((e) => e.id === hostDialogFor);
  const updateEntry = updateFor === null ? undefined : list.find((e) => e.id === updateFor);

  // An applied or undone update changes the entry's pack version; the
  // manager reloads its lists when it shows that instance.
  const updatedPackVersion = (id: string, packVersion: string | undefined) => {
    setList((l) => l.map((e) => (e.id === id ? withPackVersion(e, packVersion) : e)));
    if (selectedId === id) setManagerReload((n) => n + 1);
  };

  // ------------------------------------------------------------- render

  return (
    <div className="mc-page mc-modpacks" data-testid="my-modpacks">
      {selected ? (
        <InstanceManagerPage
          key={`manager-${selected.id}-${managerReload}`}
          instance={selected}
          view={managerView}
          onView={setManagerView}
          onBack={() => setSelectedId(null)}
          onEdit={() => setEditor({ mode: "edit", id: selected.id })}
          onDuplicate={() => duplicate(selected)}
          onDelete={() => setRemoving(selected)}
          onLaunch={(scanning) => void launch(selected, { scanning })}
          onScanningChange={(scanning) => setScanningId(scanning ? selected.id : null)}
          onTitleMenu={(anchor) => openMenu(selected, anchor)}
          hosted={hostedId === selected.id}
          onHost={() => setHostDialogFor(selected.id)}
        />
      ) : (
        <ModpackGrid
          cards={cards}
          total={visibleCount}
          query={query}
          sort={sort}
          onQuery={setQuery}
          onSort={() => setSort((s) => (s === "recent" ? "name" : "recent"))}
          onCreate={() => setEditor({ mode: "create" })}
          importMenu={<ModpackTransferMenu mode="import" onFromPc={() => void importFromPc()} />}
          onOpen={(entry) => setSelectedId(entry.id)}
          onLaunch={launchEntry}
          onMenu={openMenu}
        />
      )}

      {menu && menuEntry ? (
        <ModpackActionsMenu
          label={`Actions for ${menuEntry.name}`}
          anchor={menu.anchor}
          items={menuItems(menuEntry)}
          onClose={() => setMenu(null)}
        />
      ) : null}

      <AnimatePresence>
        {editor?.mode === "create" ? (
          <ModpackEditorDialog
            key="create"
            mode="create"
            initial={{ name: "", version: DEFAULT_VERSION, loader: DEFAULT_LOADER }}
            iconUrl={null}
            versions={versions}
            onSubmit={createEntry}
            onClose={() => setEditor(null)}
          />
        ) : null}
        {editing ? (
          <ModpackEditorDialog
            key={`edit-${editing.id}`}
            mode="edit"
            initial={{ name: editing.name, version: editing.version, loader: editing.loader }}
            iconUrl={editing.iconUrl ?? null}
            versions={versions}
            onSubmit={(fields) => saveEdit(editing.id, fields)}
            onChooseIcon={() => chooseIcon(editing.id)}
            onClose={() => setEditor(null)}
          />
        ) : null}
        {hostEntry ? (
          <HostWorldDialog
            key={`host-${hostEntry.id}`}
            instance={hostEntry}
            hosting={hosting}
            initialWorld={hostWorldChoice}
            onWorldChoice={setHostWorldChoice}
            onClose={() => setHostDialogFor(null)}
          />
        ) : null}
        {updateEntry ? (
          <ModpackUpdateDialog
            key={`update-${updateEntry.id}`}
            instance={updateEntry}
            onPackVersion={(packVersion) => updatedPackVersion(updateEntry.id, packVersion)}
            onClose={() => setUpdateFor(null)}
          />
        ) : null}
        {removing ? (
          <ConfirmDialog
            key="remove"
            title="Remove modpack?"
            text="This removes it from the launcher library."
            confirmLabel="Remove"
            onConfirm={() => removeEntry(removing)}
            onCancel={() => setRemoving(null)}
          />
        ) : null}
      </AnimatePresence>
    </div>
  );
}

function ModpackGrid({
  cards,
  total,
  query,
  sort,
  onQuery,
  onSort,
  onCreate,
  importMenu,
  onOpen,
  onLaunch,
  onMenu,
}: {
  cards: LibraryInstance[];
  total: number;
  query: string;
  sort: SortMode;
  onQuery: (q: string) => void;
  onSort: () => void;
  onCreate: () => void;
  /** The transfer menu in import mode. */
  importMenu: ReactNode;
  onOpen: (entry: LibraryInstance) => void;
  onLaunch: (entry: LibraryInstance) => void;
  onMenu: (entry: LibraryInstance, anchor: MenuAnchor) => void;
}) {
  return (
    <section className="mc-modpacks-grid-page" aria-labelledby="mc-modpacks-title">
      <header className="mc-modpacks-header">
        <div className="mc-modpacks-heading">
          <h1 id="mc-modpacks-title">My Modpacks</h1>
          <span className="mc-modpacks-count" data-testid="modpack-count">
            {total} instances
          </span>
        </div>
        <div className="mc-modpacks-tools toolbar" role="toolbar" aria-label="Modpack tools">
          <label className="kelvo-search mc-search">
            <Icon name="search" size={12} />
            <input
              type="search"
              value={query}
              placeholder="Search modpacks..."
              aria-label="Search modpacks"
              onChange={(e) => onQuery(e.target.value)}
            />
          </label>
          <button
            type="button"
            className="kelvo-flat-button mc-sort-button"
            title="Click to change sorting"
            aria-label={`Sort by ${sort === "recent" ? "name" : "recent activity"}`}
            onClick={onSort}
          >
            <PixelIcon grid={GLYPHS.sort} size={12} />
            {sort === "recent" ? "Recent" : "Name"}
          </button>
          {importMenu}
          <button type="button" className="kelvo-flat-button modpacks-create-button" onClick={onCreate}>
            <PixelIcon grid={GLYPHS.plus} size={12} />
            Create
          </button>
        </div>
      </header>

      {cards.length === 0 ? (
        <div className="mc-empty panel">
          <PixelIcon grid={GLYPHS.archive} size={28} />
          {total === 0 ? (
            <>
              <strong>No modpacks installed</strong>
              <p>Create a local profile or import a modpack archive.</p>
              <button type="button" className="kelvo-button is-confirm" onClick={onCreate}>
                Create Modpack
              </button>
            </>
          ) : (
            <>
              <strong>No matching modpacks</strong>
              <p>Clear the search to show your instances again.</p>
            </>
          )}
        </div>
      ) : (
        <ul className="mc-card-grid" aria-label="Modpacks">
          {cards.map((entry) => (
            <li key={entry.id}>
              <ModpackCard entry={entry} onOpen={onOpen} onLaunch={onLaunch} onMenu={onMenu} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ModpackCard({
  entry,
  onOpen,
  onLaunch,
  onMenu,
}: {
  entry: LibraryInstance;
  onOpen: (entry: LibraryInstance) => void;
  onLaunch: (entry: LibraryInstance) => void;
  onMenu: (entry: LibraryInstance, anchor: MenuAnchor) => void;
}) {
  const onContextMenu = (event: MouseEvent<HTMLElement>) => {
    event.preventDefault();
    onMenu(entry, { x: event.clientX, y: event.clientY, returnFocus: event.currentTarget });
  };
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onOpen(entry);
    } else if (event.key === "ContextMenu" || (event.shiftKey && event.key === "F10")) {
      event.preventDefault();
      const rect = event.currentTarget.getBoundingClientRect();
      onMenu(entry, { x: rect.left + 20, y: rect.top + 20, returnFocus: event.currentTarget });
    }
  };
  return (
    <article
      className={`mc-card kelvo-raised tone-${entry.tone} status-${entry.status}`}
      tabIndex={0}
      aria-label={entry.name}
      data-instance-id={entry.id}
      onClick={() => onOpen(entry)}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
    >
      <InstancePicture entry={entry} size="card" />
      <div className="mc-card-body">
        <strong className="mc-card-name">{entry.name}</strong>
        <span className="mc-card-meta">
          {entry.version} · {entry.loader} · {entry.lastPlayed}
        </span>
        <span className="mc-card-status">
          <StatusGlyph status={entry.status} />
          <span className="mc-card-status-label">{STATUS_LABELS[entry.status]}</span>
          <span>· Open to manage content</span>
        </span>
      </div>
      <div className="mc-card-actions">
        <button
          type="button"
          className="kelvo-button mc-icon-button"
          aria-label={`Open ${entry.name}`}
          title={`Open ${entry.name}`}
          onClick={(e) => {
            e.stopPropagation();
            onOpen(entry);
          }}
        >
          <PixelIcon grid={GLYPHS.folder} size={12} />
        </button>
        <button
          type="button"
          className="kelvo-button is-confirm mc-icon-button"
          aria-label={`Launch ${entry.name}`}
          title={`Launch ${entry.name}`}
          onClick={(e) => {
            e.stopPropagation();
            onLaunch(entry);
          }}
        >
          <PixelIcon grid={GLYPHS.play} size={12} />
        </button>
      </div>
    </article>
  );
}

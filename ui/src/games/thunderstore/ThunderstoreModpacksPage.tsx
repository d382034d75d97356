// A Thunderstore game's modpacks: the grid of local modpacks and the manager
// of one, where packages are removed (the profile is rebuilt first), the
// modpack is renamed, duplicated, deleted and launched.

import { AnimatePresence } from "motion/react";
import { useEffect, useMemo, useState } from "react";

import type { ThunderstoreCatalogItem, ThunderstoreInstallation } from "../../foundation";
import { readStoredText } from "../../foundation/storage";
import { useAppMembers } from "../../shell/AppStore";
import { failureText, thunderstoreBackend } from "./backend";
import { nameOfId } from "./catalog";
import type { ThunderstoreGameInfo } from "./gameTable";
import { ModpackCreateDialog } from "../common/ModpackCreateDialog";
import { ManagerBody, ModpackManagerSide, ModpackModRow, PageState } from "../common/ModpackManager";
import { ModpackGrid, useModpackGridView } from "../common/ModpackGrid";
import { newModpack, openPackKey, readActiveId, removeKey, writeActiveId, type ThunderstoreModpack } from "./modpacks";
import { openPackagePage, PackageIcon } from "./ThunderstoreModsPage";
import { useModpacks } from "./useModpacks";

export function ThunderstoreModpacksPage({ game }: { game: ThunderstoreGameInfo }) {
  const { notify, setPage } = useAppMembers("notify", "setPage");
  const backend = useMemo(() => thunderstoreBackend(game), [game]);
  const { list, update } = useModpacks(game.slug);
  // The one-shot request from the catalogue is read and consumed once.
  const [start] = useState(() => {
    const requested = readStoredText(openPackKey(game.slug));
    removeKey(openPackKey(game.slug));
    return { selected: requested ?? readActiveId(game.slug), manager: requested !== null };
  });
  const [selectedId, setSelectedId] = useState<string | null>(start.selected);
  const [managerOpen, setManagerOpen] = useState(start.manager);
  const [installation, setInstallation] = useState<ThunderstoreInstallation | null>(null);
  const [catalog, setCatalog] = useState<ThunderstoreCatalogItem[]>([]);
  const grid = useModpackGridView();
  const [modQuery, setModQuery] = useState("");
  const [creating, setCreating] = useState(false);
  const [launching, setLaunching] = useState(false);
  const [removing, setRemoving] = useState(false);

  const selected = list.find((m) => m.id === selectedId) ?? list[0] ?? null;
  useEffect(() => {
    if ((selected?.id ?? null) !== selectedId) setSelectedId(selected?.id ?? null);
  }, [selected, selectedId]);

  // Detection and the catalogue are asked apart: a catalogue that cannot be
  // loaded only leaves the rows without their catalogue entries, and an
  // installed game still launches.
  useEffect(() => {
    void Promise.allSettled([backend.detect(), backend.catalog()]).then(([status, items]) => {
      if (status.status === "fulfilled") setInstallation(status.value);
      if (items.status === "fulfilled") setCatalog(items.value);
    });
  }, [backend]);

  const detect = () => {
    backend.detect().then(setInstallation, () => undefined);
  };
  const detected = installation?.installed === true;
  const byName = useMemo(() => new Map(catalog.map((item) => [item.fullName, item])), [catalog]);

  const iconFailed = (text: string) => notify("Icon unavailable", text, "error");

  const create = (name: string, icon: string | null) => {
    const pack = newModpack(name, icon);
    update((all) => [...all, pack]);
    setSelectedId(pack.id);
    writeActiveId(game.slug, pack.id);
    setCreating(false);
  };

  const launch = (pack: ThunderstoreModpack) => {
    if (!detected || launching) return;
    writeActiveId(game.slug, pack.id);
    setLaunching(true);
    backend
      .launch(pack.id, [...pack.packageIds])
      .then(
        (result) =>
          notify(`${game.displayName} launched`, `${pack.name} started with ${result.installedPackages} packages.`, "success"),
        (e: unknown) => notify("Launch failed", failureText(e), "error"),
      )
      .finally(() => setLaunching(false));
  };

  const removePackage = (pack: ThunderstoreModpack, id: string) => {
    const next = pack.packageIds.filter((p) => p !== id);
    setRemoving(true);
    backend
      .prepare(pack.id, next)
      .then(
        () => {
          update((all) => all.map((m) => (m.id === pack.id ? { ...m, packageIds: next, updatedAt: new Date().toISOString() } : m)));
          notify("Mod removed", "The profile and its remaining dependencies were rebuilt.", "success");
        },
        (e: unknown) => notify("Removal failed", failureText(e), "error"),
      )
      .finally(() => setRemoving(false));
  };

  const duplicate = (pack: ThunderstoreModpack) => {
    const copy = newModpack(`${pack.name} Copy`, pack.iconDataUrl, [...pack.packageIds]);
    update((all) => [...all, copy]);
    setSelectedId(copy.id);
  };

  const remove = (pack: ThunderstoreModpack) => {
    const rest = update((all) => all.filter((m) => m.id !== pack.id));
    writeActiveId(game.slug, rest[0]?.id ?? null);
    setManagerOpen(false);
    setModQuery("");
    void backend.remove(pack.id).catch(() => undefined);
  };

  const rename = (pack: ThunderstoreModpack, name: string) => {
    update((all) => all.map((m) => (m.id === pack.id ? { ...m, name, updatedAt: new Date().toISOString() } : m)));
  };

  const setIcon = (pack: ThunderstoreModpack, icon: string) => {
    update((all) => all.map((m) => (m.id === pack.id ? { ...m, iconDataUrl: icon, updatedAt: new Date().toISOString() } : m)));
  };

  const dialog = (
    <AnimatePresence>
      {creating ? (
        <ModpackCreateDialog
          game={game}
          count={list.length}
          onCreate={create}
          onClose={() => setCreating(false)}
          onIconError={iconFailed}
        />
      ) : null}
    </AnimatePresence>
  );

  if (managerOpen && selected) {
    const needle = modQuery.trim().toLowerCase();
    const rows = selected.packageIds
      .map((id) => ({ id, item: byName.get(id) }))
      .filter(({ id, item }) => needle === "" || `${id} ${item?.name ?? ""} ${item?.namespace ?? ""}`.toLowerCase().includes(needle));
    const busy = removing || launching;
    return (
      <section className="gp-page gp-manager ts-manager" data-game={game.slug} aria-label={`${selected.name} manager`}>
        <ModpackManagerSide
          pack={selected}
          summary={`${game.displayName} · ${selected.packageIds.length} mods`}
          modCount={selected.packageIds.length}
          onBack={() => {
            setManagerOpen(false);
            setModQuery("");
          }}
          refreshLabel="Refresh game"
          onRefresh={detect}
          onIcon={(icon) => setIcon(selected, icon)}
          onIconError={iconFailed}
          onRename={(name) => rename(selected, name)}
          add={{ label: "Add mods", onClick: () => setPage("mods") }}
          folderLabel="Profile folder"
          onFolder={() => void backend.openFolder(selected.id).catch(() => undefined)}
          onDuplicate={() => duplicate(selected)}
          onDelete={() => remove(selected)}
          launch={{
            testId: "ts-manager-launch",
            disabled: !detected || busy,
            line: detected ? "Modpack ready" : "Game not detected",
            onClick: () => launch(selected),
          }}
        />
        <ManagerBody
          query={modQuery}
          onQuery={setModQuery}
          actions={[
            { label: "Browse", onClick: () => setPage("mods") },
            { label: "Add mod", onClick: () => setPage("mods") },
            { label: "Open Thunderstore", onClick: () => void backend.openCommunity().catch(() => undefined) },
          ]}
        >
          {rows.length === 0 ? (
            <PageState
              title={needle === "" ? "No mods in this modpack" : "No matching mods"}
              text={game.emptyModpackText}
              actions={[{ label: "Browse content", onClick: () => setPage("mods") }]}
            />
          ) : (
            <ul className="gp-list" aria-label="Mods in this modpack">
              {rows.map(({ id, item }) => {
                const name = item?.name ?? nameOfId(id);
                return (
                  <ModpackModRow
                    key={id}
                    className="ts-package-row"
                    data={{ "data-package": id }}
                    picture={<PackageIcon url={item?.iconUrl} />}
                    name={name}
                    line={item ? `${item.namespace}-${item.name}-${item.version}` : id}
                    tags={["In modpack", "Thunderstore", `${item?.dependencies.length ?? 0} dependencies`]}
                  >
                    {item ? (
                      <button type="button" className="kelvo-button" onClick={() => openPackagePage(game, item.packageUrl)}>
                        SOURCE
                      </button>
                    ) : null}
                    <button type="button" className="kelvo-button is-danger" disabled={busy} onClick={() => removePackage(selected, id)}>
                      Remove {name}
                    </button>
                  </ModpackModRow>
                );
              })}
            </ul>
          )}
        </ManagerBody>
        {dialog}
      </section>
    );
  }

  const open = (id: string) => {
    setSelectedId(id);
    setManagerOpen(true);
  };

  return (
    <ModpackGrid
      view={grid}
      className="gp-page ts-modpacks"
      dataGame={game.slug}
      titleId={`ts-modpacks-${game.slug}`}
      gameName={game.displayName}
      packs={list.map((m) => ({ ...m, modCount: m.packageIds.length }))}
      emptyText={`Create a profile containing its own selection of ${game.displayName} mods.`}
      emptySearchText={game.emptySearchText}
      onOpen={open}
      onCreate={() => setCreating(true)}
      quickAction={{
        verb: "Launch",
        disabled: launching || removing || !detected,
        run: (id) => {
          const pack = list.find((m) => m.id === id);
          if (pack) launch(pack);
        },
      }}
    >
      {dialog}
    </ModpackGrid>
  );
}

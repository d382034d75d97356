// A Thunderstore game's catalogue: the approved packages, searched in the
// back end's order and shown a page at a time, installed into the active
// modpack. A package joins the modpack's list only once its profile has been
// prepared with it.

import { useCallback, useEffect, useMemo, useState } from "react";

import type { ThunderstoreCatalogItem, ThunderstoreInstallation } from "../../foundation";
import { Icon } from "../../kit/icons";
import { Picture } from "../../kit/Picture";
import { CatalogueTarget, StatusSide } from "../common/CatalogueParts";
import { CatalogueRow, PageState, SearchBox, ToolbarButtons } from "../common/ModpackManager";
import { useAppMembers } from "../../shell/AppStore";
import { failureText, thunderstoreBackend } from "./backend";
import { filterCatalog, groupedCount, isPackagePage, shortCount } from "./catalog";
import type { ThunderstoreGameInfo } from "./gameTable";
import { openPackKey, pickActive, readActiveId, withPackage, writeActiveId } from "./modpacks";
import { writeStoredText } from "../../foundation/storage";
import { useModpacks } from "./useModpacks";

export const CATALOG_PAGE_SIZE = 40;
export const CATALOG_NOT_LOADED = "The Thunderstore catalog could not be loaded.";

/** Opens an accepted package page; a refused address opens nothing and shows nothing. */
export function openPackagePage(game: ThunderstoreGameInfo, url: string): void {
  if (!isPackagePage(url, game.slug)) return;
  void thunderstoreBackend(game)
    .openPackage(url)
    .catch(() => undefined);
}

export function PackageIcon({ url }: { url: string | null | undefined }) {
  return <Picture url={url} className="gp-row-icon ts-package-icon" width={48} height={48} />;
}

export function ThunderstoreModsPage({ game }: { game: ThunderstoreGameInfo }) {
  const { notify, setPage } = useAppMembers("notify", "setPage");
  const backend = useMemo(() => thunderstoreBackend(game), [game]);
  const { list, update } = useModpacks(game.slug);
  const [activeId, setActiveId] = useState<string | null>(() => readActiveId(game.slug));
  const [installation, setInstallation] = useState<ThunderstoreInstallation | null>(null);
  const [items, setItems] = useState<ThunderstoreCatalogItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [shown, setShown] = useState(CATALOG_PAGE_SIZE);
  const [installing, setInstalling] = useState<string | null>(null);

  const target = pickActive(list, activeId);
  // The page takes the first modpack when the stored one is gone, and keeps that choice.
  useEffect(() => {
    if (target && target.id !== activeId) {
      writeActiveId(game.slug, target.id);
      setActiveId(target.id);
    }
  }, [target, activeId, game.slug]);

  // Detection and the catalogue are asked apart: a catalogue that cannot be
  // loaded says so and leaves the game's own status as it was found.
  const load = useCallback(() => {
    setLoading(true);
    setError(null);
    void Promise.allSettled([backend.detect(), backend.catalog()]).then(([status, catalog]) => {
      setInstallation(status.status === "fulfilled" ? status.value : null);
      if (catalog.status === "fulfilled") setItems(catalog.value);
      else setError(failureText(catalog.reason));
      setLoading(false);
    });
  }, [backend]);
  useEffect(load, [load]);

  const matches = useMemo(() => filterCatalog(items, query), [items, query]);
  useEffect(() => setShown(CATALOG_PAGE_SIZE), [query]);

  const openManager = (id: string) => {
    writeStoredText(openPackKey(game.slug), id);
    setPage("modpacks");
  };

  const install = (item: ThunderstoreCatalogItem) => {
    if (!target) {
      notify(game.noModpackWarning, "Packages need an isolated target profile.", "warning");
      setPage("modpacks");
      return;
    }
    const next = withPackage(target.packageIds, item.fullName);
    setInstalling(item.fullName);
    backend
      .prepare(target.id, next)
      .then(
        (result) => {
          update((all) =>
            all.map((m) => (m.id === target.id ? { ...m, packageIds: next, updatedAt: new Date().toISOString() } : m)),
          );
          notify(
            "Mod installed",
            `${item.name} and its dependencies are ready in ${target.name} (${result.installedPackages} packages).`,
            "success",
          );
        },
        (e: unknown) => notify("Installation failed", failureText(e), "error"),
      )
      .finally(() => setInstalling(null));
  };

  const installed = installation?.installed === true;

  return (
    <section className="gp-page ts-mods" data-game={game.slug} aria-label={`${game.displayName} Thunderstore mods`}>
      <CatalogueTarget
        testId="ts-target"
        game={game.displayName}
        target={target ? { id: target.id, name: target.name, modCount: target.packageIds.length } : null}
        packs={list}
        selectLabel={`Choose a ${game.displayName} modpack`}
        onSelect={(id) => {
          writeActiveId(game.slug, id);
          setActiveId(id);
        }}
        onManage={() => target && openManager(target.id)}
        onCreate={() => setPage("modpacks")}
        createTitle={`Create your first ${game.displayName} modpack`}
      />
      <div className="gp-catalogue-body">
        <div className="gp-catalogue-main">
          <div className="gp-toolbar">
            <SearchBox label="Search Thunderstore packages" value={query} onChange={setQuery} />
            <span className="gp-count" data-testid="ts-count">
              {groupedCount(matches.length)} projects
            </span>
            <ToolbarButtons actions={[{ label: "Thunderstore", onClick: () => void backend.openCommunity().catch(() => undefined) }]} />
          </div>
          {loading ? (
            <PageState role="status" title="Loading Thunderstore catalog" text={`Checking approved ${game.displayName} packages…`} />
          ) : null}
          {error !== null ? (
            <PageState role="alert" title="Thunderstore unavailable" text={error} actions={[{ label: "Try again", onClick: load }]} />
          ) : null}
          <ul className="gp-list" aria-label="Thunderstore packages">
            {matches.slice(0, shown).map((item) => {
              const inPack = target?.packageIds.includes(item.fullName) ?? false;
              const busy = installing === item.fullName;
              return (
                <CatalogueRow
                  key={item.fullName}
                  className="ts-package-row"
                  data={{ "data-package": item.fullName }}
                  picture={<PackageIcon url={item.iconUrl} />}
                  by={item.namespace}
                  name={item.name}
                  version={item.version}
                  description={item.description}
                  meta={`${shortCount(item.downloads)} · ${item.dependencies.length} dependencies`}
                >
                  <button type="button" className="kelvo-button" onClick={() => openPackagePage(game, item.packageUrl)}>
                    SOURCE
                  </button>
                  <button
                    type="button"
                    className="kelvo-button is-confirm ts-install"
                    disabled={installing !== null || !target}
                    onClick={() => (inPack && target ? openManager(target.id) : install(item))}
                  >
                    {busy ? (
                      <>
                        <Icon name="spinner" size={12} className="gp-spin" /> INSTALLING
                      </>
                    ) : inPack ? (
                      "INSTALLED"
                    ) : (
                      "INSTALL"
                    )}
                  </button>
                </CatalogueRow>
              );
            })}
          </ul>
          {matches.length > shown ? (
            <button type="button" className="kelvo-button gp-more" onClick={() => setShown((n) => n + CATALOG_PAGE_SIZE)}>
              Show more ({groupedCount(matches.length - shown)} left)
            </button>
          ) : null}
        </div>
        <StatusSide
          heading={game.statusHeading}
          rows={[
            ["GAME", installed ? `Build ${installation?.buildId ?? "Steam"}` : "Not detected"],
            ["MOD SOURCE", "Thunderstore"],
            ["ACTIVE MODPACK", target ? target.name : "Create one first"],
          ]}
          actions={[
            installed
              ? { label: "Game home", onClick: () => setPage("home") }
              : { label: "Open Steam", onClick: () => void backend.openStore().catch(() => undefined) },
            { label: "Refresh", disabled: loading, onClick: load },
          ]}
        >
          {error !== null ? (
            <div className="gp-notice-block">
              <p className="gp-notice">{CATALOG_NOT_LOADED}</p>
              <ToolbarButtons actions={[{ label: "Reload catalog", disabled: loading, onClick: load }]} />
            </div>
          ) : null}
        </StatusSide>
      </div>
    </section>
  );
}

// A Thunderstore game's catalogue: the approved packages, searched in the
// back end's order and shown a page at a time, installed into the active
// modpack. A package joins the modpack's list only once its profile has been
// prepared with it.

import { useCallback, useEffect, useMemo, useState } from "react";

import type { ThunderstoreCatalogItem, ThunderstoreInstallation } from "../../foundation";
import { Icon } from "../../kit/icons";
import { useAppMembers } from "../../shell/AppStore";
import { failureText, thunderstoreBackend } from "./backend";
import { filterCatalog, groupedCount, isPackagePage, shortCount } from "./catalog";
import type { ThunderstoreGameInfo } from "./gameTable";
import { openPackKey, pickActive, readActiveId, withPackage, writeActiveId } from "./modpacks";
import { writeStoredText } from "../../foundation/storage";
import { useModpacks } from "./useModpacks";

export const CATALOG_PAGE_SIZE = 40;

/** Opens an accepted package page; a refused address opens nothing and shows nothing. */
export function openPackagePage(game: ThunderstoreGameInfo, url: string): void {
  if (!isPackagePage(url, game.slug)) return;
  void thunderstoreBackend(game)
    .openPackage(url)
    .catch(() => undefined);
}

export function PackageIcon({ url }: { url: string | null | undefined }) {
  return url ? (
    <img className="ts-package-icon" src={url} alt="" loading="lazy" decoding="async" width={48} height={48} />
  ) : (
    <span className="ts-package-icon ts-package-glyph" aria-hidden="true">
      <Icon name="mods" size={20} />
    </span>
  );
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
  const [statusOpen, setStatusOpen] = useState(true);

  const target = pickActive(list, activeId);
  // The page takes the first modpack when the stored one is gone, and keeps that choice.
  useEffect(() => {
    if (target && target.id !== activeId) {
      writeActiveId(game.slug, target.id);
      setActiveId(target.id);
    }
  }, [target, activeId, game.slug]);

  const load = useCallback(() => {
    setLoading(true);
    setError(null);
    Promise.all([backend.detect(), backend.catalog()])
      .then(([status, catalog]) => {
        setInstallation(status);
        setItems(catalog);
      })
      .catch((e: unknown) => setError(failureText(e)))
      .finally(() => setLoading(false));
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
    <section className="ts-page ts-mods" data-game={game.slug} aria-label={`${game.displayName} Thunderstore mods`}>
      <div className="ts-target panel" data-testid="ts-target">
        {target ? (
          <>
            <span className="ts-kicker">Managing modpack</span>
            <select
              aria-label={`Choose a ${game.displayName} modpack`}
              value={target.id}
              onChange={(e) => {
                writeActiveId(game.slug, e.target.value);
                setActiveId(e.target.value);
              }}
            >
              {list.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name}
                </option>
              ))}
            </select>
            <span>
              {game.displayName} · {target.packageIds.length} mods
            </span>
            <button type="button" onClick={() => openManager(target.id)}>
              Manage
            </button>
          </>
        ) : (
          <>
            <span className="ts-kicker">Add downloads to</span>
            <strong>Create your first {game.displayName} modpack</strong>
            <button type="button" onClick={() => setPage("modpacks")}>
              Create modpack
            </button>
          </>
        )}
      </div>
      <div className="ts-mods-body">
        <div className="ts-catalog">
          <div className="ts-toolbar">
            <input
              type="search"
              aria-label="Search Thunderstore packages"
              placeholder="Search Thunderstore packages..."
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
            <span className="ts-count" data-testid="ts-count">
              {groupedCount(matches.length)} projects
            </span>
            <button type="button" onClick={() => void backend.openCommunity().catch(() => undefined)}>
              Thunderstore
            </button>
          </div>
          {loading ? (
            <div className="ts-state" role="status">
              <strong>Loading Thunderstore catalog</strong>
              <p>Checking approved {game.displayName} packages…</p>
            </div>
          ) : null}
          {error !== null ? (
            <div className="ts-state ts-error" role="alert">
              <strong>Thunderstore unavailable</strong>
              <p>{error}</p>
              <button type="button" onClick={load}>
                Try again
              </button>
            </div>
          ) : null}
          <ul className="ts-package-list" aria-label="Thunderstore packages">
            {matches.slice(0, shown).map((item) => {
              const inPack = target?.packageIds.includes(item.fullName) ?? false;
              const busy = installing === item.fullName;
              return (
                <li key={item.fullName} className="ts-package-row" data-package={item.fullName}>
                  <PackageIcon url={item.iconUrl} />
                  <div className="ts-package-text">
                    <span className="ts-package-by">by {item.namespace}</span>
                    <strong>
                      {item.name} <span className="ts-version">v{item.version}</span>
                    </strong>
                    <p>{item.description}</p>
                    <span className="ts-package-meta">
                      {shortCount(item.downloads)} · {item.dependencies.length} dependencies
                    </span>
                  </div>
                  <div className="ts-package-actions">
                    <button type="button" onClick={() => openPackagePage(game, item.packageUrl)}>
                      SOURCE
                    </button>
                    <button
                      type="button"
                      className="ts-install"
                      disabled={installing !== null || !target}
                      onClick={() => (inPack && target ? openManager(target.id) : install(item))}
                    >
                      {busy ? (
                        <>
                          <Icon name="spinner" size={12} className="ts-spin" /> INSTALLING
                        </>
                      ) : inPack ? (
                        "INSTALLED"
                      ) : (
                        "INSTALL"
                      )}
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
          {matches.length > shown ? (
            <button type="button" className="ts-more" onClick={() => setShown((n) => n + CATALOG_PAGE_SIZE)}>
              Show more ({groupedCount(matches.length - shown)} left)
            </button>
          ) : null}
        </div>
        <aside className="ts-side panel">
          <button type="button" className="ts-side-heading" aria-expanded={statusOpen} onClick={() => setStatusOpen((o) => !o)}>
            {game.statusHeading}
          </button>
          {statusOpen ? (
            <dl className="ts-status">
              <dt>GAME</dt>
              <dd>{installed ? `Build ${installation?.buildId ?? "Steam"}` : "Not detected"}</dd>
              <dt>MOD SOURCE</dt>
              <dd>Thunderstore</dd>
              <dt>ACTIVE MODPACK</dt>
              <dd>{target ? target.name : "Create one first"}</dd>
            </dl>
          ) : null}
          {installed ? (
            <button type="button" onClick={() => setPage("home")}>
              Game home
            </button>
          ) : (
            <button type="button" onClick={() => void backend.openStore().catch(() => undefined)}>
              Open Steam
            </button>
          )}
          <button type="button" onClick={load} disabled={loading}>
            Refresh
          </button>
        </aside>
      </div>
    </section>
  );
}

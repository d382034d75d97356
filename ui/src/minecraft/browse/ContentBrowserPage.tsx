// `ContentBrowserPage`, the Minecraft page "Mods": Modrinth and CurseForge
// searched by type, version, loader, category and sort, 30 results at a
// time as the list scrolls; a row's releases in its expander; the project
// page; installs into the chosen instance or, for modpacks, into the
// library.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { ContentProject, ContentRelease } from "../../foundation/commands/content";
import { errorText, type UiError } from "../../foundation/errors";
import { useAppMembers } from "../../shell/AppStore";
import { listInstanceContent, listMinecraftVersions } from "../commands";
import { modpackLibrary } from "../library/library";
import { mergeVersions } from "../library/versions";
import {
  activationNote,
  activeFilterCount,
  appendReleases,
  BROWSE_LOADERS,
  BROWSE_VERSIONS,
  CATEGORIES,
  compactDownloads,
  type ContentInstallTarget,
  contentTypeOf,
  DEFAULT_BROWSE_VERSION,
  DEFAULT_SORT,
  dependencyWord,
  EXPANDER_PAGE,
  type Filters,
  forgetStoredTarget,
  InstanceQueue,
  isLoaderAware,
  loadStoredTab,
  loadStoredTarget,
  projectKey,
  PROVIDERS,
  type ProviderName,
  releaseLoaders,
  resetFilterLabel,
  SORTS,
  type SortKey,
  storeTab,
  storeTarget,
  type Tab,
  TABS,
  targetFromEntry,
  targetPickerLabel,
  totalText,
} from "./browse";
import {
  downloadContent,
  getReleases,
  installModpack,
  openProjectPage,
  resolveInstall,
} from "./catalogue";
import { ContentProjectPage } from "./ContentProjectPage";
import { ProjectPicture } from "./ProjectPicture";
import { type InstallServices, installProject } from "./install";
import { useInstalledMarks, useLibraryList, useSearch } from "./useBrowse";
import "./browse.css";

// One queue for the window: installs into one instance wait for each other
// even when the page is left and opened again meanwhile.
const installQueue = new InstanceQueue();

type RowMark = "installing" | "installed" | "queued" | "none";

interface ExpanderState {
  key: string;
  releases: ContentRelease[];
  total: number;
  loading: boolean;
  error: string | null;
  loaderFilter: string | null;
}

interface RowProps {
  project: ContentProject;
  mark: RowMark;
  hasTarget: boolean;
  expanded: boolean;
  onInstall: (project: ContentProject) => void;
  onExpand: (project: ContentProject) => void;
  onOpen: (project: ContentProject) => void;
  children?: React.ReactNode;
}

function installLabel(mark: RowMark, hasTarget: boolean): string {
  if (mark === "installing") return "INSTALLING";
  if (mark === "installed") return hasTarget ? "INSTALLED" : "QUEUED";
  return "INSTALL";
}

const ResultRow = memo(function ResultRow({ project, mark, hasTarget, expanded, onInstall, onExpand, onOpen, children }: RowProps) {
  const open = () => onOpen(project);
  return (
    <li className={`cb-row${expanded ? " is-expanded" : ""}`} data-project={projectKey(project)}>
      <div className="cb-row-main" onClick={open}>
        <ProjectPicture url={project.iconUrl} className="cb-row-icon" />
        <div
          className="cb-row-text"
          role="link"
          tabIndex={0}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              open();
            }
          }}
        >
          <strong className="cb-row-name">{project.name}</strong>
          <span className="cb-row-author">by {project.author}</span>
          <p className="cb-row-description">{project.description}</p>
          <span className="cb-row-meta">
            {project.categories.slice(0, 3).map((c) => (
              <span key={c} className="cb-chip">
                {c}
              </span>
            ))}
            <span className="cb-downloads">{compactDownloads(project.downloads)}</span>
          </span>
        </div>
        <div className="cb-row-actions" onClick={(e) => e.stopPropagation()}>
          <button
            type="button"
            className="cb-install"
            disabled={mark !== "none"}
            onClick={() => onInstall(project)}
          >
            {mark === "installing" ? <span className="cb-spinner" aria-hidden="true" /> : null}
            {installLabel(mark, hasTarget)}
          </button>
          <button
            type="button"
            className="cb-expand"
            aria-label={`More options for ${project.name}`}
            title={`More options for ${project.name}`}
            aria-expanded={expanded}
            onClick={() => onExpand(project)}
          >
            {expanded ? "▴" : "▾"}
          </button>
        </div>
      </div>
      {children}
    </li>
  );
});

export function ContentBrowserPage() {
  const { notify, setDownloads, setPage } = useAppMembers("notify", "setDownloads", "setPage");
  const library = useLibraryList();
  const [tab, setTabState] = useState<Tab>(loadStoredTab);
  const [target, setTarget] = useState<ContentInstallTarget | null>(loadStoredTarget);
  const [provider, setProvider] = useState<ProviderName>("Modrinth");
  const [query, setQuery] = useState("");
  const [version, setVersion] = useState(() => target?.gameVersion || DEFAULT_BROWSE_VERSION);
  const [allVersions, setAllVersions] = useState(false);
  const [category, setCategory] = useState<string | null>(null);
  const [loader, setLoader] = useState<string | null>(null);
  const [sort, setSort] = useState<SortKey>(DEFAULT_SORT);
  const [versions, setVersions] = useState<readonly string[]>(BROWSE_VERSIONS);
  const [versionSearch, setVersionSearch] = useState("");
  const [sortOpen, setSortOpen] = useState(false);
  const [sections, setSections] = useState({ versions: true, categories: false, loaders: false });
  const [installing, setInstalling] = useState<ReadonlySet<string>>(new Set());
  const [expander, setExpander] = useState<ExpanderState | null>(null);
  const [chosen, setChosen] = useState<ReadonlyMap<string, ContentRelease>>(new Map());
  const [openProject, setOpenProject] = useState<ContentProject | null>(null);
  const releaseSeq = useRef(0);

  const filters: Filters = useMemo(
    () => ({ tab, provider, query, version, allVersions, category, loader, sort }),
    [tab, provider, query, version, allVersions, category, loader, sort],
  );
  const { state, loadMore, retrySearch, retryMore } = useSearch(filters);
  const { marks, refresh: refreshMarks } = useInstalledMarks(tab, target, library);
  const loaderAware = isLoaderAware(tab);
  const filterCount = activeFilterCount(filters);

  useEffect(() => {
    let live = true;
    listMinecraftVersions().then(
      (answer) => {
        if (live) setVersions(mergeVersions(BROWSE_VERSIONS, answer));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  // Any change of the search closes the open expander.
  useEffect(() => {
    releaseSeq.current++;
    setExpander(null);
  }, [tab, category, loader, version, allVersions, sort, provider]);

  const setTab = (next: Tab) => {
    setTabState(next);
    storeTab(next);
    setCategory(null);
  };

  const chooseProvider = (next: ProviderName) => {
    setProvider(next);
    if (next === "CurseForge") setCategory(null);
  };

  const useTarget = (next: ContentInstallTarget) => {
    storeTarget(next);
    setTarget(next);
    setVersion(next.gameVersion);
    setAllVersions(false);
  };

  const dropTarget = () => {
    forgetStoredTarget();
    setTarget(null);
  };

  // -------------------------------------------------------------- install

  const latest = useRef({ tab, target, allVersions, version, loader, chosen, library });
  latest.current = { tab, target, allVersions, version, loader, chosen, library };

  const services: InstallServices = useMemo(
    () => ({
      notify: (title, message, tone) => void notify(title, message, tone),
      setDownloads,
      listContent: listInstanceContent,
      getReleases,
      resolveInstall,
      downloadContent,
      installModpack,
      addToLibrary: (entry) => modpackLibrary().add(entry),
      showModpacks: () => setPage("modpacks"),
      queue: installQueue,
    }),
    [notify, setDownloads, setPage],
  );

  const install = useCallback(
    (project: ContentProject, release: ContentRelease | null = null) => {
      const now = latest.current;
      const key = projectKey(project);
      setInstalling((s) => new Set(s).add(key));
      void installProject(
        {
          project,
          tab: now.tab,
          target: now.target,
          release: release ?? now.chosen.get(key) ?? null,
          version: now.allVersions ? null : now.version,
          loader: isLoaderAware(now.tab) ? now.loader : null,
        },
        services,
      ).finally(() => {
        setInstalling((s) => {
          const next = new Set(s);
          next.delete(key);
          return next;
        });
        refreshMarks();
      });
    },
    [services, refreshMarks],
  );

  // ------------------------------------------------------------- expander

  const loadReleases = useCallback(
    (project: ContentProject, offset: number, base: ContentRelease[], loaderFilter: string | null) => {
      const now = latest.current;
      const mine = ++releaseSeq.current;
      const key = projectKey(project);
      const releaseLoader = now.target ? now.target.loader : now.loader;
      setExpander({ key, releases: base, total: 0, loading: true, error: null, loaderFilter });
      getReleases({
        provider: project.provider,
        projectId: project.id,
        contentType: contentTypeOf(now.tab),
        gameVersion: now.allVersions ? null : now.version,
        loader: isLoaderAware(now.tab) ? releaseLoader : null,
        offset,
        limit: EXPANDER_PAGE,
      }).then(
        (page) => {
          if (releaseSeq.current !== mine) return;
          const releases = appendReleases(base, page.releases);
          setExpander({ key, releases, total: page.total, loading: false, error: null, loaderFilter });
          const first = releases[0];
          if (first) setChosen((m) => (m.has(key) ? m : new Map(m).set(key, first)));
        },
        (error: UiError) => {
          if (releaseSeq.current !== mine) return;
          setExpander({ key, releases: base, total: 0, loading: false, error: error.message, loaderFilter });
        },
      );
    },
    [],
  );

  const expanderRef = useRef(expander);
  expanderRef.current = expander;
  const expand = useCallback(
    (project: ContentProject) => {
      if (expanderRef.current?.key === projectKey(project)) {
        releaseSeq.current++;
        setExpander(null);
        return;
      }
      loadReleases(project, 0, [], null);
    },
    [loadReleases],
  );

  const openPage = useCallback((project: ContentProject) => setOpenProject(project), []);

  // ---------------------------------------------------------- load more

  const listRef = useRef<HTMLDivElement | null>(null);
  const markerRef = useRef<HTMLDivElement | null>(null);
  // The marker counts as reached within 180 pixels below the list's bottom
  // edge. Its position is read afresh each time: the observer reports only
  // changes, and a list that grew while the marker stayed in reach (or was
  // scrolled back into it before the observer looked again) reports none.
  const checkMarker = useCallback(() => {
    const root = listRef.current;
    const marker = markerRef.current;
    if (!root || !marker) return;
    if (marker.getBoundingClientRect().top <= root.getBoundingClientRect().bottom + 180) loadMore();
  }, [loadMore]);
  useEffect(() => {
    const root = listRef.current;
    const marker = markerRef.current;
    if (!root || !marker) return;
    root.addEventListener("scroll", checkMarker, { passive: true });
    let observer: IntersectionObserver | null = null;
    if (typeof IntersectionObserver !== "undefined") {
      observer = new IntersectionObserver(
        (entries) => {
          if (entries.some((e) => e.isIntersecting)) loadMore();
        },
        { root, rootMargin: "0px 0px 180px 0px", threshold: 0.01 },
      );
      observer.observe(marker);
    }
    return () => {
      root.removeEventListener("scroll", checkMarker);
      observer?.disconnect();
    };
  }, [loadMore, checkMarker, openProject]);
  // A page that left the marker in reach asks for the next one.
  useEffect(() => {
    if (!state.searching && !state.loadingMore) checkMarker();
  }, [state.rows.length, state.searching, state.loadingMore, checkMarker]);

  // ------------------------------------------------------------- render

  if (openProject) {
    const key = projectKey(openProject);
    return (
      <ContentProjectPage
        project={openProject}
        tab={tab}
        version={allVersions ? null : version}
        loader={loaderAware ? (target ? target.loader : loader) : null}
        installing={installing.has(key)}
        onInstall={(release) => install(openProject, release)}
        onBack={() => setOpenProject(null)}
        onOpenExternal={() =>
          openProjectPage(openProject.projectUrl).catch((e: unknown) => notify("Could not open project", errorText(e), "error"))
        }
      />
    );
  }

  const markOf = (p: ContentProject): RowMark => {
    const key = projectKey(p);
    if (installing.has(key)) return "installing";
    return marks.has(key) ? "installed" : "none";
  };
  const shownVersions = versions.filter((v) => v.includes(versionSearch.trim()));
  const note = activationNote(tab);

  return (
    <section className="cb-page" aria-label="Content browser">
      <header className="cb-header">
        <div className="cb-tabs" role="tablist" aria-label="Content type">
          {TABS.map((t) => (
            <button key={t} type="button" role="tab" aria-selected={t === tab} className={t === tab ? "is-active" : ""} onClick={() => setTab(t)}>
              {t}
            </button>
          ))}
        </div>
        <div className="cb-toolbar">
          <input
            type="search"
            aria-label="Search projects"
            placeholder={`Search ${tab.toLowerCase()}...`}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <div className="cb-providers" role="group" aria-label="Provider">
            {PROVIDERS.map((p) => (
              <button key={p} type="button" aria-pressed={p === provider} className={p === provider ? "is-active" : ""} onClick={() => chooseProvider(p)}>
                {p}
              </button>
            ))}
          </div>
          <div className="cb-sort">
            <button type="button" aria-label="Sort and filter" title="Sort and filter" aria-expanded={sortOpen} onClick={() => setSortOpen((o) => !o)}>
              ⇅{filterCount > 0 ? <span className="cb-badge">{filterCount}</span> : null}
            </button>
            {sortOpen ? (
              <div className="cb-sort-menu" role="menu" aria-label="Sort results">
                <div className="cb-menu-heading">
                  SORT RESULTS
                  {filterCount > 0 ? (
                    <button
                      type="button"
                      onClick={() => {
                        setCategory(null);
                        setLoader(null);
                        setSort(DEFAULT_SORT);
                      }}
                    >
                      Reset
                    </button>
                  ) : null}
                </div>
                {SORTS.map((s) => (
                  <button
                    key={s.key}
                    type="button"
                    role="menuitemradio"
                    aria-checked={s.key === sort}
                    onClick={() => {
                      setSort(s.key);
                      setSortOpen(false);
                    }}
                  >
                    {s.label}
                  </button>
                ))}
              </div>
            ) : null}
          </div>
          <span className="cb-total" data-testid="cb-total">
            {state.searching || state.error ? "" : totalText(state.total)}
          </span>
        </div>
        {tab !== "Modpacks" ? (
          <div className="cb-target" data-testid="cb-target">
            {target ? (
              <>
                <span className="cb-kicker">Installing into</span>
                <strong>{target.instanceName}</strong>
                <span>
                  Minecraft {target.gameVersion}
                  {loaderAware ? ` · ${target.loader}` : ""}
                </span>
                <button type="button" onClick={dropTarget}>
                  Browse without target
                </button>
              </>
            ) : library.length > 0 ? (
              <>
                <span className="cb-kicker">Install downloads into</span>
                <select
                  aria-label="Choose a modpack"
                  value=""
                  onChange={(e) => {
                    const entry = library.find((x) => x.id === e.target.value);
                    if (entry) useTarget(targetFromEntry(entry, tab));
                  }}
                >
                  <option value="">Choose My Modpack...</option>
                  {library.map((x) => (
                    <option key={x.id} value={x.id}>
                      {targetPickerLabel(x)}
                    </option>
                  ))}
                </select>
              </>
            ) : null}
            {note ? <span className="cb-note">{note}</span> : null}
          </div>
        ) : null}
      </header>
      <div className="cb-body-grid">
        <div className="cb-results" ref={listRef}>
          {state.searching && state.rows.length === 0 ? (
            <div className="cb-state" role="status">
              <strong>Loading from {provider}</strong>
              <p>Finding compatible {tab.toLowerCase()}…</p>
            </div>
          ) : null}
          {state.error ? (
            <div className="cb-state cb-error" role="alert">
              {state.error.code === "offline" ? <span className="cb-offline" aria-hidden="true">⌁</span> : null}
              <strong>{state.error.code === "curseforge_not_configured" ? "CurseForge needs setup" : "Content unavailable"}</strong>
              <p>{state.error.message}</p>
              {state.error.code !== "curseforge_not_configured" ? (
                <button type="button" onClick={retrySearch}>
                  Try again
                </button>
              ) : null}
            </div>
          ) : null}
          {!state.searching && !state.error && state.rows.length === 0 ? (
            <div className="cb-state" role="status">
              <strong>No compatible projects</strong>
              <p>Try another search, content type, or Minecraft version.</p>
            </div>
          ) : null}
          <ul className="cb-list" aria-label="Projects" aria-busy={state.searching}>
            {state.rows.map((p) => {
              const key = projectKey(p);
              const isOpen = expander?.key === key;
              return (
                <ResultRow
                  key={key}
                  project={p}
                  mark={markOf(p)}
                  hasTarget={target !== null}
                  expanded={isOpen}
                  onInstall={install}
                  onExpand={expand}
                  onOpen={openPage}
                >
                  {isOpen && expander ? (
                    <Expander
                      project={p}
                      tab={tab}
                      state={expander}
                      target={target}
                      allVersions={allVersions}
                      version={version}
                      marked={marks.has(key)}
                      chosen={chosen.get(key) ?? null}
                      onChoose={(r) => setChosen((m) => new Map(m).set(key, r))}
                      onLoaderFilter={(l) => setExpander((s) => (s ? { ...s, loaderFilter: l } : s))}
                      onMore={() => loadReleases(p, expander.releases.length, expander.releases, expander.loaderFilter)}
                      onInstall={() => install(p, chosen.get(key) ?? null)}
                      onOpenExternal={() => openProjectPage(p.projectUrl).catch((e: unknown) => notify("Could not open project", errorText(e), "error"))}
                    />
                  ) : null}
                </ResultRow>
              );
            })}
          </ul>
          <div className="cb-more" ref={markerRef} data-testid="cb-more">
            {state.rows.length > 0 && state.rows.length < state.total ? (
              state.moreError ? (
                <>
                  <span>{state.moreError.message}</span>
                  <button type="button" onClick={retryMore}>
                    Try again
                  </button>
                </>
              ) : state.loadingMore ? (
                `Loading more ${tab}…`
              ) : (
                "Scroll to load more"
              )
            ) : null}
          </div>
        </div>
        <aside className="cb-side" aria-label="Filters">
          <button type="button" className="cb-side-heading" aria-expanded={sections.versions} onClick={() => setSections((s) => ({ ...s, versions: !s.versions }))}>
            GAME VERSIONS
          </button>
          {sections.versions ? (
            <div className="cb-side-section">
              <input type="search" aria-label="Search version" placeholder="Search version..." value={versionSearch} onChange={(e) => setVersionSearch(e.target.value)} />
              <div className="cb-version-list">
                <button type="button" aria-pressed={allVersions} className={allVersions ? "is-active" : ""} onClick={() => setAllVersions(true)}>
                  All versions
                </button>
                {shownVersions.map((v) => (
                  <button
                    key={v}
                    type="button"
                    aria-pressed={!allVersions && v === version}
                    className={!allVersions && v === version ? "is-active" : ""}
                    onClick={() => {
                      setVersion(v);
                      setAllVersions(false);
                    }}
                  >
                    {v}
                  </button>
                ))}
              </div>
              <label className="cb-check">
                <input type="checkbox" checked={allVersions} onChange={(e) => setAllVersions(e.target.checked)} />
                SHOW ALL VERSIONS
              </label>
            </div>
          ) : null}
          <button
            type="button"
            className="cb-side-heading"
            aria-expanded={sections.categories && provider === "Modrinth"}
            disabled={provider === "CurseForge"}
            onClick={() => setSections((s) => ({ ...s, categories: !s.categories }))}
          >
            CATEGORIES{category ? <span className="cb-chosen">{category}</span> : null}
          </button>
          {sections.categories && provider === "Modrinth" ? (
            <div className="cb-side-section cb-choice-list">
              {CATEGORIES[tab].map((c) => (
                <button key={c} type="button" aria-pressed={c === category} className={c === category ? "is-active" : ""} onClick={() => setCategory((x) => (x === c ? null : c))}>
                  {c}
                </button>
              ))}
            </div>
          ) : null}
          {loaderAware ? (
            <>
              <button type="button" className="cb-side-heading" aria-expanded={sections.loaders} onClick={() => setSections((s) => ({ ...s, loaders: !s.loaders }))}>
                MOD LOADERS{loader ? <span className="cb-chosen">{loader}</span> : null}
              </button>
              {sections.loaders ? (
                <div className="cb-side-section cb-choice-list">
                  {BROWSE_LOADERS.map((l) => (
                    <button key={l} type="button" aria-pressed={l === loader} className={l === loader ? "is-active" : ""} onClick={() => setLoader((x) => (x === l ? null : l))}>
                      {l}
                    </button>
                  ))}
                </div>
              ) : null}
            </>
          ) : null}
          {filterCount > 0 ? (
            <button
              type="button"
              className="cb-reset"
              onClick={() => {
                setCategory(null);
                setLoader(null);
                setSort(DEFAULT_SORT);
              }}
            >
              {resetFilterLabel(filterCount)}
            </button>
          ) : null}
          <p className="cb-side-note">
            <span className="cb-kicker">Installing into</span>
            <span>{allVersions ? "Selected instance" : `Minecraft ${version}`}</span>
          </p>
        </aside>
      </div>
    </section>
  );
}

interface ExpanderProps {
  project: ContentProject;
  tab: Tab;
  state: ExpanderState;
  target: ContentInstallTarget | null;
  allVersions: boolean;
  version: string;
  marked: boolean;
  chosen: ContentRelease | null;
  onChoose: (r: ContentRelease) => void;
  onLoaderFilter: (loader: string | null) => void;
  onMore: () => void;
  onInstall: () => void;
  onOpenExternal: () => void;
}

function Expander(p: ExpanderProps) {
  const loaderAware = isLoaderAware(p.tab);
  const loaders = [...new Set(p.state.releases.flatMap((r) => r.loaders))];
  const shown = p.state.releases.filter(
    (r) => !loaderAware || p.state.loaderFilter === null || r.loaders.some((l) => l.toLowerCase() === p.state.loaderFilter?.toLowerCase()),
  );
  let installText: string;
  if (p.tab === "Modpacks") installText = p.marked ? "Install selected build again" : "Install as new modpack";
  else if (p.target) installText = p.marked ? "Install selected build again" : `Install into ${p.target.instanceName}`;
  else installText = "Choose a modpack to install";
  return (
    <div className="cb-expander" onClick={(e) => e.stopPropagation()}>
      <div className="cb-expander-head">
        <strong>Compatible releases</strong>
        <span>{p.allVersions ? "All Minecraft versions" : `Minecraft ${p.version}`}</span>
      </div>
      {loaderAware && loaders.length > 0 ? (
        <div className="cb-loader-choice" role="group" aria-label="Release loader">
          <button type="button" aria-pressed={p.state.loaderFilter === null} onClick={() => p.onLoaderFilter(null)}>
            Any
          </button>
          {loaders.map((l) => (
            <button key={l} type="button" aria-pressed={p.state.loaderFilter === l} onClick={() => p.onLoaderFilter(l)}>
              {l}
            </button>
          ))}
        </div>
      ) : null}
      {p.state.loading && p.state.releases.length === 0 ? <p className="cb-muted">Loading releases…</p> : null}
      {p.state.error ? <p className="cb-error-text">{p.state.error}</p> : null}
      {!p.state.loading && !p.state.error && shown.length === 0 ? (
        <p className="cb-muted">
          No releases match this Minecraft version{loaderAware ? " and mod loader" : ""}.
        </p>
      ) : null}
      <div className="cb-release-list" role="radiogroup" aria-label={`Releases of ${p.project.name}`}>
        {shown.map((r) => (
          <label key={r.id} className={`cb-release${p.chosen?.id === r.id ? " is-chosen" : ""}`}>
            <input type="radio" name={`release-${p.state.key}`} checked={p.chosen?.id === r.id} onChange={() => p.onChoose(r)} />
            <strong>{r.versionNumber}</strong>
            <span>{r.displayName}</span>
            <span className="cb-muted">{releaseLoaders(r, " · ")}</span>
            <span className="cb-muted">{dependencyWord(r.dependencyCount)}</span>
          </label>
        ))}
      </div>
      <div className="cb-expander-foot">
        {p.state.releases.length < p.state.total ? (
          <button type="button" disabled={p.state.loading} onClick={p.onMore}>
            Load more
          </button>
        ) : null}
        <button type="button" onClick={p.onOpenExternal}>
          Open on {p.project.provider}
        </button>
        <button
          type="button"
          className="cb-install"
          disabled={p.state.loading || shown.length === 0}
          onClick={p.onInstall}
        >
          {installText}
        </button>
      </div>
    </div>
  );
}

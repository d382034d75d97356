// `ContentProjectPage`: one project in place of the result list, with its
// releases 20 at a time, its description (rendered by the safe body) and
// its gallery with a full-window viewer.

import { useCallback, useEffect, useRef, useState } from "react";

import type { ContentProject, ContentProjectDetail, ContentRelease } from "../../foundation/commands/content";
import type { UiError } from "../../foundation/errors";
import {
  appendReleases,
  canDownload,
  compactDownloads,
  contentTypeOf,
  PROJECT_RELEASE_PAGE,
  releaseGameVersions,
  releaseLoaders,
  safeImageUrl,
  type Tab,
} from "./browse";
import { getProjectDetail, getReleases } from "./catalogue";
import { Picture } from "../../kit/Picture";
import { ProjectPicture } from "./ProjectPicture";
import { SafeBody } from "./SafeBody";

type PageTab = "Versions" | "Info" | "Media";

interface Props {
  project: ContentProject;
  tab: Tab;
  version: string | null;
  loader: string | null;
  installing: boolean;
  onInstall: (release: ContentRelease) => void;
  onBack: () => void;
  onOpenExternal: () => void;
}

interface Releases {
  list: ContentRelease[];
  total: number;
  loading: boolean;
  error: string | null;
}

export function ContentProjectPage({ project, tab, version, loader, installing, onInstall, onBack, onOpenExternal }: Props) {
  const [pageTab, setPageTab] = useState<PageTab>("Versions");
  const [detail, setDetail] = useState<ContentProjectDetail | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const [releases, setReleases] = useState<Releases>({ list: [], total: 0, loading: true, error: null });
  const [viewer, setViewer] = useState<number | null>(null);
  const backRef = useRef<HTMLButtonElement | null>(null);
  const seq = useRef(0);
  const viewerRef = useRef(viewer);
  viewerRef.current = viewer;

  useEffect(() => backRef.current?.focus(), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (viewerRef.current !== null) setViewer(null);
      else onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onBack]);

  useEffect(() => {
    let live = true;
    getProjectDetail(project.provider, project.id).then(
      (d) => {
        if (live) setDetail(d);
      },
      (e: UiError) => {
        if (live) setDetailError(e.message);
      },
    );
    return () => {
      live = false;
    };
  }, [project.provider, project.id]);

  const load = useCallback(
    (offset: number, base: ContentRelease[]) => {
      const mine = ++seq.current;
      setReleases((r) => ({ ...r, list: base, loading: true, error: null }));
      getReleases({
        provider: project.provider,
        projectId: project.id,
        contentType: contentTypeOf(tab),
        gameVersion: showAll ? null : version,
        loader: showAll ? null : loader,
        offset,
        limit: PROJECT_RELEASE_PAGE,
      }).then(
        (page) => {
          if (seq.current === mine) setReleases({ list: appendReleases(base, page.releases), total: page.total, loading: false, error: null });
        },
        (e: UiError) => {
          if (seq.current === mine) setReleases({ list: base, total: 0, loading: false, error: e.message });
        },
      );
    },
    [project.provider, project.id, tab, version, loader, showAll],
  );
  useEffect(() => load(0, []), [load]);

  const media = (detail?.media ?? [])
    .map((m, i) => ({ ...m, safe: safeImageUrl(m.url), label: m.title || `Image ${i + 1}` }))
    .filter((m) => m.safe !== null);
  const shown = viewer === null ? null : (media[viewer] ?? null);

  return (
    <section className="cb-project" aria-label={`${project.name} project page`}>
      <button type="button" ref={backRef} className="cb-back" onClick={onBack}>
        BACK TO RESULTS
      </button>
      <header className="cb-project-head">
        <ProjectPicture url={project.iconUrl} className="cb-project-icon" />
        <div>
          <span className="cb-kicker">
            {project.provider.toUpperCase()} / {project.name.toUpperCase()}
          </span>
          <h1>{project.name}</h1>
          <span className="cb-muted">by {project.author}</span>
          <p>{project.description}</p>
          <span className="cb-muted">{compactDownloads(project.downloads)} downloads</span>
        </div>
      </header>
      <div className="cb-tabs" role="tablist" aria-label="Project sections">
        {(["Versions", "Info", "Media"] as const).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === pageTab} className={t === pageTab ? "is-active" : ""} onClick={() => setPageTab(t)}>
            {t}
          </button>
        ))}
      </div>
      {pageTab === "Versions" ? (
        <div className="cb-project-panel" role="tabpanel" aria-label="Versions">
          <div className="cb-expander-head">
            <strong>
              {showAll || version === null ? "All available releases" : `Minecraft ${version}${loader ? ` · ${loader}` : ""}`}
            </strong>
            <button type="button" onClick={() => setShowAll((s) => !s)}>
              {showAll ? "Show compatible" : "Show all versions"}
            </button>
          </div>
          {releases.loading && releases.list.length === 0 ? <p className="cb-muted">Loading versions…</p> : null}
          {releases.error ? <p className="cb-error-text">{releases.error}</p> : null}
          {!releases.loading && !releases.error && releases.list.length === 0 ? (
            <p className="cb-muted">No releases match these filters. Try all versions.</p>
          ) : null}
          <ul className="cb-version-rows" aria-label="Releases">
            {releases.list.map((r) => {
              const downloadable = canDownload(r, project.provider, tab);
              return (
                <li key={r.id} className="cb-version-row" data-release={r.id}>
                  <strong>{r.versionNumber}</strong>
                  <span>{r.displayName}</span>
                  <span className="cb-muted">{releaseGameVersions(r)}</span>
                  <span className="cb-muted">{releaseLoaders(r, " / ")}</span>
                  <button
                    type="button"
                    className="cb-install"
                    disabled={!downloadable || installing}
                    title={r.downloadUrl == null ? "Kelvo will check the provider for this file" : undefined}
                    onClick={() => onInstall(r)}
                  >
                    {installing ? "Installing" : "Install"}
                  </button>
                </li>
              );
            })}
          </ul>
          {releases.list.length < releases.total ? (
            <button type="button" disabled={releases.loading} onClick={() => load(releases.list.length, releases.list)}>
              Load more versions
            </button>
          ) : null}
        </div>
      ) : null}
      {pageTab === "Info" ? (
        <div className="cb-project-panel" role="tabpanel" aria-label="Info">
          <h2>About this project</h2>
          <span className="cb-muted">Information supplied by {project.provider}</span>
          {detail === null && detailError === null ? <p className="cb-muted">Loading project info…</p> : null}
          {detailError ? <p className="cb-error-text">{detailError}</p> : null}
          {detail ? (
            <>
              <dl className="cb-facts">
                <dt>License</dt>
                <dd>{detail.license ?? "—"}</dd>
                <dt>Updated</dt>
                <dd>{detail.updated ? localDate(detail.updated) : "—"}</dd>
              </dl>
              {project.categories.length ? (
                <div className="cb-row-meta">
                  {project.categories.map((c) => (
                    <span key={c} className="cb-chip">
                      {c}
                    </span>
                  ))}
                </div>
              ) : null}
              <SafeBody body={detail.body} format={detail.bodyFormat} fallback={project.description} />
            </>
          ) : null}
        </div>
      ) : null}
      {pageTab === "Media" ? (
        <div className="cb-project-panel" role="tabpanel" aria-label="Media">
          <span className="cb-muted">Gallery images supplied by {project.provider}</span>
          {detail === null && detailError === null ? <p className="cb-muted">Loading media…</p> : null}
          {detail && media.length === 0 ? <p className="cb-muted">No gallery images published for this project.</p> : null}
          <ul className="cb-gallery">
            {media.map((m, i) => (
              <li key={m.safe}>
                <button type="button" aria-label={m.label} onClick={() => setViewer(i)}>
                  <Picture url={m.safe} className="cb-gallery-picture" glyph="store" glyphSize={24} />
                  <span>{m.label}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      <footer className="cb-project-foot">
        <span className="cb-muted">Source: {project.provider}</span>
        <button type="button" onClick={onOpenExternal}>
          Open on {project.provider}
        </button>
      </footer>
      {shown ? (
        <div className="cb-viewer" role="dialog" aria-modal="true" aria-label={shown.label} onClick={() => setViewer(null)}>
          <img src={shown.safe ?? ""} alt={shown.label} referrerPolicy="no-referrer" />
          <button type="button" onClick={() => setViewer(null)}>
            Close image
          </button>
        </div>
      ) : null}
    </section>
  );
}

function localDate(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleDateString();
}

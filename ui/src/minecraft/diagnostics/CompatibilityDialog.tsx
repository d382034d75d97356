// `CompatibilityDialog`: one mod's compatibility warnings from the instance
// manager, each with its repairs: disable the mod, or find a compatible
// project in the catalogue and install a verified release. The back end
// applies a repair with a backup, and "Undo repair" puts it back.

import { useEffect, useRef, useState } from "react";

import { invokeCommand } from "../../foundation/desktop";
import type { ContentInstallPlan, ContentProject, ContentRelease } from "../../foundation/commands";
import { normalizeCatalogError } from "../../foundation/errors";
import { useAppMembers } from "../../shell/AppStore";
import { startDownloadEntry } from "../../shell/feedback";
import type { CompatibilityIssue, InstanceContentItem } from "../backend";
import { repairMod, undoModRepair } from "../commands";
import type { LibraryInstance } from "../library/library";
import { DiagnosticDialogFrame } from "./DiagnosticDialogFrame";
import {
  appliedHeadline,
  finishRepairEntry,
  FOOT_NOTE,
  installLabel,
  issueBadge,
  keepReleases,
  LOCK_NOTE,
  NO_PROJECTS,
  noReleaseText,
  pickerHeading,
  PLAN_NOTE,
  prefillQuery,
  readRepairResult,
  releaseLabel,
  repairDownloadEntry,
  repairDownloadId,
  repairErrorText,
  type RepairOutcome,
  requiredLine,
  Sequence,
} from "./diagnostics";

type Provider = "modrinth" | "curseforge";

interface Picker {
  index: number;
  issue: CompatibilityIssue;
  provider: Provider;
  query: string;
  prefilled: string;
  searching: boolean;
  message: string | null;
  results: ContentProject[] | null;
  project: ContentProject | null;
  releases: ContentRelease[] | null;
  release: ContentRelease | null;
  plan: ContentInstallPlan | null;
}

const INSTALLED_PROJECT_AUTHOR = "Installed project";

export function CompatibilityDialog({
  instance,
  item,
  modIds,
  issues,
  locked,
  onClose,
  onChanged,
}: {
  instance: Pick<LibraryInstance, "id" | "version" | "loader">;
  item: InstanceContentItem;
  modIds: readonly string[];
  issues: readonly CompatibilityIssue[];
  /** The game runs, is being prepared, or hosts a world: no change may start. */
  locked: boolean;
  onClose: () => void;
  /** Reloads the instance's list (which checks compatibility again). */
  onChanged: () => void;
}) {
  const { setDownloads } = useAppMembers("setDownloads");
  const [busy, setBusy] = useState<"apply" | "undo" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<RepairOutcome | null>(null);
  const [undone, setUndone] = useState(false);
  const [picker, setPicker] = useState<Picker | null>(null);
  const requests = useRef(new Sequence());
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    const seq = requests.current;
    return () => {
      alive.current = false;
      seq.void();
    };
  }, []);

  const close = () => {
    if (busy !== null) return;
    requests.current.void();
    onClose();
  };
  const loader = instance.loader.toLowerCase();
  const name = item.name || item.fileName;

  const runRepair = async (index: number, issue: CompatibilityIssue, install: { provider: Provider; projectId: string; releaseId: string } | null) => {
    if (locked || busy !== null) return;
    const downloadId = repairDownloadId();
    setBusy("apply");
    setError(null);
    setDownloads((list) => startDownloadEntry(list, repairDownloadEntry(downloadId, name, install ? "install" : "disable")));
    try {
      const answer = await repairMod({
        instanceId: instance.id,
        gameVersion: instance.version,
        loader: instance.loader,
        fileName: item.fileName,
        issueIndex: index,
        issueSummary: issue.summary,
        action: install ? "install" : "disable",
        ...(install ?? {}),
        downloadId,
      });
      const outcome = readRepairResult(answer);
      if (!outcome) throw new Error("");
      setDownloads((list) => finishRepairEntry(list, downloadId, null));
      if (!alive.current) return;
      setResult(outcome);
      setPicker(null);
      onChanged();
    } catch (e: unknown) {
      const text = repairErrorText(e);
      setDownloads((list) => finishRepairEntry(list, downloadId, text));
      if (alive.current) setError(text);
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const undo = async () => {
    if (!result || undone || busy !== null || locked) return;
    setBusy("undo");
    setError(null);
    try {
      await undoModRepair(instance.id, result.backupId, instance.version, instance.loader);
      if (!alive.current) return;
      setUndone(true);
      onChanged();
    } catch (e: unknown) {
      if (alive.current) setError(repairErrorText(e));
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const openPicker = (index: number, issue: CompatibilityIssue) => {
    requests.current.void();
    const query = prefillQuery(issue, modIds, item.name, item.fileName);
    setPicker({
      index,
      issue,
      provider: "modrinth",
      query,
      prefilled: query,
      searching: false,
      message: null,
      results: null,
      project: null,
      releases: null,
      release: null,
      plan: null,
    });
  };

  const patch = (n: number, change: Partial<Picker>) => {
    if (!requests.current.isLatest(n) || !alive.current) return;
    setPicker((p) => (p ? { ...p, ...change } : p));
  };

  const search = async (p: Picker) => {
    const n = requests.current.next();
    setPicker({ ...p, searching: true, message: null, results: null, project: null, releases: null, release: null, plan: null });
    const installed =
      (p.issue.kind === "minecraft" || p.issue.kind === "loader") &&
      item.projectId !== undefined &&
      item.source.toLowerCase() === p.provider &&
      p.query === p.prefilled;
    if (installed) {
      const own: ContentProject = {
        id: item.projectId ?? "",
        name: item.name,
        author: INSTALLED_PROJECT_AUTHOR,
        description: "Find a compatible release of this installed project.",
        categories: [],
        downloads: 0,
        provider: p.provider === "modrinth" ? "Modrinth" : "CurseForge",
        versions: [],
        iconUrl: item.iconUrl ?? null,
        projectUrl: "",
      };
      patch(n, { searching: false, results: [own] });
      return;
    }
    try {
      const page = await invokeCommand("search_content", {
        provider: p.provider,
        contentType: "mods",
        query: p.query,
        gameVersion: instance.version,
        loader,
        sort: "relevance",
        offset: 0,
        limit: 12,
      });
      patch(n, { searching: false, results: page.projects, message: page.projects.length === 0 ? NO_PROJECTS : null });
    } catch (e: unknown) {
      patch(n, { searching: false, message: normalizeCatalogError(e).message });
    }
  };

  const chooseProject = async (p: Picker, project: ContentProject) => {
    const n = requests.current.next();
    setPicker({ ...p, project, releases: null, release: null, plan: null, searching: true, message: null });
    try {
      const page = await invokeCommand("get_content_releases", {
        provider: p.provider,
        projectId: project.id,
        contentType: "mods",
        gameVersion: instance.version,
        loader,
        offset: 0,
        limit: 30,
      });
      const kept = keepReleases(page.releases, instance.version, instance.loader);
      patch(n, { searching: false, releases: kept, message: kept.length === 0 ? noReleaseText(instance.version, instance.loader) : null });
    } catch (e: unknown) {
      patch(n, { searching: false, message: normalizeCatalogError(e).message });
    }
  };

  const chooseRelease = async (p: Picker, release: ContentRelease) => {
    if (!p.project) return;
    const n = requests.current.next();
    setPicker({ ...p, release, plan: null, searching: true, message: null });
    try {
      const plan = await invokeCommand("resolve_content_install", {
        provider: p.provider,
        projectId: p.project.id,
        releaseId: release.id,
        gameVersion: instance.version,
        loader,
      });
      patch(n, { searching: false, plan });
    } catch (e: unknown) {
      patch(n, { searching: false, message: normalizeCatalogError(e).message });
    }
  };

  const changeDisabled = locked || busy !== null;

  return (
    <DiagnosticDialogFrame title="Compatibility warning" subtitle={item.fileName} className="mc-compat-dialog" onClose={close}>
      {locked ? <p className="mc-diagnostic-lock">{LOCK_NOTE}</p> : null}
      {busy ? (
        <p className="mc-diagnostic-busy" role="status">
          {busy === "undo" || result ? "Restoring backup…" : "Verifying and applying solution…"}
        </p>
      ) : null}
      {error ? (
        <p className="mc-diagnostic-error" role="alert">
          {error}
        </p>
      ) : null}

      {result ? (
        <section className="mc-diagnostic-result" aria-label="Repair result">
          {undone ? (
            <>
              <strong>Original files restored</strong>
              <p>Your repair has been undone.</p>
            </>
          ) : (
            <>
              <strong>{appliedHeadline(result.report)}</strong>
              <p>Affected files were backed up before changing them.</p>
            </>
          )}
          <button type="button" className="kelvo-button" disabled={undone || changeDisabled} onClick={() => void undo()}>
            Undo repair
          </button>
        </section>
      ) : (
        <ul className="mc-issue-cards" aria-label="Compatibility warnings">
          {issues.map((issue, index) => {
            const install = installLabel(issue.kind);
            return (
              <li key={`${index}-${issue.summary}`} className="mc-issue-card kelvo-raised">
                <span className="mc-issue-badge">{issueBadge(issue.kind)}</span>
                <strong className="mc-issue-summary">{issue.summary}</strong>
                {issue.suggestion ? <p className="mc-issue-suggestion">{issue.suggestion}</p> : null}
                <div className="mc-dialog-actions">
                  {install ? (
                    <button type="button" className="kelvo-button" disabled={changeDisabled} onClick={() => openPicker(index, issue)}>
                      {install}
                    </button>
                  ) : null}
                  <button
                    type="button"
                    className="kelvo-button"
                    disabled={changeDisabled}
                    onClick={() => void runRepair(index, issue, null)}
                  >
                    Disable this mod
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}

      {picker && !result ? (
        <section className="mc-solution-picker" aria-label="Solution picker">
          <strong>{pickerHeading(instance.version, instance.loader)}</strong>
          <p className="mc-solution-required">{requiredLine(picker.issue, modIds)}</p>
          <div className="mc-solution-providers" role="group" aria-label="Provider">
            {(["modrinth", "curseforge"] as const).map((prov) => (
              <button
                key={prov}
                type="button"
                className={`kelvo-flat-button${picker.provider === prov ? " is-selected" : ""}`}
                aria-pressed={picker.provider === prov}
                disabled={busy !== null}
                onClick={() => {
                  requests.current.void();
                  setPicker({ ...picker, provider: prov, results: null, project: null, releases: null, release: null, plan: null, message: null, searching: false });
                }}
              >
                {prov === "modrinth" ? "Modrinth" : "CurseForge"}
              </button>
            ))}
          </div>
          <form
            className="mc-solution-search"
            onSubmit={(event) => {
              event.preventDefault();
              if (picker.query.trim() !== "") void search(picker);
            }}
          >
            <input
              type="search"
              aria-label="Search solution mod"
              placeholder="Mod or library name"
              maxLength={100}
              value={picker.query}
              onChange={(event) => setPicker({ ...picker, query: event.target.value.slice(0, 100) })}
            />
            <button type="submit" className="kelvo-button" disabled={picker.query.trim() === "" || busy !== null}>
              Search
            </button>
          </form>
          {picker.searching ? <p className="mc-diagnostic-busy">Finding compatible files…</p> : null}
          {picker.message ? <p className="mc-diagnostic-note">{picker.message}</p> : null}

          {picker.plan && picker.project && picker.release ? (
            <div className="mc-solution-plan">
              <strong>
                {picker.project.name} {picker.release.versionNumber}
              </strong>
              <ul aria-label="Planned files">
                {picker.plan.files.map((f) => (
                  <li key={f.fileName}>
                    {f.name} {f.versionNumber}
                    {f.isDependency ? " · required dependency" : ""}
                  </li>
                ))}
              </ul>
              <p className="mc-diagnostic-note">{PLAN_NOTE}</p>
              <div className="mc-dialog-actions">
                <button
                  type="button"
                  className="kelvo-button"
                  disabled={busy !== null}
                  onClick={() => setPicker({ ...picker, project: null, releases: null, release: null, plan: null, message: null })}
                >
                  Choose another project
                </button>
                <button
                  type="button"
                  className="kelvo-button is-confirm"
                  disabled={changeDisabled}
                  onClick={() =>
                    void runRepair(picker.index, picker.issue, {
                      provider: picker.provider,
                      projectId: picker.project?.id ?? "",
                      releaseId: picker.release?.id ?? "",
                    })
                  }
                >
                  Install & solve
                </button>
              </div>
            </div>
          ) : picker.project && picker.releases ? (
            <ul className="mc-solution-list" aria-label="Releases">
              {picker.releases.map((r) => (
                <li key={r.id}>
                  <button type="button" className="kelvo-flat-button" onClick={() => void chooseRelease(picker, r)}>
                    {releaseLabel(r)}
                  </button>
                </li>
              ))}
            </ul>
          ) : picker.results && !picker.project ? (
            <ul className="mc-solution-list" aria-label="Projects">
              {picker.results.map((project) => (
                <li key={project.id}>
                  <button type="button" className="kelvo-flat-button" onClick={() => void chooseProject(picker, project)}>
                    <strong>{project.name}</strong>
                    <span>
                      by {project.author} · {project.provider}
                    </span>
                    {project.author === INSTALLED_PROJECT_AUTHOR ? <span>{project.description}</span> : null}
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
        </section>
      ) : null}

      <footer className="mc-diagnostic-foot">
        <p>{FOOT_NOTE}</p>
        <button type="button" className="kelvo-button" disabled={busy !== null} onClick={close}>
          Done
        </button>
      </footer>
    </DiagnosticDialogFrame>
  );
}

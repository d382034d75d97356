// "My Blueprints": the vehicle files of every Sprocket faction, searched,
// imported, exported and backed up. The files are the back end's; the page
// keeps only the list and the selection.

import { useCallback, useEffect, useMemo, useState } from "react";

import { invokeDesktopOnly, openFileDialog, saveFileDialog, type SprocketBlueprint } from "../../foundation";
import { useAppMembers } from "../../shell/AppStore";
import { failureText, kib, listProfiles, localDateTime, openSprocketFolder } from "./backend";
import { PageHeader, SearchBox } from "../common/ModpackManager";

const BLUEPRINT_FILTER = [{ name: "Sprocket blueprint", extensions: ["blueprint"] }];
const CANCELLED = Symbol("cancelled");

export function filterBlueprints(list: readonly SprocketBlueprint[], query: string): SprocketBlueprint[] {
  const needle = query.toLowerCase();
  return list.filter((b) => `${b.name.toLowerCase()} ${b.faction}`.toLowerCase().includes(needle));
}

export function SprocketBlueprintsPage() {
  const { notify, setPage } = useAppMembers("notify", "setPage");
  const [blueprints, setBlueprints] = useState<SprocketBlueprint[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [query, setQuery] = useState("");

  const load = useCallback(() => {
    setLoading(true);
    return listProfiles()
      .catch(() => [] as SprocketBlueprint[])
      .then((list) => {
        setBlueprints(list);
        setSelectedId((current) => (list.some((b) => b.id === current) ? current : (list[0]?.id ?? null)));
      })
      .finally(() => setLoading(false));
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const act = async (title: string, action: () => Promise<unknown>) => {
    try {
      await action();
      notify(title, "Sprocket files were updated safely.", "success");
      await load();
    } catch (error) {
      if (error === CANCELLED) return;
      notify("Action failed", failureText(error), "error");
    }
  };

  const shown = useMemo(() => filterBlueprints(blueprints, query), [blueprints, query]);
  const selected = blueprints.find((b) => b.id === selectedId) ?? null;

  const importBlueprint = () =>
    act("Blueprint imported", async () => {
      const path = await openFileDialog({ filters: BLUEPRINT_FILTER });
      if (path === null) throw CANCELLED;
      await invokeDesktopOnly("import_sprocket_blueprint", { sourcePath: path });
    });
  const exportBlueprint = (blueprint: SprocketBlueprint) =>
    act("Blueprint exported", async () => {
      const path = await saveFileDialog({ defaultPath: `${blueprint.name}.blueprint`, filters: BLUEPRINT_FILTER });
      if (path === null) throw CANCELLED;
      await invokeDesktopOnly("export_sprocket_blueprint", { profileId: blueprint.id, destinationPath: path });
    });

  return (
    <section className="gp-page sp-blueprints" aria-labelledby="sp-blueprints-title">
      <PageHeader
        kicker="SPROCKET"
        title="My Blueprints"
        titleId="sp-blueprints-title"
        text="Real local vehicle files from your Sprocket factions."
        actions={[
          { label: "Folder", onClick: () => openSprocketFolder("blueprints", (error) => notify("Action failed", failureText(error), "error")) },
          { label: "Backup", onClick: () => void act("Backup created", () => invokeDesktopOnly("create_sprocket_backup")) },
          { label: "Import", onClick: () => void importBlueprint() },
        ]}
      />
      <div className="gp-toolbar">
        <SearchBox label="Search vehicles and factions" value={query} onChange={setQuery} />
      </div>
      <div className="sp-split">
        <div className="sp-list">
          {!loading && shown.length === 0 ? (
            <div className="gp-state">
              <strong>No blueprints found</strong>
              <p>Import a .blueprint or save a vehicle inside Sprocket.</p>
            </div>
          ) : (
            <ul className="sp-card-list">
              {shown.map((b) => (
                <li key={b.id}>
                  <button
                    type="button"
                    className={`sp-blueprint-card panel${b.id === selectedId ? " is-selected" : ""}`}
                    aria-pressed={b.id === selectedId}
                    onClick={() => setSelectedId(b.id)}
                  >
                    <strong>{b.name}</strong>
                    <span className="gp-muted">{b.faction}</span>
                    <span className="gp-count">{kib(b.sizeBytes, 1)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <aside className="sp-detail panel" aria-label="Selected blueprint">
          {selected ? (
            <>
              <span className="gp-kicker">{selected.faction}</span>
              <h2>{selected.name}</h2>
              <p className="sp-path">{selected.path}</p>
              <dl className="gp-status">
                <dt>Modified</dt>
                <dd>{localDateTime(selected.modifiedAt)}</dd>
                <dt>Size</dt>
                <dd>{kib(selected.sizeBytes, 1)}</dd>
              </dl>
              <button className="kelvo-button" type="button" onClick={() => setPage("mods")}>
                Open tuning workbench
              </button>
              <button className="kelvo-button" type="button" onClick={() => void exportBlueprint(selected)}>
                Export blueprint
              </button>
            </>
          ) : (
            <div className="gp-state">
              <strong>Select a blueprint</strong>
            </div>
          )}
        </aside>
      </div>
    </section>
  );
}

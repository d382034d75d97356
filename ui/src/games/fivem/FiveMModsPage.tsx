// The server's resources: import a resource ZIP (scanned by the back end),
// open the folder, switch resources on and off, and move them to the trash.
// Changes wait for the server to stop.

import { useCallback, useEffect, useState } from "react";

import { openFileDialog } from "../../foundation";
import { useAppMembers } from "../../shell/AppStore";
import { errorText, fivem, platformWords, useFiveMStatus, type FiveMResource } from "./backend";
import { PageHeader } from "../common/ModpackManager";

export function FiveMModsPage() {
  const { notify } = useAppMembers("notify");
  const { status, refresh } = useFiveMStatus();
  const [resources, setResources] = useState<FiveMResource[]>([]);
  const [busy, setBusy] = useState(false);
  const words = platformWords(status);
  const running = status?.running === true;

  const reload = useCallback(
    () =>
      fivem("get_fivem_resources").then(
        (list) => setResources(Array.isArray(list) ? list : []),
        () => undefined,
      ),
    [],
  );
  useEffect(() => {
    void reload();
  }, [reload]);

  const act = async (title: string, work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      notify(title, "", "success");
    } catch (error) {
      notify("Resource error", errorText(error), "error");
    } finally {
      await reload();
      void refresh();
      setBusy(false);
    }
  };

  const importZip = async () => {
    const path = await openFileDialog({ filters: [{ name: "FiveM resource ZIP", extensions: ["zip"] }] });
    if (path === null) return;
    await act("Resource installed", () => fivem("import_fivem_resource", { path }));
  };

  return (
    <section className="gp-page fm-mods" aria-labelledby="fm-mods-title">
      <PageHeader kicker="FIVEM" title="Mods" titleId="fm-mods-title" />
      <div className="fm-toolbar panel">
        <strong>Server resources</strong>
        <span className="fm-grow" />
        <button type="button" className="kelvo-button" onClick={() => void act("Folder opened", () => fivem("open_fivem_resource_folder"))}>
          Folder
        </button>
        <button type="button" className="kelvo-button" disabled={busy} onClick={() => void importZip()}>
          Import ZIP
        </button>
      </div>
      {resources.length === 0 ? (
        <p className="fm-empty">No resources installed</p>
      ) : (
        <ul className="fm-list">
          {resources.map((r) => (
            <li key={r.name} className="fm-row panel" data-testid={`fm-resource-${r.name}`}>
              <div className="fm-grow">
                <strong>{r.name}</strong>
                <span className="fm-muted">{r.enabled ? "Enabled" : "Disabled"}</span>
              </div>
              <button
                type="button"
                className="kelvo-button"
                disabled={busy || running}
                onClick={() =>
                  void act(r.enabled ? "Resource disabled" : "Resource enabled", () =>
                    fivem("set_fivem_resource_enabled", { name: r.name, enabled: !r.enabled }),
                  )
                }
              >
                {r.enabled ? "Disable" : "Enable"}
              </button>
              <button
                type="button"
                className="kelvo-button is-danger"
                aria-label={`Remove ${r.name}`}
                title={`Remove ${r.name}`}
                disabled={busy || running}
                onClick={() => void act(words.movedToTrash, () => fivem("remove_fivem_resource", { name: r.name }))}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="fm-note">
        FiveM resource ZIPs only. Add-on vehicles can be spawned by model name in Freeplay. {words.scanRequired}
      </p>
    </section>
  );
}

// The recovery vault: the launcher's backups of the Sprocket data folder,
// made and restored by the back end. A restore first keeps what it replaces
// as a backup of its own.

import { useCallback, useEffect, useState } from "react";

import { invokeDesktopOnly, type SprocketBackup } from "../../foundation";
import { useAppMembers } from "../../shell/AppStore";
import { failureText, listBackups, localDateTime, openSprocketFolder } from "./backend";
import { backupSize } from "./tuning";
import { PageHeader } from "../common/ModpackManager";

export function SprocketRecoveryVaultPage() {
  const { notify } = useAppMembers("notify");
  const [backups, setBackups] = useState<SprocketBackup[]>([]);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    setLoading(true);
    return listBackups()
      .catch(() => [] as SprocketBackup[])
      .then(setBackups)
      .finally(() => setLoading(false));
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const run = async (action: () => Promise<unknown>, done: [string, string], failed: string) => {
    setBusy(true);
    try {
      await action();
      await load();
      notify(done[0], done[1], "success");
    } catch (error) {
      notify(failed, failureText(error), "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="gp-page sp-vault" aria-labelledby="sp-vault-title">
      <PageHeader
        kicker="SPROCKET"
        title="Recovery Vault"
        titleId="sp-vault-title"
        text="Local snapshots stored by Kelvo. Nothing is uploaded."
        actions={[
          { label: "Folder", onClick: () => openSprocketFolder("backups", (error) => notify("Backup failed", failureText(error), "error")) },
          {
            label: "New backup",
            disabled: busy,
            onClick: () =>
              void run(
                () => invokeDesktopOnly("create_sprocket_backup"),
                ["Sprocket backup created", "Blueprints, factions and game data were copied locally."],
                "Backup failed",
              ),
          },
        ]}
      />
      {!loading && backups.length === 0 ? (
        <div className="gp-state">
          <strong>No recovery points yet</strong>
          <p>Create a snapshot before major blueprint or mod changes.</p>
        </div>
      ) : (
        <ul className="sp-card-list">
          {backups.map((b) => (
            <li key={b.id} className="sp-backup-card panel" data-testid="sp-backup">
              <div className="sp-mod-text">
                <strong>{localDateTime(b.createdAt)}</strong>
                <span className="gp-muted">{b.id}</span>
              </div>
              <span className="gp-count">{backupSize(b.sizeBytes)}</span>
              <button className="kelvo-button"
                type="button"
                disabled={busy}
                aria-label={`Restore ${b.id}`}
                onClick={() =>
                  void run(
                    () => invokeDesktopOnly("restore_sprocket_backup", { backupId: b.id }),
                    ["Recovery point restored", "Kelvo preserved the files that existed before the restore."],
                    "Restore failed",
                  )
                }
              >
                Restore
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// The moderators' review of community uploads, the "BTD6 Mods" tab of the
// Bloons TD 6 settings page. The tab is offered, and the section shows, only
// while the backend says the signed-in account may moderate
// (kelvo_is_btd6_moderator); the backend's row rules decide every approval
// and deletion, so hiding it is a courtesy, not the guard.

import { useCallback, useEffect, useRef, useState } from "react";

import { Icon } from "../../kit/icons";
import { getSocialClient, syncSocialProfile, type KelvoAccount } from "../../social/client";
import { useAppMembers, useAppStore } from "../../shell/AppStore";
import { communityErrorText, SUBMISSION_COLUMNS, SUBMISSIONS_BUCKET, toSubmission, type CommunitySubmission } from "./community";

type Check = "checking" | "allowed" | "denied" | "error";

/** True when the backend answers exactly true to "may this account moderate?". */
export async function isBtd6Moderator(account: KelvoAccount): Promise<boolean> {
  await syncSocialProfile(account);
  const client = await getSocialClient();
  const answer = await client.rpc("kelvo_is_btd6_moderator");
  if (answer.error) throw answer.error;
  return answer.data === true;
}

/** Offers the moderation tab while the signed-in account may moderate; asks again when the account changes. */
export function Btd6ModerationGate({ onOffered }: { onOffered: (offered: boolean) => void }) {
  const account = useAppStore((s) => (s as { kelvoAccount?: KelvoAccount | null }).kelvoAccount ?? null);
  const report = useRef(onOffered);
  report.current = onOffered;
  useEffect(() => {
    if (!account) {
      report.current(false);
      return;
    }
    let live = true;
    isBtd6Moderator(account).then(
      (allowed) => live && report.current(allowed),
      () => live && report.current(false),
    );
    return () => {
      live = false;
    };
  }, [account]);
  return null;
}

export function Btd6ModerationSection({ onRefused }: { onRefused?: () => void } = {}) {
  const { notify } = useAppMembers("notify");
  const account = useAppStore((s) => (s as { kelvoAccount?: KelvoAccount | null }).kelvoAccount ?? null);
  const [check, setCheck] = useState<Check>("checking");
  const [error, setError] = useState("");
  const [queue, setQueue] = useState<CommunitySubmission[]>([]);
  const [acting, setActing] = useState<string | null>(null);
  const request = useRef(0);
  const refused = useRef(onRefused);
  refused.current = onRefused;

  const run = useCallback(async () => {
    const mine = ++request.current;
    if (!account) return;
    setCheck("checking");
    try {
      const user = await syncSocialProfile(account);
      const client = await getSocialClient();
      if (!(await isBtd6Moderator(account))) {
        if (mine === request.current) {
          setQueue([]);
          setCheck("denied");
          refused.current?.();
        }
        return;
      }
      const rows = await client.from("btd6_mod_submissions").select(SUBMISSION_COLUMNS).order("created_at", { ascending: false });
      if (rows.error) throw rows.error;
      if (mine !== request.current) return;
      setQueue(((rows.data ?? []) as Record<string, unknown>[]).map((r) => toSubmission(r, user.id)));
      setCheck("allowed");
    } catch (e) {
      if (mine !== request.current) return;
      setError(communityErrorText(e));
      setCheck("error");
    }
  }, [account]);
  useEffect(() => {
    void run();
  }, [run]);

  if (!account || check === "denied") return null;

  const approve = async (row: CommunitySubmission) => {
    const client = await getSocialClient();
    // The backend computes the digest from the stored object; an approval is
    // only of the file whose digest this list showed.
    const checked = await client.functions.invoke("btd6-submissions", {
      body: { action: "check", storagePath: row.storagePath },
    });
    if (checked.error) {
      const context: unknown = (checked.error as { context?: unknown }).context;
      const said: unknown = context instanceof Response ? await context.clone().json().catch(() => null) : null;
      const sentence = (said as { error?: unknown } | null)?.error;
      throw new Error(typeof sentence === "string" && sentence ? sentence : "Kelvo could not check this mod. Try again later.");
    }
    const found = checked.data as { sha256?: unknown; sizeBytes?: unknown } | null;
    if (found?.sha256 !== row.sha256 || found?.sizeBytes !== row.sizeBytes) {
      throw new Error("This mod's file changed since the list was loaded. Refresh and review it again.");
    }
    const answer = await client
      .from("btd6_mod_submissions")
      .update({ status: "approved", reviewed_at: new Date().toISOString() })
      .eq("id", row.id)
      .select("id");
    if (answer.error) throw answer.error;
    // The row rules turn a refused update into no rows rather than an error.
    if (!answer.data || answer.data.length === 0) throw new Error("The backend did not accept this approval.");
  };
  const remove = async (row: CommunitySubmission) => {
    const client = await getSocialClient();
    const paths = [row.storagePath, ...(row.iconStoragePath ? [row.iconStoragePath] : [])];
    const removed = await client.storage.from(SUBMISSIONS_BUCKET).remove(paths);
    if (removed.error) throw removed.error;
    const answer = await client.from("btd6_mod_submissions").delete().eq("id", row.id);
    if (answer.error) throw answer.error;
  };
  const act = (row: CommunitySubmission, kind: "approve" | "delete") => {
    if (check !== "allowed") return;
    setActing(row.id);
    (kind === "approve" ? approve(row) : remove(row))
      .then(
        () => {
          if (kind === "approve") notify("BTD6 mod approved", `${row.displayName} is now available in the public catalog.`, "success");
          else notify("BTD6 mod deleted", `${row.displayName} and its uploaded files were removed.`, "success");
          void run();
        },
        (e: unknown) => notify("Moderation failed", communityErrorText(e), "error"),
      )
      .finally(() => setActing(null));
  };
  const pending = queue.filter((r) => r.status === "pending").length;
  return (
    <section className="settings-group panel btd6-moderation" aria-labelledby="btd6-moderation-title">
      <header className="settings-group-header">
        <span className="settings-kicker">OWNER ONLY</span>
        <h2 id="btd6-moderation-title">BTD6 Mod Moderation</h2>
        <p>Review scanned community uploads before they become downloadable in Kelvo.</p>
      </header>
      <div className="btd6-moderation-status">
        <strong>Community catalog moderation</strong>
        <p>
          {check === "allowed"
            ? `${pending} submission(s) waiting for review.`
            : check === "checking"
              ? "Verifying the moderator account and loading the private queue..."
              : error || "The moderation service is unavailable."}
        </p>
        <button type="button" className="kelvo-button" disabled={check === "checking"} onClick={() => void run()}>
          <Icon name="refresh" size={12} aria-hidden="true" className={check === "checking" ? "gp-spin" : undefined} /> Refresh
        </button>
      </div>
      {check === "allowed" && queue.length === 0 ? (
        <div className="gp-state">
          <strong>Queue is empty</strong>
          <p>New uploads will appear here automatically.</p>
        </div>
      ) : (
        <ul className="gp-list" aria-label="Moderation queue">
          {queue.map((row) => (
            <li key={row.id} className="gp-row btd6-mod-row" data-submission={row.id}>
              <div className="gp-row-text">
                <strong>
                  {row.displayName} <span className="gp-count">{row.status.toUpperCase()}</span>
                </strong>
                <p>{row.description || row.fileName}</p>
                <span className="gp-count">
                  v{row.version} · {(row.sizeBytes / 1048576).toFixed(1)} MB · SHA {row.sha256.slice(0, 10)}… · {row.riskSignals.length}{" "}
                  warning(s)
                </span>
              </div>
              <div className="gp-row-actions">
                {row.status !== "approved" ? (
                  <button type="button" className="kelvo-button is-confirm" disabled={acting === row.id} onClick={() => act(row, "approve")}>
                    Approve
                  </button>
                ) : null}
                <button type="button" className="kelvo-button is-danger" disabled={acting === row.id} onClick={() => act(row, "delete")}>
                  Delete
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div className="btd6-moderation-info">
        <strong>Hidden UI + server authorization</strong>
        <p>Only moderators see this button. Supabase verifies the registered owner before approval or deletion.</p>
      </div>
    </section>
  );
}

// `CrashHelpDialog`: mounted once with the window. It opens on the crash
// report of an abnormal exit (the launch hand-off and the instance
// manager's "Crash Help" both send `kelvo:minecraft-crash-help`) and closes
// when that instance starts again.

import { AnimatePresence } from "motion/react";
import { useEffect, useState } from "react";

import { errorText } from "../../foundation/errors";
import { useBackendEvent } from "../../foundation/events";
import { useAppMembers } from "../../shell/AppStore";
import { readCrashHelp } from "../backend";
import { openContentFolder } from "../commands";
import { CRASH_HELP_EVENT, LAUNCH_STATUS_EVENT, readLaunchStatus } from "../launch/launchFlow";
import { DiagnosticDialogFrame } from "./DiagnosticDialogFrame";
import { CRASH_NOTE, type CrashHelpRequest, confidenceLine, crashTexts, NO_EVIDENCE } from "./diagnostics";

export function CrashHelpDialog() {
  const { setActiveGame, setPage } = useAppMembers("setActiveGame", "setPage");
  const [shown, setShown] = useState<CrashHelpRequest | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const onRequest = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail !== "object" || detail === null) return;
      const { instanceId, report } = detail as { instanceId?: unknown; report?: unknown };
      const read = readCrashHelp(report);
      if (typeof instanceId !== "string" || read === null) return;
      setError(null);
      setShown({ instanceId, report: read });
    };
    window.addEventListener(CRASH_HELP_EVENT, onRequest);
    return () => window.removeEventListener(CRASH_HELP_EVENT, onRequest);
  }, []);

  useBackendEvent<unknown>(LAUNCH_STATUS_EVENT, (envelope) => {
    const event = readLaunchStatus(envelope.payload);
    if (event && event.status === "running") setShown((s) => (s && s.instanceId === event.instanceId ? null : s));
  });

  const close = () => setShown(null);

  return (
    <AnimatePresence>
      {shown ? (
        <DiagnosticDialogFrame key="crash-help" title="Minecraft Crash Help" className="mc-crash-dialog" onClose={close}>
          <CrashHelpBody
            request={shown}
            error={error}
            onFolder={() => {
              openContentFolder(shown.instanceId, "mods").catch((e: unknown) => setError(errorText(e)));
            }}
            onSettings={() => {
              setActiveGame("minecraft");
              setPage("settings");
              close();
            }}
            onDone={close}
          />
        </DiagnosticDialogFrame>
      ) : null}
    </AnimatePresence>
  );
}

function CrashHelpBody({
  request,
  error,
  onFolder,
  onSettings,
  onDone,
}: {
  request: CrashHelpRequest;
  error: string | null;
  onFolder: () => void;
  onSettings: () => void;
  onDone: () => void;
}) {
  const { report } = request;
  const mods = crashTexts(report.mods);
  const evidence = crashTexts(report.evidence);
  const logs = crashTexts(report.logFiles);
  return (
    <>
      <p className="mc-crash-confidence">{confidenceLine(report)}</p>
      <strong className="mc-crash-title">{report.title}</strong>
      <p className="mc-crash-explanation">{report.explanation}</p>
      {mods.length > 0 ? (
        <section className="mc-crash-files" aria-label="Files to review">
          <p className="mc-crash-files-head">FILES TO REVIEW · NOT AUTOMATICALLY CONFIRMED AS THE CAUSE</p>
          <ul>
            {mods.map((m) => (
              <li key={m}>{m}</li>
            ))}
          </ul>
        </section>
      ) : null}
      {report.steps.length > 0 ? (
        <ol className="mc-crash-steps">
          {report.steps.map((s, i) => (
            <li key={`${i}-${s}`}>{s}</li>
          ))}
        </ol>
      ) : null}
      <details className="mc-crash-details">
        <summary>Technical details</summary>
        {evidence.length > 0 ? (
          <ul className="mc-crash-evidence">
            {evidence.map((line, i) => (
              <li key={`${i}-${line}`}>
                <code>{line}</code>
              </li>
            ))}
          </ul>
        ) : (
          <p>{NO_EVIDENCE}</p>
        )}
        {logs.length > 0 ? <p className="mc-crash-logs">{logs.join(" · ")}</p> : null}
      </details>
      <p className="mc-diagnostic-note">{CRASH_NOTE}</p>
      {error ? (
        <p className="mc-diagnostic-error" role="alert">
          {error}
        </p>
      ) : null}
      <footer className="mc-diagnostic-foot">
        <button type="button" className="kelvo-button" onClick={onFolder}>
          Mod folder
        </button>
        <button type="button" className="kelvo-button" onClick={onSettings}>
          Settings
        </button>
        <button type="button" className="kelvo-button" onClick={onDone}>
          Done
        </button>
      </footer>
    </>
  );
}

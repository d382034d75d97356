// A minimal root page that proves the bridge: it calls one command and
// shows its answer or its error. The application frame replaces it.

import { useEffect, useState } from "react";

import { appVersion, errorText, invokeCommand, isDesktopApp, type SystemMemoryInfo } from "./foundation";

type Answer = { state: "pending" } | { state: "ok"; info: SystemMemoryInfo } | { state: "error"; text: string };

export function App() {
  const desktop = isDesktopApp();
  const [version, setVersion] = useState<string | null>(null);
  const [answer, setAnswer] = useState<Answer>(
    desktop ? { state: "pending" } : { state: "error", text: "The launcher back end is available in the native launcher." },
  );

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => live && setVersion(null),
    );
    if (desktop) {
      invokeCommand("get_system_memory_info").then(
        (info) => live && setAnswer({ state: "ok", info }),
        (error: unknown) => live && setAnswer({ state: "error", text: errorText(error) }),
      );
    }
    return () => {
      live = false;
    };
  }, [desktop]);

  return (
    <main style={styles.page}>
      <h1 style={styles.title}>Kelvo Launcher</h1>
      <p data-testid="mode">{desktop ? "Desktop app" : "Browser preview"}</p>
      <p data-testid="version">Version {version ?? "…"}</p>
      <p data-bridge-answer={answer.state} data-testid="bridge-answer">
        {answer.state === "pending" && "Asking the back end…"}
        {answer.state === "ok" && `Installed memory: ${answer.info.totalMemoryGb} GB (${answer.info.totalMemoryBytes} bytes)`}
        {answer.state === "error" && answer.text}
      </p>
    </main>
  );
}

const styles = {
  page: {
    minHeight: "100vh",
    margin: 0,
    display: "grid",
    placeContent: "center",
    gap: "0.5rem",
    background: "#0b0910",
    color: "#f7f7f7",
    fontFamily: "system-ui, sans-serif",
    textAlign: "center",
  },
  title: { margin: 0, fontSize: "2rem" },
} as const;

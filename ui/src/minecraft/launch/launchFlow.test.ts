import { describe, expect, it } from "vitest";

import { type LibraryInstance, normalizeLibrary } from "../library/library";
import {
  checkLaunch,
  crashHandoff,
  failDownload,
  followLaunchStatus,
  isJavaFailure,
  launchDownloadEntry,
  launchFailed,
  launchSucceeded,
  type LaunchStatusEvent,
  readLaunchStatus,
} from "./launchFlow";
import { libraryEntry } from "../testData";

const entry = libraryEntry;

function status(instanceId: string, s: string, patch: Partial<LaunchStatusEvent> = {}): LaunchStatusEvent {
  return { instanceId, status: s, detail: "", exitCode: null, crashHelp: null, ...patch };
}

const CRASH = {
  title: "A mod crashed the game",
  explanation: "Sodium failed to start.",
  confidence: "detected",
  steps: [],
  mods: [],
  evidence: [],
  exitCode: 1,
  logFiles: [],
};

describe("the checks before a launch", () => {
  const ok = { blocked: false, scanning: false, loggedIn: true };

  it("stop in order: scan, block, account, broken or missing loader, already busy", () => {
    const broken = entry("a", { status: "broken" });
    const cases: [LibraryInstance, typeof ok, unknown][] = [
      [broken, { blocked: true, scanning: true, loggedIn: false }, { title: "Security scan still running" }],
      [broken, { ...ok, blocked: true, loggedIn: false }, { title: "Launch blocked for safety" }],
      // The account dialog comes before the instance's own state.
      [broken, { ...ok, loggedIn: false }, { title: "Microsoft account required" }],
      [broken, ok, undefined],
      [entry("a", { status: "missing-loader" }), ok, undefined],
      [entry("a", { status: "running" }), ok, { title: "Already running", message: "Pack a is already open." }],
      [entry("a", { status: "updating" }), ok, { title: "Preparation still running", message: "Pack a will start when its files are ready." }],
    ];
    for (const [e, ctx, toast] of cases) {
      const gate = checkLaunch(e, ctx);
      expect(gate.kind).toBe("stop");
      if (gate.kind !== "stop") continue;
      if (toast === undefined) expect(gate.toast).toBeUndefined();
      else expect(gate.toast).toMatchObject(toast as object);
    }
    expect(checkLaunch(broken, { ...ok, loggedIn: false })).toMatchObject({ modal: "add-account" });
    expect(checkLaunch(broken, ok)).toMatchObject({ modal: "installation-failure" });
    expect(checkLaunch(entry("a", { status: "missing-loader" }), ok)).toMatchObject({ modal: "missing-java" });
    expect(checkLaunch(entry("a"), ok)).toEqual({ kind: "go" });
  });
});

describe("a launch's answer", () => {
  it("recognises Java failures in any case, and nothing else", () => {
    for (const t of ["Minecraft requires Java 21.", "needs JAVA 17 to run", "The Java runtime could not be installed.", "REQUIRES JAVA"]) {
      expect(isJavaFailure(t)).toBe(true);
    }
    for (const t of ["The launcher data folder is unavailable.", "Javascript error", "Java: missing", "java-runtime"]) {
      expect(isJavaFailure(t)).toBe(false);
    }
  });

  it("puts the download entry on top and marks it failed with the sentence unchanged", () => {
    const started = launchDownloadEntry("custom-1", "Sky");
    expect(started).toEqual({
      id: "launch-custom-1",
      title: "Preparing Sky",
      detail: "Checking account session",
      status: "downloading",
      progress: 1,
    });
    const other = { ...launchDownloadEntry("b", "B"), speed: "1 MB/s" };
    const list = failDownload([{ ...started, progress: 40, speed: "2 MB/s" }, other], "launch-custom-1", "Choose a Minecraft version before launching.");
    expect(list[0]).toEqual({ ...started, progress: 40, status: "failed", detail: "Choose a Minecraft version before launching." });
    expect(list[1]).toBe(other);
  });

  it("sets running and Now on success, and ready or missing-loader on failure", () => {
    const list = normalizeLibrary([entry("a", { status: "updating" })]);
    const a = list[1] as LibraryInstance;
    const ok = launchSucceeded(list, a, "fabric-loader-0.16.5-1.21.1");
    expect(ok.list[1]).toMatchObject({ status: "running", lastPlayed: "Now" });
    expect(ok.toast).toEqual({ title: "Pack a started", message: "Minecraft fabric-loader-0.16.5-1.21.1 is running.", tone: "success" });

    const java = launchFailed(list, a, "Minecraft requires Java 21, but none was found.");
    expect(java.list[1]?.status).toBe("missing-loader");
    expect(java.modal).toBe("missing-java");
    expect(java.toast).toEqual({ title: "Pack a could not start", message: "Minecraft requires Java 21, but none was found.", tone: "error" });
    // The next click then opens the dialog without sending anything.
    expect(checkLaunch(java.list[1] as LibraryInstance, { blocked: false, scanning: false, loggedIn: true })).toEqual({
      kind: "stop",
      modal: "missing-java",
    });

    const plain = launchFailed(list, a, "This account does not own Minecraft Java Edition.");
    expect(plain.list[1]?.status).toBe("ready");
    expect(plain.modal).toBeUndefined();
  });
});

describe("following launch-status on My Modpacks", () => {
  const list = normalizeLibrary([entry("a"), entry("b")]);

  it("moves the entry through updating, running and back to ready", () => {
    let l = followLaunchStatus(list, status("a", "preparing")).list;
    expect(l.find((e) => e.id === "a")?.status).toBe("updating");
    l = followLaunchStatus(l, status("a", "running")).list;
    expect(l.find((e) => e.id === "a")).toMatchObject({ status: "running", lastPlayed: "Now" });
    const failed = followLaunchStatus(l, status("a", "failed", { detail: "Boom." }));
    expect(failed.list.find((e) => e.id === "a")?.status).toBe("ready");
    expect(failed.toast).toBeNull();
    expect(l.find((e) => e.id === "b")?.status).toBe("ready");
  });

  it("toasts an exit by its code and crash report", () => {
    const cases: [LaunchStatusEvent, object][] = [
      [status("a", "exited", { exitCode: 0, detail: "Minecraft closed normally." }), { title: "Pack a closed", message: "Minecraft closed normally.", tone: "info" }],
      [status("a", "exited", { exitCode: null, detail: "Gone." }), { title: "Pack a closed", tone: "info" }],
      [status("a", "exited", { exitCode: 1, detail: "Exit 1." }), { title: "Pack a stopped", message: "Exit 1.", tone: "error" }],
      [status("a", "exited", { exitCode: 0, crashHelp: CRASH, detail: "x" }), { title: "Pack a stopped", message: "A mod crashed the game" }],
      [status("gone", "exited", { exitCode: 0 }), { title: "Minecraft closed" }],
      [status("gone", "exited", { exitCode: 137 }), { title: "Minecraft stopped" }],
    ];
    for (const [event, toast] of cases) expect(followLaunchStatus(list, event).toast).toMatchObject(toast);
  });

  it("leaves the other games' events alone", () => {
    const out = followLaunchStatus(list, status("btd6", "exited", { exitCode: 1 }));
    expect(out.toast).toBeNull();
    expect(out.list).toEqual(list);
  });

  it("reads payloads defensively", () => {
    expect(readLaunchStatus({ status: "running" })).toBeNull();
    expect(readLaunchStatus("running")).toBeNull();
    expect(readLaunchStatus({ instanceId: "a", status: "exited", exitCode: "1", crashHelp: { explanation: "no title" } })).toEqual(
      status("a", "exited"),
    );
    expect(readLaunchStatus({ instanceId: "a", status: "exited", detail: "d", exitCode: 2, crashHelp: CRASH })).toEqual(
      status("a", "exited", { detail: "d", exitCode: 2, crashHelp: CRASH }),
    );
  });

  it("hands a crash report over with a lasting notification", () => {
    expect(crashHandoff(status("a", "exited", { exitCode: 1 }))).toBeNull();
    expect(crashHandoff(status("a", "running", { crashHelp: CRASH }))).toBeNull();
    expect(crashHandoff(status("a", "exited", { exitCode: 1, crashHelp: CRASH }), 1234)).toEqual({
      instanceId: "a",
      report: CRASH,
      notification: {
        id: "minecraft-crash-a-1234",
        title: "A mod crashed the game",
        message: "Sodium failed to start.",
        tone: "error",
        source: "system",
      },
    });
  });
});

import { describe, expect, it } from "vitest";

import type { LaunchStatusEvent } from "../launch/launchFlow";
import { HOME_PROFILE, type HomeProfile, homeExitMessages, homeLaunchFailure, homeStatusAfterEvent, NEWS_ITEMS } from "./homeProfile";

function status(instanceId: string, s: string, patch: Partial<LaunchStatusEvent> = {}): LaunchStatusEvent {
  return { instanceId, status: s, detail: "", exitCode: null, crashHelp: null, ...patch };
}

describe("the home profile", () => {
  it("stays disabled from preparing through running and is ready again after the end", () => {
    let p: HomeProfile = { ...HOME_PROFILE, progress: 40 };
    p = homeStatusAfterEvent(p, status("main-pack", "preparing"));
    expect(p).toEqual({ ...HOME_PROFILE, status: "launching" });
    p = homeStatusAfterEvent(p, status("main-pack", "running"));
    expect(p.status).toBe("launching");
    expect(homeStatusAfterEvent(p, status("main-pack", "exited")).status).toBe("ready");
    expect(homeStatusAfterEvent(p, status("main-pack", "failed")).status).toBe("ready");
  });

  it("ignores events of other instances", () => {
    const p = { ...HOME_PROFILE, status: "launching" as const };
    expect(homeStatusAfterEvent(p, status("custom-1", "exited"))).toBe(p);
    expect(homeExitMessages("main-pack", status("custom-1", "exited", { exitCode: 1 }))).toBeNull();
  });

  it("tells a clean exit in an info toast and an abnormal one in an error toast and a notification", () => {
    expect(homeExitMessages("main-pack", status("main-pack", "exited", { exitCode: 0, detail: "Bye." }))).toEqual({
      toast: { title: "Minecraft closed", message: "Bye.", tone: "info" },
      notification: null,
    });
    expect(homeExitMessages("main-pack", status("main-pack", "exited", { exitCode: 1, detail: "Crash." }), 99)).toEqual({
      toast: { title: "Minecraft stopped", message: "Crash.", tone: "error" },
      notification: {
        id: "launch-failed-main-pack-99",
        title: "Minecraft stopped unexpectedly",
        message: "The complete output is saved in the instance launch log.",
        tone: "error",
        source: "system",
      },
    });
    expect(homeExitMessages("main-pack", status("main-pack", "running"))).toBeNull();
  });

  it("opens the Java dialog only for Java failures", () => {
    expect(homeLaunchFailure("Minecraft requires Java 21.")).toEqual({ status: "missing-java", javaDialog: true });
    expect(homeLaunchFailure("No suitable JAVA runtime was found.")).toEqual({ status: "missing-java", javaDialog: true });
    expect(homeLaunchFailure("The launcher data folder is unavailable.")).toEqual({ status: "ready", javaDialog: false });
  });

  it("has the six news items in order", () => {
    expect(NEWS_ITEMS.map((n) => n.title)).toEqual([
      "Kelvo Launcher 0.8.8",
      "Cosmetics Update Soon",
      "Community Playtests Opening",
      "New Worlds Coming Soon",
      "Combat Features Preview",
      "Experimental Content Testing",
    ]);
  });
});

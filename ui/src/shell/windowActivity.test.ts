// @vitest-environment jsdom
// When the window counts as watched: a few seconds after the last input it
// rests, and a text field or a list with the focus is reading, whatever the
// keys typed into it; a button that sits in a list is not.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { REST_AFTER_MS, focusIsReading, trackWindowActivity } from "./windowActivity";

let stop: () => void = () => undefined;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  document.body.innerHTML = `
    <input id="search" type="search">
    <input id="toggle" type="checkbox">
    <textarea id="note"></textarea>
    <ul id="mods" tabindex="0"><li><button id="in-list">Open</button></li></ul>
    <div role="listbox" tabindex="0"><div role="option" id="option" tabindex="0">A</div></div>
    <button id="plain">Play</button>`;
  stop = trackWindowActivity();
});

afterEach(() => {
  stop();
  delete document.documentElement.dataset.kelvoWindow;
  vi.restoreAllMocks();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const state = () => document.documentElement.dataset.kelvoWindow;
const focus = async (id: string) => {
  (document.getElementById(id) as HTMLElement).focus();
  await Promise.resolve();
};

describe("window activity", () => {
  it("rests a few seconds after the last input and wakes at the next", () => {
    expect(state()).toBe("active");
    vi.advanceTimersByTime(REST_AFTER_MS - 100);
    window.dispatchEvent(new Event("pointermove"));
    vi.advanceTimersByTime(REST_AFTER_MS - 100);
    expect(state()).toBe("active");
    vi.advanceTimersByTime(200);
    expect(state()).toBe("resting");
    window.dispatchEvent(new Event("wheel"));
    expect(state()).toBe("active");
  });

  it("rests while a text field or a list has the focus, typing or not", async () => {
    const cases: Array<[string, boolean]> = [
      ["search", true],
      ["note", true],
      ["mods", true],
      ["option", true],
      ["toggle", false],
      ["in-list", false],
      ["plain", false],
    ];
    for (const [id, reading] of cases) {
      await focus(id);
      expect(focusIsReading(), id).toBe(reading);
      expect(state(), id).toBe(reading ? "resting" : "active");
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
      window.dispatchEvent(new Event("pointermove"));
      expect(state(), id).toBe(reading ? "resting" : "active");
    }
    (document.activeElement as HTMLElement).blur();
    await Promise.resolve();
    expect(state()).toBe("active");
  });
});

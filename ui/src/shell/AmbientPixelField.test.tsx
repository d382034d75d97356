// @vitest-environment jsdom
// The ambient field's frame budget: two frames a second while only the
// bands drift, one per 32 ms while the pointer's ripple fades, and none at
// all while the window is hidden, has no focus or rests untouched.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetSettingsStoreForTests } from "../settings/settings";
import { AmbientPixelField } from "./AmbientPixelField";
import { REST_AFTER_MS, trackWindowActivity } from "./windowActivity";

let clears = 0;
let cleared: Array<[number, number, number, number]> = [];
let focused = true;
let visibility: DocumentVisibilityState = "visible";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date"] });
  clears = 0;
  cleared = [];
  focused = true;
  visibility = "visible";
  resetSettingsStoreForTests();
  // One display frame every 16 ms, on the fake clock.
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 16) as unknown as number);
  vi.stubGlobal("cancelAnimationFrame", (id: number) => clearTimeout(id));
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  const context = {
    setTransform: () => undefined,
    clearRect: (x: number, y: number, w: number, h: number) => {
      clears++;
      cleared.push([x, y, w, h]);
    },
    fillRect: () => undefined,
    save: () => undefined,
    restore: () => undefined,
    clip: () => undefined,
    beginPath: () => undefined,
    rect: () => undefined,
    fill: () => undefined,
    fillStyle: "",
    globalAlpha: 1,
  };
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1180);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(720);
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => context as unknown as CanvasRenderingContext2D);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const framesDuring = (ms: number) => {
  const before = clears;
  act(() => {
    vi.advanceTimersByTime(ms);
  });
  return clears - before;
};

describe("AmbientPixelField", () => {
  it("draws a few frames a second while idle, and at the full rate only while a ripple fades", () => {
    render(<AmbientPixelField />);
    framesDuring(1000);
    const idle = framesDuring(2000);
    expect(idle).toBeGreaterThanOrEqual(3);
    expect(idle).toBeLessThanOrEqual(5);

    act(() => {
      window.dispatchEvent(new MouseEvent("mousemove", { clientX: 40, clientY: 40 }));
    });
    const moving = framesDuring(500);
    expect(moving).toBeGreaterThanOrEqual(12);
    expect(moving).toBeLessThanOrEqual(17);

    // The ripple has faded after a few seconds: back to the idle rate.
    framesDuring(10000);
    expect(framesDuring(2000)).toBeLessThanOrEqual(5);
  });

  it("redraws only the ring's box while a ripple fades, and the whole field for a push", () => {
    render(<AmbientPixelField />);
    framesDuring(1000);
    act(() => {
      window.dispatchEvent(new MouseEvent("mousemove", { clientX: 300, clientY: 200 }));
    });
    cleared = [];
    framesDuring(1000);
    expect(cleared.length).toBeGreaterThanOrEqual(25);
    for (const [x, y, w, h] of cleared) {
      expect(w * h).toBeLessThan(0.25 * 1180 * 720);
      // Every box holds the pointer's ring.
      expect(x).toBeLessThanOrEqual(300 - 40);
      expect(y).toBeLessThanOrEqual(200 - 40);
    }
    // Once the ring has faded the field is whole again and rests at the idle rate.
    framesDuring(8000);
    cleared = [];
    framesDuring(2000);
    expect(cleared.length).toBeLessThanOrEqual(5);
    expect(cleared.at(-1)).toEqual([0, 0, 1180, 720]);

    act(() => {
      window.dispatchEvent(new WheelEvent("wheel", { deltaY: 200 }));
    });
    cleared = [];
    framesDuring(200);
    expect(cleared.length).toBeGreaterThanOrEqual(4);
    for (const box of cleared) expect(box).toEqual([0, 0, 1180, 720]);
  });

  it("stops while the window has no focus or is hidden, and goes on when it is back", () => {
    render(<AmbientPixelField />);
    framesDuring(1000);
    focused = false;
    act(() => {
      window.dispatchEvent(new Event("blur"));
    });
    expect(framesDuring(3000)).toBe(0);

    focused = true;
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(framesDuring(2000)).toBeGreaterThanOrEqual(3);

    visibility = "hidden";
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(framesDuring(3000)).toBe(0);
  });

  it("rests with the window after a few seconds without input, and the pointer wakes both", () => {
    const stop = trackWindowActivity();
    try {
      render(<AmbientPixelField />);
      expect(document.documentElement.dataset.kelvoWindow).toBe("active");
      framesDuring(REST_AFTER_MS + 1000);
      expect(document.documentElement.dataset.kelvoWindow).toBe("resting");
      expect(framesDuring(5000)).toBe(0);

      act(() => {
        window.dispatchEvent(new Event("pointermove"));
        window.dispatchEvent(new MouseEvent("mousemove", { clientX: 10, clientY: 10 }));
      });
      expect(document.documentElement.dataset.kelvoWindow).toBe("active");
      expect(framesDuring(500)).toBeGreaterThanOrEqual(12);

      focused = false;
      act(() => {
        window.dispatchEvent(new Event("blur"));
      });
      expect(document.documentElement.dataset.kelvoWindow).toBe("inactive");
    } finally {
      stop();
      delete document.documentElement.dataset.kelvoWindow;
    }
  });
});

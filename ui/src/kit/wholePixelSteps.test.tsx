// @vitest-environment jsdom
// A marquee moves one whole pixel per step of its travel, and a track with
// no width yet keeps its timing until it has one.
import { cleanup, render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { useWholePixelSteps, wholePixelTiming } from "./wholePixelSteps";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Track({ travel }: { travel: (width: number) => number }) {
  const ref = useRef<HTMLDivElement>(null);
  useWholePixelSteps(ref, travel);
  return <div ref={ref} data-testid="track" />;
}

describe("whole-pixel steps", () => {
  it("gives one step per pixel of travel", () => {
    expect(wholePixelTiming(934.4)).toBe("steps(934, end)");
    expect(wholePixelTiming(0.3)).toBeNull();
    expect(wholePixelTiming(0)).toBeNull();
  });

  it("sets the track's timing from its width", () => {
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(1856);
    const { getByTestId } = render(<Track travel={(w) => w / 2 + 6} />);
    expect(getByTestId("track").style.animationTimingFunction).toBe("steps(934, end)");
  });

  it("leaves a track without a width as it is", () => {
    const { getByTestId } = render(<Track travel={(w) => w / 2} />);
    expect(getByTestId("track").style.animationTimingFunction).toBe("");
  });
});

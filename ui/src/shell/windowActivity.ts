// Whether anyone is looking at the window. `data-kelvo-window` on the root
// element is "active" while the window is shown and focused and was used in
// the last 30 s, "resting" while it is focused but untouched for longer, and
// "inactive" while it is hidden or another program has the focus. The style
// sheet holds the purely decorative motion (the news strip, the rail's glow,
// the selected button's sheen) unless the window is active, and the ambient
// field stops drawing: a launcher left open costs next to nothing. Any
// pointer movement, press, wheel step or key brings it all back at once.
// Each change is announced as the window event "kelvo:window-activity".

export type WindowActivity = "active" | "resting" | "inactive";

/** How long the window stays active without input. */
export const REST_AFTER_MS = 30_000;
export const ACTIVITY_EVENT = "kelvo:window-activity";

/** Whether the window is shown and has the focus. */
export function windowIsShown(doc: Document = document): boolean {
  return doc.visibilityState !== "hidden" && (doc.hasFocus?.() ?? true);
}

/** The window's activity as last recorded ("active" before tracking starts). */
export function windowActivity(doc: Document = document): WindowActivity {
  const value = doc.documentElement.dataset.kelvoWindow;
  return value === "resting" || value === "inactive" ? value : "active";
}

/** Keeps `data-kelvo-window` up to date; returns the function that stops it. */
export function trackWindowActivity(win: Window = window): () => void {
  const doc = win.document;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const set = (next: WindowActivity) => {
    if (doc.documentElement.dataset.kelvoWindow === next) return;
    doc.documentElement.dataset.kelvoWindow = next;
    win.dispatchEvent(new Event(ACTIVITY_EVENT));
  };
  const restLater = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      if (windowIsShown(doc)) set("resting");
    }, REST_AFTER_MS);
  };
  const update = () => {
    if (!windowIsShown(doc)) {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      set("inactive");
      return;
    }
    set("active");
    restLater();
  };
  // Input is frequent: only a change of state touches the document.
  const onInput = () => {
    if (doc.documentElement.dataset.kelvoWindow !== "active") update();
    else restLater();
  };
  update();
  const inputs = ["pointermove", "pointerdown", "wheel", "keydown"] as const;
  win.addEventListener("focus", update);
  win.addEventListener("blur", update);
  doc.addEventListener("visibilitychange", update);
  for (const name of inputs) win.addEventListener(name, onInput, { passive: true, capture: true });
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    win.removeEventListener("focus", update);
    win.removeEventListener("blur", update);
    doc.removeEventListener("visibilitychange", update);
    for (const name of inputs) win.removeEventListener(name, onInput, { capture: true });
  };
}

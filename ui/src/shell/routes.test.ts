import { describe, expect, it } from "vitest";

import { registerGame } from "../games/registry";
import { ROUTES, resolveRoute } from "./routes";

describe("routes through the game registry", () => {
  const Home = () => null;
  const Store = () => null;
  registerGame({ game: "peak", pages: { home: Home, store: Store } });

  it("shows a game's own screen for a page it offers and the frame for the others", () => {
    expect(resolveRoute("peak", "home")).toEqual({ page: "home", Component: Home });
    expect(resolveRoute("peak", "mods")).toEqual({ page: "mods", Component: ROUTES.peak.mods });
  });

  it("sends a page the game does not offer to its home page, even when a screen was registered for it", () => {
    expect(resolveRoute("peak", "store")).toEqual({ page: "home", Component: Home });
    expect(resolveRoute("battlefront2", "mods")).toEqual({ page: "home", Component: null });
  });
});

import { describe, expect, it } from "vitest";

import { GAME_LIBRARY, filterGameLibrary, parseStoredActiveGame } from "./games";

describe("stored active game", () => {
  it.each([
    ["btd6", "btd6"],
    ["content-warning", "content-warning"],
    ["sprocket", "minecraft"],
    ["battlefront2", "minecraft"],
    ["fivem", "minecraft"],
    ['"btd6"', "minecraft"],
    ["", "minecraft"],
    [null, "minecraft"],
  ])("%j starts on %s", (stored, expected) => {
    expect(parseStoredActiveGame(stored)).toBe(expected);
  });
});

describe("game library", () => {
  it("holds fifteen entries and only the six ready ones select a game", () => {
    expect(GAME_LIBRARY).toHaveLength(15);
    expect(GAME_LIBRARY.filter((e) => e.gameId).map((e) => e.gameId)).toEqual([
      "minecraft",
      "btd6",
      "lethal-company",
      "repo",
      "peak",
      "content-warning",
    ]);
  });

  it.each([
    ["thunderstore", 8],
    ["  THUNDERSTORE ", 8],
    ["", 15],
    ["subnautica", 3],
    ["steam subnautica", 0],
    ["java edition mods", 1],
    ["zzz", 0],
  ])("a search for %j shows %d", (query, count) => {
    expect(filterGameLibrary(query)).toHaveLength(count);
  });

});

// The UI's layers: the foundation talks to the back end and imports nothing
// above it; the kit is shared controls over the foundation; the shell is the
// frame and finds games only through the game registry; the social pages sit
// below the games and use none of them; a game builds on all of these and on
// the pieces the games share (games/common), never on another game. Only the
// root (and the registration list it imports) knows every game.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const src = __dirname;

type Area = "foundation" | "kit" | "settings" | "shell" | "registry" | "root" | "styles" | "social" | `game:${string}`;

const BELOW_GAMES: readonly Area[] = ["foundation", "kit", "settings", "shell", "registry", "styles"];

/** What each area may import besides itself; the root may import anything. */
function allowed(area: Area): readonly Area[] | "any" {
  if (area === "root") return "any";
  if (area === "foundation" || area === "styles") return [];
  if (area === "kit") return ["foundation", "styles"];
  if (area === "settings") return ["foundation"];
  if (area === "shell") return ["foundation", "kit", "settings", "registry", "styles"];
  // The registry names the shell's types of games, pages and store slices.
  if (area === "registry") return ["shell"];
  // games/common holds the pieces several games' pages share (the feature-card
  // strip, the modpack dialog and its icon encoder); it builds on no game.
  if (area === "game:common") return BELOW_GAMES;
  // Friends, chat and share codes: a game may use them, they use no game.
  if (area === "social") return BELOW_GAMES;
  return [...BELOW_GAMES, "game:common", "social"];
}

function areaOf(file: string): Area {
  const [top, second = "index"] = path.relative(src, file).split(path.sep);
  // App.tsx and main.tsx; a folder imported as a whole is its own area.
  if (top === undefined || !existsSync(path.join(src, top)) || !statSync(path.join(src, top)).isDirectory()) return "root";
  if (top === "foundation" || top === "kit" || top === "settings" || top === "shell" || top === "styles" || top === "social") return top;
  if (top === "games") {
    const name = second.replace(/\.tsx?$/, "");
    if (name === "registry") return "registry";
    if (name === "index") return "root"; // every game's registration
    return `game:${second}`;
  }
  return `game:${top}`;
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    return /\.(ts|tsx)$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [full] : [];
  });
}

function relativeImports(file: string): string[] {
  const text = readFileSync(file, "utf8");
  return [...text.matchAll(/(?:from|import)\s+"(\.{1,2}\/[^"]+)"/g)].map((m) => m[1] as string);
}

describe("UI layers", () => {
  it("no file imports a layer above its own, and no game another game", () => {
    const wrong: string[] = [];
    for (const file of sources(src)) {
      const area = areaOf(file);
      const may = allowed(area);
      if (may === "any") continue;
      for (const spec of relativeImports(file)) {
        const target = areaOf(path.resolve(path.dirname(file), spec));
        if (target !== area && !may.includes(target)) wrong.push(`${path.relative(src, file)} imports ${spec} (${target})`);
      }
    }
    expect(wrong).toEqual([]);
  });
});

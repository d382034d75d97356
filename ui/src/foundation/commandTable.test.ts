// The UI's command map must agree with the program's command table: every
// command the window calls exists, with exactly the arguments its handler
// declares (same keys, kinds and optional flags). A page sending a key the
// handler does not read, or leaving out one it needs, would only fail at run
// time.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

import { COMMAND_ARGUMENTS, COMMAND_NAMES, type ArgumentSpec } from "./commands";

const repo = path.resolve(__dirname, "..", "..", "..");
const launcher =
  process.env.KELVO_LAUNCHER ?? path.join(repo, process.env.KELVO_BUILD_DIR ?? "build", "kelvo-launcher");
// In CI the binary is always built first; locally the check runs when it is.
const required = process.env.CI === "true" || process.env.KELVO_LAUNCHER !== undefined;

interface TableEntry {
  name: string;
  kind: "sync" | "async";
  args: Record<string, ArgumentSpec>;
}

describe.runIf(required || existsSync(launcher))("command map", () => {
  const table = (): Map<string, TableEntry> => {
    const entries = JSON.parse(execFileSync(launcher, ["commands"], { encoding: "utf8" })) as TableEntry[];
    return new Map(entries.map((entry) => [entry.name, entry]));
  };

  it("names only commands the program has", () => {
    const commands = table();
    expect(COMMAND_NAMES.filter((name) => !commands.has(name))).toEqual([]);
  });

  it("gives every command exactly the arguments the program declares", () => {
    const commands = table();
    for (const name of COMMAND_NAMES) {
      const entry = commands.get(name);
      if (entry === undefined) continue; // reported by the test above
      expect({ name, args: COMMAND_ARGUMENTS[name] }).toStrictEqual({ name, args: entry.args });
    }
  });

  it("prints the table sorted by name, each entry sync or async", () => {
    const names = [...table().keys()];
    expect(names).toEqual([...names].sort());
    for (const entry of table().values()) expect(["sync", "async"]).toContain(entry.kind);
  });
});

// Every command the UI's map names must exist in the program's command
// table: a page calling a missing command would only fail at run time.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

import { COMMAND_NAMES } from "./commands";

const repo = path.resolve(__dirname, "..", "..", "..");
const launcher =
  process.env.KELVO_LAUNCHER ?? path.join(repo, process.env.KELVO_BUILD_DIR ?? "build", "kelvo-launcher");
// In CI the binary is always built first; locally the check runs when it is.
const required = process.env.CI === "true" || process.env.KELVO_LAUNCHER !== undefined;

describe.runIf(required || existsSync(launcher))("command map", () => {
  it("names only commands the program has", () => {
    const table = JSON.parse(execFileSync(launcher, ["commands"], { encoding: "utf8" })) as string[];
    const missing = COMMAND_NAMES.filter((name) => !table.includes(name));
    expect(missing).toEqual([]);
  });
});

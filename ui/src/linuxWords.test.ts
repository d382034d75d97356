// The page runs on Linux: every text it can show names what is there (the
// desktop keyring or the key file, "your computer", the installed launcher).
// A text that names Windows is allowed only where it is said of a Windows
// host, behind the back end's host facts; this list is those texts, each
// beside the file that keeps it.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const src = __dirname;

const KEPT_FOR_WINDOWS: readonly string[] = [
  // The host facts' platform name, compared with, and the word for the system there.
  "foundation/host.ts: Windows",
  "foundation/host.ts: Windows",
  "foundation/host.ts: ${opening} Stored game credentials remain protected by Windows secure storage.",
  "foundation/host.ts: Available in the installed Windows launcher.",
  // Said only of Microsoft Defender, the Windows host's scanner.
  "minecraft/manager/manager.ts: Review this instance in Windows Security before launching it.",
];

function sources(folder: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(folder)) {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) out.push(...sources(full));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts") && !/TestKit|mockBridge|testBackend|testData/.test(name))
      out.push(full);
  }
  return out;
}

/** Every text of a source file as the page could show it: string and template parts, and JSX text. */
function textsOf(file: string): string[] {
  const code = readFileSync(file, "utf8");
  const out: string[] = [];
  const unit = ts.createSourceFile(file, code, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const visit = (node: ts.Node): void => {
    if (ts.isStringLiteralLike(node) || ts.isJsxText(node)) out.push(node.text);
    else if (ts.isTemplateExpression(node)) out.push(node.getText(unit).slice(1, -1));
    else ts.forEachChild(node, visit);
  };
  visit(unit);
  return out;
}

describe("the Linux build's texts", () => {
  it("name Windows only where they are kept for a Windows host", () => {
    const found: string[] = [];
    for (const file of sources(src)) {
      const rel = path.relative(src, file).split(path.sep).join("/");
      for (const text of textsOf(file)) if (/Windows/.test(text)) found.push(`${rel}: ${text}`);
    }
    expect(found.sort()).toEqual([...KEPT_FOR_WINDOWS].sort());
  });
});

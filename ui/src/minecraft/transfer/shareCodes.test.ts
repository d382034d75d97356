// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";

import { type MockBridge, removeBridge } from "../../foundation/mockBridge";
import type { TestBackend } from "../../social/client/testBackend";
import { ANA, desktopBridge, endBackend, signedInBackend } from "../../social/socialTestKit";
import type { LibraryInstance } from "../library/library";
import {
  CODES_UNAVAILABLE,
  createModpackCode,
  importModpackCode,
  INVALID_CODE,
  isValidCode,
  SNAPSHOT_TOO_BIG,
  typedCode,
} from "./shareCodes";

const ENTRY: LibraryInstance = {
  id: "custom-1",
  name: "Sky: One",
  version: "1.21.1",
  packVersion: "2.0",
  loader: "Fabric",
  lastPlayed: "Never played",
  status: "ready",
  favorite: false,
  icon: "archive",
  tone: "violet",
};

let backend: TestBackend;
let bridge: MockBridge;

afterEach(() => {
  removeBridge();
  endBackend();
});

/** The code function: answers by action; records the actions asked for. */
function codeFunction(b: TestBackend, answers: Record<string, () => { status?: number; body?: unknown }>): string[] {
  const actions: string[] = [];
  b.on("POST", "/functions/v1/modpack-codes", (req) => {
    const action = String((req.body as { action?: unknown }).action);
    actions.push(action);
    return answers[action]?.() ?? { status: 500, body: { error: "unexpected" } };
  });
  return actions;
}

describe("typed codes", () => {
  it.each([
    ["abcd efg2", "ABCDEFG2"],
    [" k9m2 x7pq zz", "K9M2X7PQ"],
  ])("%j shows as %j", (typed, shown) => {
    expect(typedCode(typed)).toBe(shown);
  });

  it.each(["ABCDEFG2", "abcdefg2", " 23456789 "])("%j is a code", (code) => expect(isValidCode(code)).toBe(true));
  it.each(["ABCDEFGO", "ABCDEFGI", "ABCDEFG0", "ABCDEFG1", "ABCDEFG", "ABCDEFG23"])("%j is not", (code) =>
    expect(isValidCode(code)).toBe(false),
  );
});

describe("sharing by code", () => {
  function setUp(bytes: number): string[] {
    backend = signedInBackend();
    bridge = desktopBridge()
      .answer("export_modpack_code_snapshot", { sourcePath: "/cache/code-1.zip", bytes, referencedFiles: 3 })
      .answer("upload_chat_attachment", { fileName: "code-1.zip", mimeType: "application/zip", size: bytes })
      .answer("remove_cached_chat_attachment", null);
    return codeFunction(backend, {
      create: () => ({ body: { code: "K9M2X7PQ", signedUrl: "https://unit.supabase.co/storage/v1/object/upload/sign/modpack-codes/u/K9M2X7PQ.zip?token=t" } }),
      publish: () => ({ body: { code: "K9M2X7PQ", expiresAt: "2027-01-10T12:00:00Z" } }),
      cancel: () => ({ body: { cancelled: true } }),
    });
  }

  it("accepts a snapshot of exactly 16 MiB: uploads it to the code's address, publishes, and removes the snapshot", async () => {
    const actions = setUp(16 * 1024 * 1024);
    const stages: string[] = [];
    const published = await createModpackCode(ANA, ENTRY, (s) => stages.push(s));
    expect(published).toEqual({ code: "K9M2X7PQ", expiresAt: "2027-01-10T12:00:00Z" });
    expect(actions).toEqual(["create", "publish"]);
    const snapshot = bridge.lastCall("export_modpack_code_snapshot").args;
    expect(snapshot).toMatchObject({ instanceId: "custom-1", name: "Sky: One", version: "2.0", gameVersion: "1.21.1", loader: "Fabric" });
    expect(String(snapshot.jobId)).toMatch(/^code-export-[0-9a-f-]{36}$/);
    expect(bridge.lastCall("upload_chat_attachment").args).toMatchObject({
      sourcePath: "/cache/code-1.zip",
      kind: "modpack-code",
      signedUrl: "https://unit.supabase.co/storage/v1/object/upload/sign/modpack-codes/u/K9M2X7PQ.zip?token=t",
    });
    expect(backend.calls("POST", "/functions/v1/modpack-codes")[0]?.body).toEqual({ action: "create", name: "Sky: One" });
    expect(stages).toEqual(["Checking content sources…", "Uploading manifest & configs · 16.0 MB", "Publishing code…"]);
    expect(bridge.lastCall("remove_cached_chat_attachment").args).toEqual({ sourcePath: "/cache/code-1.zip" });
  });

  it("refuses one byte more before any code is made, and still removes the snapshot", async () => {
    const actions = setUp(16 * 1024 * 1024 + 1);
    await expect(createModpackCode(ANA, ENTRY, () => undefined)).rejects.toThrow(SNAPSHOT_TOO_BIG);
    expect(actions).toEqual([]);
    expect(bridge.lastCall("remove_cached_chat_attachment").args).toEqual({ sourcePath: "/cache/code-1.zip" });
  });

  it("cancels the code when the upload fails and fails with the upload's sentence", async () => {
    const actions = setUp(1000);
    bridge.reject("upload_chat_attachment", "The attachment upload could not reach storage.");
    await expect(createModpackCode(ANA, ENTRY, () => undefined)).rejects.toThrow("The attachment upload could not reach storage.");
    expect(actions).toEqual(["create", "cancel"]);
    expect(backend.calls("POST", "/functions/v1/modpack-codes")[1]?.body).toEqual({ action: "cancel", code: "K9M2X7PQ" });
    expect(bridge.lastCall("remove_cached_chat_attachment").args).toEqual({ sourcePath: "/cache/code-1.zip" });
  });

  it("shows the function's own refusal, and the fixed sentence for an answer that is no JSON", async () => {
    setUp(1000);
    codeFunction(backend, { create: () => ({ status: 429, body: { error: "You shared many modpacks in the last hour. Try again later." } }) });
    await expect(createModpackCode(ANA, ENTRY, () => undefined)).rejects.toThrow("You shared many modpacks in the last hour. Try again later.");
    backend.on("POST", "/functions/v1/modpack-codes", () => new Response("<html>gateway</html>", { status: 502 }));
    await expect(createModpackCode(ANA, ENTRY, () => undefined)).rejects.toThrow(CODES_UNAVAILABLE);
  });
});

describe("importing by code", () => {
  it("refuses a code with O, I, 0 or 1 before any request", async () => {
    backend = signedInBackend();
    bridge = desktopBridge();
    await expect(importModpackCode(ANA, "ABCDEFG0", { instanceId: "code-1", downloadId: "code-import-1" })).rejects.toThrow(INVALID_CODE);
    expect(backend.requests).toEqual([]);
  });

  it("resolves, downloads into the cache, imports, and removes the cached archive after a failed import", async () => {
    backend = signedInBackend();
    const actions = codeFunction(backend, {
      resolve: () => ({ body: { signedUrl: "https://unit.supabase.co/storage/v1/object/sign/modpack-codes/u/K.zip?token=t", fileName: "Sky.zip" } }),
    });
    bridge = desktopBridge()
      .answer("download_chat_modpack_for_import", "/cache/received-1.zip")
      .reject("import_modpack", "A listed file failed its check.")
      .answer("remove_cached_chat_attachment", null);
    await expect(importModpackCode(ANA, "k9m2x7pq", { instanceId: "code-1", downloadId: "code-import-1" })).rejects.toBe(
      "A listed file failed its check.",
    );
    expect(actions).toEqual(["resolve"]);
    expect(backend.calls("POST", "/functions/v1/modpack-codes")[0]?.body).toEqual({ action: "resolve", code: "K9M2X7PQ" });
    expect(bridge.lastCall("download_chat_modpack_for_import").args).toEqual({
      signedUrl: "https://unit.supabase.co/storage/v1/object/sign/modpack-codes/u/K.zip?token=t",
      fileName: "Sky.zip",
    });
    expect(bridge.lastCall("import_modpack").args).toEqual({ instanceId: "code-1", sourcePath: "/cache/received-1.zip", downloadId: "code-import-1" });
    expect(bridge.lastCall("remove_cached_chat_attachment").args).toEqual({ sourcePath: "/cache/received-1.zip" });
  });
});

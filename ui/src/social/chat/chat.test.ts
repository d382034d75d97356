// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { resetSocialCaches } from "../client";
import type { TestBackend } from "../client/testBackend";
import { ANA, ANA_ID, BEN_ID, desktopBridge, endBackend, profileRow, signedInBackend } from "../socialTestKit";
import {
  attachmentSizeText,
  getAttachmentUrl,
  installChatModpack,
  loadConversation,
  loadRecentMessages,
  MESSAGE_COLUMNS,
  messageTime,
  type MessageRow,
  modpackDisplayName,
  sanitizeAttachmentName,
  sendChatAttachment,
  sendChatMessage,
  sendModpackToFriend,
} from "./chat";

let backend: TestBackend;
let bridge: MockBridge | null = null;

beforeEach(() => resetSocialCaches());
afterEach(() => {
  removeBridge();
  bridge = null;
  endBackend();
});

function row(id: string, over: Partial<MessageRow> = {}): MessageRow {
  return {
    id,
    friendship_id: "f1",
    sender_id: BEN_ID,
    body: `text ${id}`,
    attachment_kind: null,
    attachment_path: null,
    attachment_name: null,
    attachment_mime: null,
    attachment_size: null,
    created_at: "2026-01-01T10:05:00Z",
    ...over,
  };
}

/**
 * Answers every signed-upload request of the chat bucket (whatever its
 * random path) like storage does; answers the list of paths asked for.
 */
function answerUploadSigns(b: TestBackend): string[] {
  const paths: string[] = [];
  const routes = b.fetch;
  vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(new Request(input, init).url);
    const prefix = "/storage/v1/object/upload/sign/chat-attachments/";
    if (!url.pathname.startsWith(prefix)) return routes(input, init);
    paths.push(decodeURIComponent(url.pathname.slice(prefix.length)));
    return new Response(JSON.stringify({ url: `${url.pathname.slice("/storage/v1".length)}?token=up1` }), { status: 200 });
  });
  return paths;
}

function signing(b: TestBackend, host = "https://unit.supabase.co"): TestBackend {
  let n = 0;
  return b.on("POST", "/storage/v1/object/sign/chat-attachments/f1/b/chat-v2/u-pack.zip", () => {
    n += 1;
    return { body: { signedURL: `/object/sign/chat-attachments/f1/b/chat-v2/u-pack.zip?token=t${n}`, host } };
  });
}

describe("attachment names and texts", () => {
  it.each([
    ["C:\\Users\\me\\Shots\\Great shot!.png", "Great shot_.png"],
    ["/home/me/a   b.webp", "a b.webp"],
    ["/home/me/ ", "attachment"],
    ["", "attachment"],
    ["pack (1)-v2_final.zip", "pack (1)-v2_final.zip"],
    ["ü.zip", "_.zip"],
    [`${"x".repeat(200)}.zip`, "x".repeat(160)],
  ])("%j travels as %j", (input, name) => {
    expect(sanitizeAttachmentName(input)).toBe(name);
  });

  it.each([
    [1, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [3.45 * 1048576, "3.5 MB"],
  ])("%d bytes read %j", (bytes, text) => {
    expect(attachmentSizeText(bytes)).toBe(text);
  });

  it("shows local hours and minutes, nothing for an unreadable time, and modpack names without their extension", () => {
    const t = new Date(2026, 0, 1, 7, 3);
    expect(messageTime(t.toISOString())).toBe("07:03");
    expect(messageTime("yesterday-ish")).toBe("");
    expect(["Sky.ZIP", "Sky.mrpack", "Sky.zip.txt"].map(modpackDisplayName)).toEqual(["Sky", "Sky", "Sky.zip.txt"]);
  });
});

describe("reading a conversation", () => {
  it("is oldest first, hides old-layout modpacks, keeps a row with an incomplete attachment as a bare message", async () => {
    backend = signing(signedInBackend());
    backend.on("GET", "/rest/v1/social_messages", () => ({
      body: [
        row("m4", { sender_id: ANA_ID }),
        row("m3", {
          body: null,
          attachment_kind: "modpack",
          attachment_path: "f1/b/chat-v2/u-pack.zip",
          attachment_name: "pack.zip",
          attachment_mime: "application/zip",
          attachment_size: "2048",
        }),
        row("m2", { body: null, attachment_kind: "modpack", attachment_path: "f1/b/u-old.zip", attachment_name: "old.zip", attachment_mime: "application/zip", attachment_size: 9 }),
        row("m1", { body: null, attachment_kind: "screenshot", attachment_path: "f1/b/u-a.png", attachment_name: "a.png", attachment_mime: null, attachment_size: 9 }),
      ],
    }));
    const list = await loadConversation(ANA, "f1");
    const read = backend.calls("GET", "/rest/v1/social_messages")[0];
    expect(read?.query.get("select")).toBe(MESSAGE_COLUMNS);
    expect(read?.query.get("friendship_id")).toBe("eq.f1");
    expect(read?.query.get("order")).toBe("created_at.desc");
    expect(read?.query.get("limit")).toBe("100");
    expect(list.map((m) => [m.id, m.mine, m.body, m.attachment?.kind ?? null])).toEqual([
      ["m1", false, "", null],
      ["m3", false, "", "modpack"],
      ["m4", true, "text m4", null],
    ]);
    expect(list[1]?.attachment).toMatchObject({ name: "pack.zip", size: 2048, mime: "application/zip" });
    expect(list[1]?.attachment?.url).toBe("https://unit.supabase.co/storage/v1/object/sign/chat-attachments/f1/b/chat-v2/u-pack.zip?token=t1");
  });

  it("reuses a signed address for 12 minutes and signs again after 13", async () => {
    backend = signing(signedInBackend());
    const start = 1_000_000;
    const first = await getAttachmentUrl("f1/b/chat-v2/u-pack.zip", () => start);
    expect(await getAttachmentUrl("f1/b/chat-v2/u-pack.zip", () => start + 11 * 60_000)).toBe(first);
    const later = await getAttachmentUrl("f1/b/chat-v2/u-pack.zip", () => start + 13 * 60_000);
    expect(later).not.toBe(first);
    expect(backend.calls("POST", "/storage/v1/object/sign/chat-attachments/f1/b/chat-v2/u-pack.zip")).toHaveLength(2);
    expect(backend.calls("POST", "/storage/v1/object/sign/chat-attachments/f1/b/chat-v2/u-pack.zip")[0]?.body).toEqual({ expiresIn: 900 });
  });

  it("leaves an attachment that storage no longer signs without an address instead of failing the conversation", async () => {
    backend = signedInBackend();
    backend.on("POST", "/storage/v1/object/sign/chat-attachments/f1/b/u-gone.png", () => ({ status: 400, body: { message: "Object not found" } }));
    backend.on("GET", "/rest/v1/social_messages", () => ({
      body: [row("m1", { body: null, attachment_kind: "screenshot", attachment_path: "f1/b/u-gone.png", attachment_name: "gone.png", attachment_mime: "image/png", attachment_size: 5 })],
    }));
    const [m] = await loadConversation(ANA, "f1");
    expect(m?.attachment).toMatchObject({ name: "gone.png", url: "" });
  });

  it("names the senders of recent messages, the user by the own name and the unknown as Kelvo player", async () => {
    backend = signedInBackend([profileRow(BEN_ID, "Ben")]);
    backend.on("GET", "/rest/v1/social_messages", () => ({
      body: [row("m3", { sender_id: ANA_ID }), row("m2"), row("m1", { sender_id: "99999999-9999-4999-8999-999999999999" })],
    }));
    const recent = await loadRecentMessages(ANA);
    expect(backend.calls("GET", "/rest/v1/social_messages")[0]?.query.get("limit")).toBe("30");
    expect(recent.map((m) => [m.id, m.senderName])).toEqual([
      ["m3", "Ana"],
      ["m2", "Ben"],
      ["m1", "Kelvo player"],
    ]);
  });
});

describe("sending", () => {
  it("sends a trimmed text as the session's user, nothing for blanks, and refuses 501 characters", async () => {
    backend = signedInBackend();
    backend.on("POST", "/rest/v1/social_messages", () => ({ status: 201, body: null }));
    await sendChatMessage(ANA, "f1", "   ");
    await expect(sendChatMessage(ANA, "f1", "x".repeat(501))).rejects.toThrow("Messages can contain up to 500 characters.");
    expect(backend.calls("POST", "/rest/v1/social_messages")).toHaveLength(0);
    await sendChatMessage(ANA, "f1", `  ${"y".repeat(500)} `);
    expect(backend.calls("POST", "/rest/v1/social_messages")[0]?.body).toEqual({ friendship_id: "f1", sender_id: ANA_ID, body: "y".repeat(500) });
  });

  function uploads(b: TestBackend): TestBackend {
    return b
      .on("POST", "/rest/v1/social_messages", () => ({ status: 201, body: null }))
      .on("DELETE", "/storage/v1/object/chat-attachments", () => ({ body: [] }));
  }

  it("uploads through the native back end under the friendship, sender and a UUID, then writes the attachment message", async () => {
    backend = uploads(signedInBackend());
    const signed = answerUploadSigns(backend);
    bridge = desktopBridge().answer("upload_chat_attachment", { fileName: "shot_.png", mimeType: "image/png", size: 1234 });
    expect(await sendChatAttachment(ANA, "f1", "screenshot", "/home/me/Pictures/shot!.png")).toBe(true);
    const signedPath = signed[0] ?? "";
    expect(signedPath).toMatch(new RegExp(`^f1/${ANA_ID}/[0-9a-f-]{36}-shot_\\.png$`));
    const upload = bridge.lastCall("upload_chat_attachment");
    expect(upload.args).toMatchObject({
      sourcePath: "/home/me/Pictures/shot!.png",
      kind: "screenshot",
      apiKey: "sb_publishable_unittestunittestunittestunittes",
    });
    expect(String(upload.args.signedUrl)).toContain("/storage/v1/object/upload/sign/chat-attachments/");
    expect(String(upload.args.accessToken)).not.toBe("");
    expect(backend.calls("POST", "/rest/v1/social_messages")[0]?.body).toEqual({
      friendship_id: "f1",
      sender_id: ANA_ID,
      body: null,
      attachment_kind: "screenshot",
      attachment_path: signedPath,
      attachment_name: "shot_.png",
      attachment_mime: "image/png",
      attachment_size: 1234,
    });
    expect(backend.calls("DELETE", "/storage/v1/object/chat-attachments")).toHaveLength(0);
  });

  it.each([
    ["the upload", false],
    ["the message insert", true],
  ])("removes the object when %s fails, then fails with the sentence", async (_label, uploadWorks) => {
    backend = uploads(signedInBackend());
    answerUploadSigns(backend);
    if (!uploadWorks) {
      bridge = desktopBridge().reject("upload_chat_attachment", "The attachment upload could not reach storage.");
    } else {
      bridge = desktopBridge().answer("upload_chat_attachment", { fileName: "a.zip", mimeType: "application/zip", size: 5 });
      backend.on("POST", "/rest/v1/social_messages", () => ({ status: 403, body: { code: "42501", message: "new row violates row-level security policy" } }));
    }
    await expect(sendChatAttachment(ANA, "f1", "modpack", "/cache/a.zip", "Sky.zip")).rejects.toThrow(
      uploadWorks ? "new row violates row-level security policy" : "The attachment upload could not reach storage.",
    );
    const removed = backend.calls("DELETE", "/storage/v1/object/chat-attachments");
    expect(removed).toHaveLength(1);
    expect((removed[0]?.body as { prefixes: string[] }).prefixes[0]).toMatch(new RegExp(`^f1/${ANA_ID}/chat-v2/[0-9a-f-]{36}-a\\.zip$`));
  });

  it("stops before any file moves without an access token", async () => {
    backend = uploads(signedInBackend());
    localStorage.clear();
    bridge = desktopBridge();
    await expect(sendChatAttachment(ANA, "f1", "screenshot", "/x.png")).rejects.toThrow();
    expect(bridge.sent.filter((m) => m.cmd === "upload_chat_attachment")).toHaveLength(0);
  });
});

describe("modpacks in chat", () => {
  it("offers a library record as <name>.zip and removes the cached archive even when sending fails", async () => {
    backend = signedInBackend();
    backend.on("POST", "/rest/v1/social_messages", () => ({ status: 201, body: null }));
    backend.on("DELETE", "/storage/v1/object/chat-attachments", () => ({ body: [] }));
    answerUploadSigns(backend);
    bridge = desktopBridge()
      .answer("export_modpack_for_sharing", "/data/chat-modpacks/shared-123.zip")
      .answer("upload_chat_attachment", { fileName: "shared-123.zip", mimeType: "application/zip", size: 99 })
      .answer("remove_cached_chat_attachment", null);
    const record = { id: "custom-1", name: "Skyblock", version: "1.21.1", loader: "Fabric", status: "ready" };
    await sendModpackToFriend(ANA, "f1", record);
    expect(bridge.lastCall("export_modpack_for_sharing").args).toEqual({
      instanceId: "custom-1",
      name: "Skyblock",
      version: "1.21.1",
      gameVersion: "1.21.1",
      loader: "Fabric",
    });
    expect(backend.calls("POST", "/rest/v1/social_messages")[0]?.body).toMatchObject({ attachment_kind: "modpack", attachment_name: "Skyblock.zip" });
    expect(bridge.lastCall("remove_cached_chat_attachment").args).toEqual({ sourcePath: "/data/chat-modpacks/shared-123.zip" });

    bridge.reject("upload_chat_attachment", "Choose a ZIP or MRPACK modpack archive.");
    const removals = () => bridge?.sent.filter((m) => m.cmd === "remove_cached_chat_attachment").length ?? 0;
    const before = removals();
    await expect(sendModpackToFriend(ANA, "f1", record)).rejects.toThrow("Choose a ZIP or MRPACK modpack archive.");
    expect(removals()).toBe(before + 1);
  });

  it("installs a modpack attachment from the chat cache and removes the cached archive after a failed import", async () => {
    backend = signedInBackend();
    bridge = desktopBridge()
      .answer("download_chat_modpack_for_import", "/data/chat-modpacks/received-1.zip")
      .reject("import_modpack", "The archive is not a modpack.")
      .answer("remove_cached_chat_attachment", null);
    const attachment = { kind: "modpack" as const, path: "f1/b/chat-v2/u-Sky.zip", name: "Sky.zip", mime: "application/zip", size: 9, url: "https://unit.supabase.co/storage/v1/object/sign/chat-attachments/f1?token=t" };
    await expect(installChatModpack(attachment, "chat-pack-1", "chat-modpack-1")).rejects.toBe("The archive is not a modpack.");
    expect(bridge.lastCall("download_chat_modpack_for_import").args).toEqual({ signedUrl: attachment.url, fileName: "Sky.zip" });
    expect(bridge.lastCall("import_modpack").args).toEqual({
      instanceId: "chat-pack-1",
      sourcePath: "/data/chat-modpacks/received-1.zip",
      downloadId: "chat-modpack-1",
    });
    expect(bridge.lastCall("remove_cached_chat_attachment").args).toEqual({ sourcePath: "/data/chat-modpacks/received-1.zip" });
    await expect(installChatModpack({ ...attachment, kind: "screenshot" }, "i", "d")).rejects.toThrow("This attachment is not a modpack.");
  });
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { settle } from "../../foundation/pageTestKit";
import { setSocialConfigForTests } from "../client/config";
import type { SocialPlayer } from "../client";
import { backendProfileDetails, normalizeDetails, type ProfileDetails, type ProfileDetailsService, validateDetails } from "./details";
import { checkImageFile } from "./imageCheck";
import { noteKey, readPrivateNote, savePrivateNote } from "./privateNotes";
import { ProfileCard } from "./ProfileCard";

const ME = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const BEN = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const BACKEND = "https://proj.supabase.co";
const ACCOUNT = { id: ME, username: "Ana", email: "ana@example.com" };

const PNG_HEAD = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82];
const file = (bytes: number[] | Uint8Array, type: string, name = "picture") => new File([new Uint8Array(bytes)], name, { type });

beforeEach(() => {
  localStorage.clear();
  setSocialConfigForTests({ supabaseUrl: BACKEND, publishableKey: "k" });
});
afterEach(() => {
  cleanup();
  setSocialConfigForTests(null);
});

describe("checking a picture", () => {
  it.each<[string, File, string | null]>([
    ["a PNG", file(PNG_HEAD, "image/png"), null],
    ["a JPEG", file([255, 216, 255, 224], "image/jpeg"), null],
    ["a WebP", file([...new TextEncoder().encode("RIFF\0\0\0\0WEBPVP8 ")], "image/webp"), null],
    ["a PNG declared as JPEG", file(PNG_HEAD, "image/jpeg"), "This file does not contain the selected image type."],
    ["RIFF without WEBP", file([...new TextEncoder().encode("RIFF\0\0\0\0AVI LIST")], "image/webp"), "This file does not contain the selected image type."],
    ["an empty file", file([], "image/png"), "Banners must be 5 MB or smaller."],
    ["one byte over 5 MB", file(new Uint8Array(5 * 1_048_576 + 1), "image/png"), "Banners must be 5 MB or smaller."],
    ["a GIF", file([71, 73, 70, 56], "image/gif"), "Banners must be PNG, JPEG or WebP images."],
  ])("%s", async (_label, f, refusal) => {
    if (refusal === null) await expect(checkImageFile(f)).resolves.toBeUndefined();
    else await expect(checkImageFile(f)).rejects.toThrow(refusal);
  });

  it("names profile images in their own sentences", async () => {
    await expect(checkImageFile(file([], "image/png"), "Profile images")).rejects.toThrow("Profile images must be 5 MB or smaller.");
  });
});

describe("profile details", () => {
  it("cleans texts: one line of pronouns, no control characters, LF line breaks, default colour and banner", () => {
    expect(normalizeDetails({ bio: "a\r\nb\rc\u0007", pronouns: "she\nher", quote: 5, bannerColor: "#ABCDEF", bannerPath: "../x.png" })).toEqual({
      bio: "a\nb\nc",
      pronouns: "she her",
      quote: "",
      bannerColor: "#ABCDEF",
      bannerPath: null,
    });
  });

  it.each<[string, Parameters<typeof validateDetails>[0], string]>([
    ["a long bio", { bio: "x".repeat(501), pronouns: "", quote: "", bannerColor: "#373747", bannerPath: null }, "bio is too long (maximum 500 characters)."],
    ["long pronouns", { bio: "", pronouns: "x".repeat(61), quote: "", bannerColor: "#373747", bannerPath: null }, "pronouns is too long (maximum 60 characters)."],
    ["a bad colour", { bio: "", pronouns: "", quote: "", bannerColor: "red", bannerPath: null }, "Choose a valid banner color."],
    ["a bad banner path", { bio: "", pronouns: "", quote: "", bannerColor: "#373747", bannerPath: "x/y.png" }, "Invalid banner image."],
  ])("refuses %s", (_label, details, sentence) => {
    expect(() => validateDetails(details)).toThrow(sentence);
  });

  it("refuses another player's banner before contacting the backend", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    await expect(
      backendProfileDetails.save(ACCOUNT, {
        bio: "",
        pronouns: "",
        quote: "",
        bannerColor: "#373747",
        bannerPath: `${BEN}/banner-cccccccc-cccc-4ccc-8ccc-cccccccccccc.png`,
      }),
    ).rejects.toThrow("This banner belongs to a different profile.");
    expect(fetch).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});

describe("private notes", () => {
  it("saves 1,000 characters, refuses more, and deletes the key of an emptied note", () => {
    expect(savePrivateNote(ME, BEN, "x".repeat(1000))).toHaveLength(1000);
    expect(localStorage.getItem(noteKey(ME, BEN))).toHaveLength(1000);
    expect(noteKey(ME, "a b")).toBe(`kelvo-social.private-note.v1:${ME}:a%20b`);
    expect(() => savePrivateNote(ME, BEN, "x".repeat(1001))).toThrow("Private notes must be 1,000 characters or shorter.");
    savePrivateNote(ME, BEN, "");
    expect(localStorage.getItem(noteKey(ME, BEN))).toBeNull();
    expect(readPrivateNote(ME, BEN)).toBe("");
  });
});

function details(extra: Partial<ProfileDetails> = {}): ProfileDetails {
  return {
    bio: "",
    pronouns: "",
    quote: "",
    bannerColor: "#373747",
    bannerPath: null,
    memberSince: "2026-01-02T10:00:00Z",
    customizationAvailable: true,
    bannerUrl: null,
    ...extra,
  };
}

function fakeService(loaded: ProfileDetails, mutual: SocialPlayer[] = []): ProfileDetailsService & { saves: unknown[] } {
  const saves: unknown[] = [];
  return {
    saves,
    load: vi.fn(async () => loaded),
    save: vi.fn(async (_account, edited) => {
      saves.push(edited);
      return { ...loaded, ...edited };
    }),
    mutual: vi.fn(async () => mutual),
  };
}

const ben: SocialPlayer = { userId: BEN, kelvoId: "kelvo:ben", kelvoName: "Ben", lastSeen: "", online: false };

describe("the profile card", () => {
  it("shows another player's texts as text and only the backend's own pictures", async () => {
    const service = fakeService(details({ bio: '<img src=x onerror="window.__hit=1">**bold**', quote: "<script>alert(1)</script>" }));
    render(
      <ProfileCard
        account={ACCOUNT}
        player={{ ...ben, kelvoName: "<b>Ben</b>", avatarUrl: "https://evil.example/storage/v1/object/public/profile-images/b.png" }}
        close={() => undefined}
        service={service}
      />,
    );
    await settle();
    const card = screen.getByRole("dialog");
    expect(card.textContent).toContain('<img src=x onerror="window.__hit=1">**bold**');
    expect(card.textContent).toContain("<script>alert(1)</script>");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("<b>Ben</b>");
    expect(card.querySelectorAll("img, script, b")).toHaveLength(0);
    expect(card.textContent).toContain("Currently offline");
  });

  it("shows a backend picture, and the hint with 100 mutual friends", async () => {
    const friends = Array.from({ length: 100 }, (_, i) => ({ ...ben, userId: `u${i}`, kelvoName: `F${i}` }));
    const service = fakeService(details(), friends);
    const avatar = `${BACKEND}/storage/v1/object/public/profile-images/${BEN}/avatar.png?v=1`;
    render(<ProfileCard account={ACCOUNT} player={{ ...ben, avatarUrl: avatar }} close={() => undefined} service={service} />);
    await settle();
    expect(screen.getByRole("img", { name: "Ben's profile picture" }).getAttribute("src")).toBe(avatar);
    fireEvent.click(screen.getByRole("tab", { name: "Mutual Friends" }));
    await settle();
    expect(screen.getByText("Showing up to 100 shared friends.")).toBeTruthy();
    expect(screen.getByText("People you both know on Kelvo. Other friendships stay private.")).toBeTruthy();
  });

  it("changing only the banner colour uploads nothing, keeps the banner and renames nobody", async () => {
    const path = `${ME}/banner-cccccccc-cccc-4ccc-8ccc-cccccccccccc.png`;
    const service = fakeService(details({ bannerPath: path, bannerUrl: `${BACKEND}/storage/v1/object/public/profile-images/${path}` }));
    const saveIdentity = vi.fn();
    render(
      <ProfileCard account={ACCOUNT} player={{ ...ben, userId: ME, kelvoName: "Ana" }} close={() => undefined} service={service} saveIdentity={saveIdentity} initialEditing />,
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Edit banner" }));
    fireEvent.click(screen.getByRole("button", { name: "Banner color #54405c" }));
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await settle();
    expect(saveIdentity).not.toHaveBeenCalled();
    expect(service.saves).toEqual([{ bio: "", pronouns: "", quote: "", bannerColor: "#54405c", bannerPath: path, bannerFile: null }]);
    expect(screen.getByText("Profile saved")).toBeTruthy();
  });

  it("refuses a chosen picture whose bytes are another type, and says when only the name was saved", async () => {
    const service = fakeService(details());
    service.save = vi.fn(async () => {
      throw new Error("Row rules refused the details.");
    });
    const saveIdentity = vi.fn(async (name: string) => ({ ...ACCOUNT, username: name }));
    render(
      <ProfileCard account={ACCOUNT} player={{ ...ben, userId: ME, kelvoName: "Ana" }} close={() => undefined} service={service} saveIdentity={saveIdentity} initialEditing />,
    );
    await settle();
    const chooser = screen.getByLabelText("Choose profile picture") as HTMLInputElement;
    fireEvent.change(chooser, { target: { files: [file(PNG_HEAD, "image/jpeg")] } });
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe("This file does not contain the selected image type."));

    fireEvent.click(screen.getByRole("button", { name: "Change Kelvo name" }));
    fireEvent.change(screen.getByLabelText("Kelvo name"), { target: { value: "Anna_2" } });
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await vi.waitFor(() => expect(saveIdentity).toHaveBeenCalledWith("Anna_2", null));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Name/profile picture saved. Remaining profile changes could not be confirmed: Row rules refused the details.",
    );
  });

  it("asks before closing with an unsaved note, and closes at once without changes", async () => {
    const close = vi.fn();
    render(<ProfileCard account={ACCOUNT} player={ben} close={close} service={fakeService(details())} />);
    await settle();
    fireEvent.change(screen.getByLabelText("Note"), { target: { value: "Met in spawn." } });
    fireEvent.click(screen.getByRole("button", { name: "Close profile" }));
    expect(close).not.toHaveBeenCalled();
    expect(screen.getByText("Discard unsaved changes?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
    fireEvent.click(screen.getByRole("button", { name: "Save note" }));
    expect(screen.getByText("Saved on this PC. Not shared with anyone.")).toBeTruthy();
    expect(localStorage.getItem(noteKey(ME, BEN))).toBe("Met in spawn.");
    fireEvent.click(screen.getByRole("button", { name: "Close profile" }));
    expect(close).toHaveBeenCalledTimes(1);
  });
});

import { describe, expect, it } from "vitest";

// The invitation texts the chat shows as cards (the rule lives with the FiveM pages).
import { formatFiveMInvite, isFiveMAddress, parseFiveMInvite } from "../../foundation/fivemInvite";

describe("server invitations in chat", () => {
  it.each([
    ["[Kelvo FiveM Invite] Ben's RP | play.example.net:30120", { name: "Ben's RP", address: "play.example.net:30120" }],
    ["[Kelvo FiveM Invite]  A | B | host:1 ", { name: "A | B", address: "host:1" }],
    ["[Kelvo FiveM Invite] City | cfx.re/join/abcd12", { name: "City", address: "cfx.re/join/abcd12" }],
    ["[Kelvo FiveM Invite] Ben's RP | play.example.net:0", null],
    ["[Kelvo FiveM Invite] Ben's RP | play.example.net:65536", null],
    ["[Kelvo FiveM Invite]  | host:30120", null],
    ["[Kelvo FiveM Invite] no separator host:30120", null],
    ["Kelvo FiveM Invite] Ben | host:30120", null],
    ["[Kelvo FiveM Invite] City | cfx.re/join/abc", null],
  ])("%j reads as %j", (text, invite) => {
    expect(parseFiveMInvite(text)).toEqual(invite);
  });

  it("makes the invitation text with the name cut to 64 characters", () => {
    const text = formatFiveMInvite("n".repeat(70), "host:30120");
    expect(text).toBe(`[Kelvo FiveM Invite] ${"n".repeat(64)} | host:30120`);
    expect(parseFiveMInvite(text)?.name).toHaveLength(64);
  });

  it("takes host:port with a host of at most 240 characters, trimmed", () => {
    expect(isFiveMAddress(` ${"h".repeat(240)}:30120 `)).toBe(true);
    expect(isFiveMAddress(`${"h".repeat(241)}:30120`)).toBe(false);
    expect(isFiveMAddress("host")).toBe(false);
  });
});

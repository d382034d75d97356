// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { settle } from "../../foundation/pageTestKit";
import { AppStoreProvider } from "../../shell/AppStore";
import { resetSocialClientForTests } from "../client/client";
import { setSocialConfigForTests } from "../client/config";
import { TEST_BACKEND_URL, TEST_PUBLISHABLE_KEY, TestBackend } from "../client/testBackend";
import { kelvoAccountSlice } from "./accountSlice";
import { KelvoSignInForm } from "./KelvoSignInForm";

let backend: TestBackend;
let retryAt = 0;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  localStorage.clear();
  resetSocialClientForTests();
  setSocialConfigForTests({ supabaseUrl: TEST_BACKEND_URL, publishableKey: TEST_PUBLISHABLE_KEY });
  backend = new TestBackend().on("POST", "/functions/v1/kelvo-login", (req) => {
    const body = req.body as Record<string, unknown>;
    if (body.action === "verify") return { status: 400, body: { error: "That code is not right." } };
    return { body: { challengeId: "c", challengeSecret: "s", email: "ana@example.com", retryAt } };
  });
  vi.stubGlobal("fetch", backend.fetch);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  setSocialConfigForTests(null);
});

const SLICES = [kelvoAccountSlice];

async function mount() {
  render(
    <AppStoreProvider slices={SLICES}>
      <KelvoSignInForm headingId="h" close={() => undefined} />
    </AppStoreProvider>,
  );
  await settle();
}

const field = (name: string) => screen.getByLabelText(name, { exact: false, selector: "input" }) as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the sign-in dialog", () => {
  it("moves to the code stage, counts down the resend and keeps the challenge after a wrong code", async () => {
    retryAt = Date.now() + 1_500;
    await mount();
    expect(screen.getByRole("heading").textContent).toBe("Sign in to Kelvo");
    fireEvent.change(field("Email"), { target: { value: "ana@example.com" } });
    fireEvent.change(field("Password"), { target: { value: "correct-horse" } });
    fireEvent.click(button("Send code"));
    await settle();
    await screen.findByText("Check your email");
    expect(screen.getByText("ana@example.com").tagName).toBe("STRONG");

    const code = field("Email code");
    expect(document.activeElement).toBe(code);
    fireEvent.change(code, { target: { value: "1234 5678 9" } });
    expect(code.value).toBe("12345678");
    const resend = screen.getByRole("button", { name: /^Resend in \ds$/ }) as HTMLButtonElement;
    expect(resend.disabled).toBe(true);

    fireEvent.click(button("Verify & sign in"));
    await settle();
    await screen.findByText("That code is not right.");
    expect(screen.getByText("Check your email")).toBeTruthy();

    // The one-second clock enables it once the retry time has passed.
    await vi.waitFor(() => expect(button("Resend code").disabled).toBe(false), { timeout: 8000, interval: 100 });
    fireEvent.click(button("Resend code"));
    await settle();
    await vi.waitFor(() => expect(backend.calls("POST", "/functions/v1/kelvo-login")).toHaveLength(3));
    expect(backend.calls("POST", "/functions/v1/kelvo-login")[2]?.body).toEqual({ action: "resend", challengeId: "c", challengeSecret: "s" });

    fireEvent.click(button("Change email"));
    expect(screen.getByRole("heading").textContent).toBe("Sign in to Kelvo");
    // The password was cleared when the code was sent.
    expect(field("Password").value).toBe("");
  });

  it("shows the register fields and refuses a bad name before sending", async () => {
    await mount();
    fireEvent.click(button("Register"));
    expect(screen.getByRole("heading").textContent).toBe("Create your account");
    expect(button("Register").getAttribute("aria-pressed")).toBe("true");
    fireEvent.change(field("Kelvo name"), { target: { value: "a!" } });
    fireEvent.change(field("Email"), { target: { value: "ana@example.com" } });
    fireEvent.change(field("Password"), { target: { value: "correct-horse" } });
    fireEvent.click(button("Send code"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Kelvo names must be 3–16 characters and use only letters, numbers, or underscores.",
    );
    expect(backend.calls("POST", "/functions/v1/kelvo-login")).toHaveLength(0);
  });
});

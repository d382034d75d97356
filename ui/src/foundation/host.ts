// The facts of the computer the launcher runs on, for the sentences that
// name it: which platform (the back end's host descriptor) and what keeps
// the key of stored secrets. Asked once per window; until the answer comes,
// and in a plain browser where no back end answers, the page speaks of the
// computer in general words that are true everywhere.

import { useEffect, useState } from "react";

import type { HostFacts } from "./commands";
import { invokeCommand, isDesktopApp } from "./desktop";

export type { HostFacts } from "./commands";

/** Before the answer, or without a back end. */
export const UNKNOWN_HOST: Readonly<HostFacts> = Object.freeze({ platform: "", secretStore: "", scannerName: "" });

let known: HostFacts = UNKNOWN_HOST;
let asked: Promise<HostFacts> | null = null;
const listeners = new Set<(facts: HostFacts) => void>();

function isFacts(value: unknown): value is HostFacts {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.platform === "string" && typeof v.secretStore === "string" && typeof v.scannerName === "string";
}

/** The host's facts, asked of the back end once; a failure leaves them unknown. */
export function hostFacts(): Promise<HostFacts> {
  if (asked === null) {
    asked = (isDesktopApp() ? invokeCommand("get_host_facts") : Promise.resolve(null)).then(
      (answer: unknown) => {
        if (isFacts(answer)) {
          known = { platform: answer.platform, secretStore: answer.secretStore, scannerName: answer.scannerName };
          for (const fn of listeners) fn(known);
        }
        return known;
      },
      () => known,
    );
  }
  return asked;
}

/** What is known now, without asking. */
export function knownHostFacts(): HostFacts {
  return known;
}

/** The host's facts for a component: re-rendered once the answer comes. */
export function useHostFacts(): HostFacts {
  const [facts, setFacts] = useState<HostFacts>(known);
  useEffect(() => {
    listeners.add(setFacts);
    void hostFacts().then(setFacts);
    return () => {
      listeners.delete(setFacts);
    };
  }, []);
  return facts;
}

/** True only when the back end said it runs on Windows. */
export function isWindowsHost(facts: HostFacts = known): boolean {
  return facts.platform === "Windows";
}

export function resetHostFactsForTests(): void {
  known = UNKNOWN_HOST;
  asked = null;
}

// ---------------------------------------------------------------- the words
// Every sentence of the page that names the operating system is made here, so
// the Windows words stay behind the host descriptor.

/** How the page calls the rest of the machine: "Windows" there, else "your computer". */
export function systemWords(facts: HostFacts = known): string {
  return isWindowsHost(facts) ? "Windows" : "your computer";
}

/** What protects stored game credentials on this host. */
export function credentialProtectionText(facts: HostFacts = known): string {
  const opening = "Authentication happens in Microsoft's browser.";
  switch (facts.secretStore) {
    case "dpapi":
      return `${opening} Stored game credentials remain protected by Windows secure storage.`;
    case "keyring":
      return `${opening} Stored game credentials remain encrypted under a key kept in your desktop keyring (Secret Service).`;
    case "key-file":
      return `${opening} Stored game credentials remain encrypted under a key file that only your user account can read.`;
    default:
      return `${opening} Stored game credentials remain encrypted on your computer.`;
  }
}

/** Where a feature of the desktop app can be had, said in a plain browser. */
export function installedLauncherText(facts: HostFacts = known): string {
  return isWindowsHost(facts) ? "Available in the installed Windows launcher." : "Available in the installed launcher.";
}

// The Microsoft account's commands.

import type { ArgumentMap } from "./arguments";

/** What `begin_microsoft_login` answers: the sign-in to complete, and until when (ms since epoch). */
export interface MicrosoftLoginTicket {
  requestId: string;
  expiresAt: number;
}

/** `PublicAccount`: the Microsoft account the window shows; never a token. */
export interface PublicAccount {
  id: string;
  username: string;
  skinPath?: string | null;
  ownsJava?: boolean;
  sessionState: "active" | "expired";
}

export interface AuthResults {
  begin_microsoft_login: MicrosoftLoginTicket;
  complete_microsoft_login: PublicAccount;
  get_active_account: PublicAccount | null;
  sign_out: null;
}

export const AUTH_ARGUMENTS = {
  begin_microsoft_login: {},
  complete_microsoft_login: { requestId: { kind: "string" } },
  get_active_account: {},
  sign_out: {},
} as const satisfies ArgumentMap<AuthResults>;

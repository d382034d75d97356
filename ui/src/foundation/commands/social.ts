// Social: the session kept by the back end, the anonymous sign-up, chat
// attachments through signed storage addresses, the chat modpack cache and
// retiring shared content.

import type { ArgumentMap } from "./arguments";

/** Tokens of a new anonymous session. */
export interface SocialAuthTokens {
  accessToken: string;
  refreshToken: string;
}

/** What an upload sent: the file's name, its content type and its size. */
export interface ChatAttachmentUpload {
  fileName: string;
  mimeType: string;
  size: number;
}

/** One imported world to retire. */
export interface RetirementWorldTarget {
  instanceId: string;
  worldName: string;
}

/** What a retirement took off the computer, and one sentence per failure. */
export interface RetirementResult {
  retiredModpackIds: string[];
  retiredWorlds: RetirementWorldTarget[];
  errors: string[];
}

/** The backend this installation is set up for; empty texts leave the built-in values. */
export interface SocialBackendConfig {
  supabaseUrl: string;
  publishableKey: string;
}

export interface SocialResults {
  get_social_config: SocialBackendConfig;
  create_social_auth_session: SocialAuthTokens;
  save_social_auth_session: null;
  load_social_auth_session: string | null;
  clear_social_auth_session: null;
  upload_chat_attachment: ChatAttachmentUpload;
  download_chat_attachment: null;
  download_chat_modpack_for_import: string;
  remove_cached_chat_attachment: null;
  retire_shared_social_content: RetirementResult;
}

export const SOCIAL_ARGUMENTS = {
  get_social_config: {},
  create_social_auth_session: { supabaseUrl: { kind: "string" }, apiKey: { kind: "string" } },
  save_social_auth_session: { payload: { kind: "string" }, protocol: { kind: "number", optional: true } },
  load_social_auth_session: { protocol: { kind: "number", optional: true } },
  clear_social_auth_session: { protocol: { kind: "number", optional: true } },
  upload_chat_attachment: {
    sourcePath: { kind: "string" },
    kind: { kind: "string" },
    signedUrl: { kind: "string" },
    apiKey: { kind: "string" },
    accessToken: { kind: "string" },
  },
  download_chat_attachment: {
    signedUrl: { kind: "string" },
    destinationPath: { kind: "string" },
    maxBytes: { kind: "number" },
  },
  download_chat_modpack_for_import: { signedUrl: { kind: "string" }, fileName: { kind: "string" } },
  remove_cached_chat_attachment: { sourcePath: { kind: "string" } },
  retire_shared_social_content: { modpackInstanceIds: { kind: "array" }, importedWorlds: { kind: "array" } },
} as const satisfies ArgumentMap<SocialResults>;

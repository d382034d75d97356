// `ClientBridgeResponder`: the window's side of the in-game client bridge,
// alive for the window's life. It listens to "kelvo-client-request", answers
// each request on its own, and tells the back end when it listens (ready) and
// when it stops; the hosting state follows "host-status" meanwhile.

import { useEffect, useRef } from "react";

import { invokeCommand, isDesktopApp, listenEvent, listenWhileLive, type Unlisten } from "../../foundation";
import { useAppMembers, useAppStore } from "../../shell/AppStore";
import { HOST_STATUS_EVENT } from "../hosting/hosting";
import { type LibraryInstance, modpackLibrary } from "../library/library";
import {
  CLIENT_REQUEST_EVENT,
  type ClientRequestContext,
  type ClientRequestEvent,
  handleClientRequest,
} from "./clientRequests";
import { createClientHostController } from "./hostController";
import { type ClientSocialAccount, type ClientSocialOperations, clientSocialOperations } from "./socialOperations";

// The ready calls go out one after the other, each after the previous one
// was answered: a take-down's "false" can never overtake the "true" of the
// responder mounted after it (React mounts twice in development).
let readyChain: Promise<unknown> = Promise.resolve();

/** Forgets calls a test left unanswered. */
export function resetClientBridgeReadyForTests(): void {
  readyChain = Promise.resolve();
}

export function sendClientBridgeReady(ready: boolean): Promise<void> {
  const next = readyChain.then(() => invokeCommand("client_bridge_ready", { ready }).then(
    () => undefined,
    () => undefined,
  ));
  readyChain = next;
  return next;
}

export interface ResponderSources {
  account(): { kelvoAccount: ClientSocialAccount | null; kelvoLoggedIn: boolean };
  social(): ClientSocialOperations | null;
  library(): LibraryInstance[];
  openChat(friendshipId: string): void;
}

/**
 * Starts the responder (inside the desktop app only) and answers its
 * take-down. A listener whose registration completes after the take-down is
 * removed at once and never declared ready.
 */
export function startClientBridgeResponder(sources: ResponderSources): () => void {
  if (!isDesktopApp()) return () => undefined;
  let live = true;
  let unlisten: Unlisten | null = null;
  const host = createClientHostController();
  const stopHostStatus = listenWhileLive(HOST_STATUS_EVENT, (envelope) => host.onHostStatus(envelope.payload));
  const context: ClientRequestContext = {
    host,
    ...sources,
    complete: (id, response) => invokeCommand("complete_client_bridge_request", { id, response }),
  };
  listenEvent<ClientRequestEvent>(CLIENT_REQUEST_EVENT, (envelope) => {
    if (live) void handleClientRequest(envelope.payload, context);
  }).then(
    (u) => {
      if (!live) {
        void u().catch(() => undefined);
        return;
      }
      unlisten = u;
      void sendClientBridgeReady(true);
    },
    () => undefined,
  );
  return () => {
    live = false;
    stopHostStatus();
    if (unlisten) {
      const u = unlisten;
      unlisten = null;
      void u().catch(() => undefined);
    }
    void sendClientBridgeReady(false);
  };
}

// The social slice adds these members to the store when the social pages
// are part of the window; read loosely so the responder works without them.
interface SocialMembers {
  kelvoAccount?: ClientSocialAccount | null;
  kelvoLoggedIn?: boolean;
}

export function ClientBridgeResponder() {
  const kelvoAccount = useAppStore((s) => (s as SocialMembers).kelvoAccount ?? null);
  const kelvoLoggedIn = useAppStore((s) => (s as SocialMembers).kelvoLoggedIn === true);
  const { openSocials, setActiveGame } = useAppMembers("openSocials", "setActiveGame");
  const latest = useRef({ kelvoAccount, kelvoLoggedIn, openSocials, setActiveGame });
  latest.current = { kelvoAccount, kelvoLoggedIn, openSocials, setActiveGame };
  useEffect(
    () =>
      startClientBridgeResponder({
        account: () => ({ kelvoAccount: latest.current.kelvoAccount, kelvoLoggedIn: latest.current.kelvoLoggedIn }),
        social: clientSocialOperations,
        library: () => modpackLibrary().read(),
        openChat: (friendshipId) => {
          latest.current.setActiveGame("minecraft");
          latest.current.openSocials("friends", friendshipId);
        },
      }),
    [],
  );
  return null;
}

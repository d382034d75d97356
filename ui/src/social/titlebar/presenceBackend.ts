// The title bar's launcher presence through the social backend: the two
// presence procedures, the session's user and the signed-in account's id.

import { useAppStore } from "../../shell/AppStore";
import { type LauncherPresenceBackend, setLauncherPresenceBackend } from "../../shell/launcherPresence";
import { getSocialClient, isSocialConfigured, loadSocialConfig } from "../client";

// The backend's refusals keep their code and HTTP status, which tell a
// refused sign-in from an unreachable service.
function failure(error: { code?: unknown; status?: unknown; message?: unknown }, status?: number) {
  return { code: error.code, status: status ?? error.status, message: error.message };
}

async function call(name: string, args: Record<string, string>): Promise<unknown> {
  const client = await getSocialClient();
  const { data, error, status } = await client.rpc(name, args);
  if (error) throw failure(error, status);
  return data;
}

export const socialPresenceBackend: LauncherPresenceBackend = {
  isConfigured: () => isSocialConfigured(),
  ready: () => loadSocialConfig(),
  async signedInUser() {
    const client = await getSocialClient();
    const { data, error } = await client.auth.getSession();
    if (error) throw failure(error);
    const user = data.session?.user;
    return user ? { anonymous: user.is_anonymous === true } : null;
  },
  heartbeat: (clientId, launcherVersion) =>
    call("launcher_presence_heartbeat", { p_client_id: clientId, p_launcher_version: launcherVersion }),
  leave: (clientId) => call("launcher_presence_leave", { p_client_id: clientId }),
  useAccountKey: () => useAppStore((s) => s.kelvoAccount?.id ?? null),
};

export function installLauncherPresence(): void {
  setLauncherPresenceBackend(socialPresenceBackend);
}

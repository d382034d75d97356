// What the Minecraft launch keeps for the window's life: the notice of the
// shared settings sync, the hand-off of a crash report to crash help, the
// crash help dialog itself, the dialog of installs that wait for CurseForge
// files the player downloads by hand, and the responder of the in-game
// client bridge.

import { useBackendEvent } from "../../foundation/events";
import { useAppMembers } from "../../shell/AppStore";
import { ClientBridgeResponder } from "../clientBridge/ClientBridgeResponder";
import { CrashHelpDialog } from "../diagnostics/CrashHelpDialog";
import { CurseForgeManualDialog } from "../curseforge/CurseForgeManualDialog";
import { CRASH_HELP_EVENT, crashHandoff, LAUNCH_STATUS_EVENT, readLaunchStatus, SETTINGS_WARNING_EVENT } from "./launchFlow";

/** `MinecraftSettingsNotice`: each "minecraft-settings-warning" becomes a warning toast. */
export function MinecraftSettingsNotice() {
  const { notify } = useAppMembers("notify");
  useBackendEvent<unknown>(SETTINGS_WARNING_EVENT, (envelope) => {
    if (typeof envelope.payload !== "string") return;
    notify("Minecraft settings sync skipped", envelope.payload, "warning");
  });
  return null;
}

/**
 * After an exit with a crash report: crash help opens on it (through the
 * window event its dialog listens to) and a notification keeps it.
 */
export function MinecraftCrashHandoff() {
  const { pushNotification } = useAppMembers("pushNotification");
  useBackendEvent<unknown>(LAUNCH_STATUS_EVENT, (envelope) => {
    const event = readLaunchStatus(envelope.payload);
    if (!event) return;
    const handoff = crashHandoff(event);
    if (!handoff) return;
    window.dispatchEvent(
      new CustomEvent(CRASH_HELP_EVENT, { detail: { instanceId: handoff.instanceId, report: handoff.report } }),
    );
    pushNotification(handoff.notification);
  });
  return null;
}

export function MinecraftWindowLayers() {
  return (
    <>
      <MinecraftSettingsNotice />
      <MinecraftCrashHandoff />
      <CrashHelpDialog />
      <CurseForgeManualDialog />
      <ClientBridgeResponder />
    </>
  );
}

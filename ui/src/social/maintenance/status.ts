// The public status the social backend publishes: whether the online
// services are down for maintenance, the announcement and the planned
// return, and what the window makes of them.

import type { NotificationInput } from "../../shell/feedback";
import { getSocialClient } from "../client";

export interface PublicStatus {
  maintenance: boolean;
  announcementId?: string;
  plannedOnlineAt?: string;
}

export interface PlannedReturn {
  date: string;
  time: string;
  zone: string;
}

export const STATUS_POLL_MS = 30_000;
const BERLIN = "Europe/Berlin";

/** The status of an answer, or none when its shape is wrong. */
export function readPublicStatus(value: unknown): PublicStatus | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.maintenance !== "boolean") return null;
  const status: PublicStatus = { maintenance: v.maintenance };
  if (typeof v.announcementId === "string") status.announcementId = v.announcementId;
  if (typeof v.plannedOnlineAt === "string") status.plannedOnlineAt = v.plannedOnlineAt;
  return status;
}

/** The planned return in Berlin's time, British style; none without a valid time. */
export function formatPlannedReturn(plannedOnlineAt: unknown): PlannedReturn | null {
  if (typeof plannedOnlineAt !== "string" || plannedOnlineAt.trim() === "") return null;
  const at = new Date(plannedOnlineAt);
  if (Number.isNaN(at.getTime())) return null;
  const date = new Intl.DateTimeFormat("en-GB", { timeZone: BERLIN, day: "2-digit", month: "short", year: "numeric" }).format(at);
  const time = new Intl.DateTimeFormat("en-GB", { timeZone: BERLIN, hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(at);
  const zonePart = new Intl.DateTimeFormat("en-GB", { timeZone: BERLIN, timeZoneName: "short" })
    .formatToParts(at)
    .find((p) => p.type === "timeZoneName")?.value;
  return { date, time, zone: zonePart && zonePart !== "" ? zonePart : BERLIN };
}

/** The notification of a new announcement. */
export function announcementNotification(status: PublicStatus & { announcementId: string }): NotificationInput {
  let message: string;
  if (status.maintenance) {
    const planned = formatPlannedReturn(status.plannedOnlineAt);
    message =
      "Kelvo is temporarily offline for a security update." +
      (planned ? ` Planned return: ${planned.date}, ${planned.time} ${planned.zone} (Europe/Berlin).` : "") +
      " A new launcher version is on its way.";
  } else {
    message = "Kelvo online services are available again.";
  }
  return {
    id: `kelvo-status-${status.announcementId}`,
    title: "Kelvo — Service update",
    message,
    tone: "info",
    source: "system",
  };
}

/** Asks the backend; any failure or wrong shape answers none. */
export async function fetchPublicStatus(): Promise<PublicStatus | null> {
  try {
    const client = await getSocialClient();
    const { data, error } = await client.rpc("kelvo_public_status");
    if (error) return null;
    return readPublicStatus(data);
  } catch {
    return null;
  }
}

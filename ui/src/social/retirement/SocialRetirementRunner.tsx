// Runs the clean-up of retired sharing after the account loads and after
// every account operation, one run at a time, and reports through toasts.

import { useEffect, useRef } from "react";

import { useAppMembers } from "../../shell/AppStore";
import { retireSharedContent, retirementToast } from "./retirement";

export function SocialRetirementRunner() {
  const { kelvoAccount, kelvoAuthBusy, notify } = useAppMembers("kelvoAccount", "kelvoAuthBusy", "notify");
  const running = useRef(false);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;

  useEffect(() => {
    if (kelvoAuthBusy || running.current) return;
    running.current = true;
    void retireSharedContent(kelvoAccount)
      .then((summary) => {
        const toast = retirementToast(summary);
        if (toast) notifyRef.current(toast.title, toast.message, toast.tone);
      })
      .catch((error: unknown) => {
        const message = error instanceof Error && error.message !== "" ? error.message : typeof error === "string" && error !== "" ? error : "";
        notifyRef.current("Kelvo Social cleanup will retry", message || "Legacy sharing data could not be checked yet.", "warning");
      })
      .finally(() => {
        running.current = false;
      });
  }, [kelvoAccount, kelvoAuthBusy]);

  return null;
}

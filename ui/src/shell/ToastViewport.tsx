// Short-lived messages at the lower right; at most three, each gone after
// 4.2 s, with a bar that runs down over that time.

import { AnimatePresence, type MotionStyle, motion } from "motion/react";

import { useAppStore, useToasts } from "./AppStore";
import type { Tone } from "./feedback";
import { Icon, type IconName } from "../kit/icons";

const TONE_LABEL: Record<Tone, string> = {
  success: "COMPLETE",
  info: "KELVO",
  warning: "ATTENTION",
  error: "FAILED",
};

const TONE_COLOR: Record<Tone, string> = {
  success: "#67d97b",
  info: "#b6b6bb",
  warning: "#dfb45f",
  error: "#df6570",
};

export const TONE_ICON: Record<Tone, IconName> = {
  success: "check",
  info: "info",
  warning: "warning",
  error: "error",
};

export function ToastViewport() {
  const toasts = useToasts();
  const dismissToast = useAppStore((s) => s.dismissToast);
  return (
    <div className="toast-viewport" role="status" aria-live="polite">
      <AnimatePresence initial={false}>
        {toasts.map((toast) => (
          <motion.div
            key={toast.id}
            className={`toast is-${toast.tone}`}
            data-tone={toast.tone}
            style={{ "--toast-tone": TONE_COLOR[toast.tone] } as MotionStyle}
            initial={{ opacity: 0, x: 48 }}
            animate={{ opacity: 1, x: 0 }}
            exit={{ opacity: 0, x: 48 }}
            transition={{ duration: 0.18, ease: [0.4, 0, 0.2, 1] }}
            layout
          >
            <span className="toast-icon">
              <Icon name={TONE_ICON[toast.tone]} size={14} />
            </span>
            <div className="toast-body">
              <span className="toast-label">{TONE_LABEL[toast.tone]}</span>
              <strong className="toast-title">{toast.title}</strong>
              <p className="toast-message">{toast.message}</p>
            </div>
            <button
              type="button"
              className="toast-dismiss"
              aria-label="Dismiss notification"
              title="Dismiss notification"
              onClick={() => dismissToast(toast.id)}
            >
              <Icon name="close" size={10} />
            </button>
            <span className="toast-timer" aria-hidden="true" />
          </motion.div>
        ))}
      </AnimatePresence>
    </div>
  );
}

// The bell of the title bar and its panel: the stored notifications, newest
// first, with the launcher update's cards on top once that controller exists.

import type { ReactNode } from "react";

import { useAppMembers, useNotifications } from "./AppStore";
import { type LauncherNotification, unreadLauncherCount } from "./feedback";
import { Icon } from "../kit/icons";
import { TONE_ICON } from "./ToastViewport";
import type { PageId } from "./games";
import type { ModalId } from "./feedback";

/** What the launcher update controller lends the panel (cards, check state). */
export interface UpdateCardsSlot {
  /** The update card and the update-error card, when shown. */
  cards: ReactNode;
  cardCount: number;
  checking: boolean;
  busy: boolean;
  check: () => void;
}

const TIME_FORMAT: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };

export function formatNotificationTime(createdAt: string): string {
  const time = new Date(createdAt);
  if (Number.isNaN(time.getTime())) return "";
  return time.toLocaleString(undefined, TIME_FORMAT);
}

function sourceLabel(n: LauncherNotification): string {
  return n.source === "social" ? "KELVO SOCIAL" : n.source.toUpperCase();
}

export function NotificationBell({
  open,
  onToggle,
  update,
}: {
  open: boolean;
  onToggle: () => void;
  update?: UpdateCardsSlot | undefined;
}) {
  const notifications = useNotifications();
  const count = unreadLauncherCount(notifications) + (update?.cardCount ? 1 : 0);
  return (
    <button
      type="button"
      className={`titlebar-icon-button notification-bell${count > 0 ? " is-highlighted" : ""}${open ? " is-open" : ""}`}
      aria-label="Notifications"
      title="Notifications"
      aria-expanded={open}
      aria-haspopup="dialog"
      onClick={onToggle}
    >
      <Icon name="bell" size={14} />
      {count > 0 ? <span className="titlebar-badge">{count > 99 ? "99+" : count}</span> : null}
    </button>
  );
}

export function NotificationCenter({ onClose, update }: { onClose: () => void; update?: UpdateCardsSlot | undefined }) {
  const notifications = useNotifications();
  const { markNotificationRead, markAllNotificationsRead, dismissNotification, clearNotifications, setPage, openSocials, openModal } =
    useAppMembers(
      "markNotificationRead",
      "markAllNotificationsRead",
      "dismissNotification",
      "clearNotifications",
      "setPage",
      "openSocials",
      "openModal",
    );
  const cardCount = update?.cardCount ?? 0;
  const itemCount = notifications.length + cardCount;
  const anyUnreadLauncher = unreadLauncherCount(notifications) > 0;

  const runAction = (n: LauncherNotification) => {
    markNotificationRead(n.id);
    const action = n.action;
    if (!action) return;
    if (action.page) setPage(action.page as PageId);
    if (action.social) openSocials(action.social.tab, action.social.friendshipId);
    else if (action.modal) openModal(action.modal as ModalId);
    onClose();
  };

  return (
    <section className="titlebar-panel notification-center panel" role="dialog" aria-label="Notifications">
      <header className="titlebar-panel-header">
        <h2>Notifications</h2>
        <button
          type="button"
          className="titlebar-panel-icon notification-refresh"
          aria-label="Check for launcher updates"
          title="Check for updates"
          disabled={!update || update.checking || update.busy}
          onClick={() => update?.check()}
        >
          <Icon name="refresh" size={12} className={update?.checking ? "spin" : undefined} />
        </button>
      </header>

      {itemCount === 0 ? (
        <div className="titlebar-panel-empty">
          <Icon name="bell" size={22} />
          <strong>You&apos;re all caught up</strong>
          <span>{update?.checking ? "Checking for launcher updates..." : "Important launcher activity will appear here."}</span>
        </div>
      ) : (
        <ul className={`notification-list${itemCount > 3 ? " has-overflow" : ""}`}>
          {update?.cards}
          {notifications.map((n) => (
            <li
              key={n.id}
              className={`notification-item is-${n.tone}${n.read ? "" : " is-unread"}`}
              data-notification-id={n.id}
              onClick={() => markNotificationRead(n.id)}
            >
              <span className="notification-icon">
                <Icon name={n.source === "social" ? "social" : TONE_ICON[n.tone]} size={14} />
              </span>
              <div className="notification-body">
                <div className="notification-meta">
                  <span className="notification-source">{sourceLabel(n)}</span>
                  <time dateTime={n.createdAt}>{formatNotificationTime(n.createdAt)}</time>
                </div>
                <strong className="notification-title">{n.title}</strong>
                <p className="notification-message">{n.message}</p>
                {n.action ? (
                  <button
                    type="button"
                    className="notification-action"
                    onClick={(event) => {
                      event.stopPropagation();
                      runAction(n);
                    }}
                  >
                    {n.action.label}
                  </button>
                ) : null}
              </div>
              <button
                type="button"
                className="notification-dismiss"
                aria-label={`Dismiss ${n.title}`}
                title={`Dismiss ${n.title}`}
                onClick={(event) => {
                  event.stopPropagation();
                  dismissNotification(n.id);
                }}
              >
                <Icon name="close" size={10} />
              </button>
            </li>
          ))}
        </ul>
      )}

      {notifications.length > 0 ? (
        <footer className="titlebar-panel-footer">
          {anyUnreadLauncher ? (
            <button type="button" className="titlebar-panel-link" onClick={markAllNotificationsRead}>
              Mark all read
            </button>
          ) : (
            <span />
          )}
          <button type="button" className="titlebar-panel-link" onClick={clearNotifications}>
            Clear all
          </button>
        </footer>
      ) : null}
    </section>
  );
}

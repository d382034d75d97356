// `ConversationPane`: the selected friend's conversation inside the friends
// hub. It loads in full on selection and on every new record of the friend,
// reloads silently every 3.5 seconds, and drops answers for a conversation
// that is no longer selected. One upload and one install at a time.

import { type FormEvent, useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";

import { invokeDesktopOnly } from "../../foundation/desktop";
import { errorText } from "../../foundation/errors";
import { parseFiveMInvite } from "../../foundation/fivemInvite";
import { Icon } from "../../kit/icons";
import { useAppMembers, useAppStore } from "../../shell/AppStore";
import { startDownloadEntry } from "../../shell/feedback";
import { backendStorageUrl, type KelvoAccount, type SocialPlayer } from "../client";
import type { Friend } from "../friends/friends";
import { PlayerAvatar } from "../profile";
import {
  attachmentSizeText,
  CHAT_BUCKET,
  type ChatAttachment,
  type ChatMessage,
  installChatModpack,
  loadConversation,
  MAX_MESSAGE_CHARS,
  messageTime,
  modpackDisplayName,
  pickAndSendScreenshot,
  saveChatAttachment,
  sendChatMessage,
  sendModpackToFriend,
} from "./chat";
import { chatModpackSource, type ChatModpackRecord } from "./modpackSource";

export const CONVERSATION_POLL_MS = 3500;

function textOf(error: unknown, fallback: string): string {
  const text = errorText(error);
  return text.trim() === "" ? fallback : text;
}

function useChatModpacks(): ChatModpackRecord[] {
  const source = chatModpackSource();
  const cache = useRef<{ text: string; list: ChatModpackRecord[] }>({ text: "", list: [] });
  return useSyncExternalStore(
    (onChange) => source.subscribe(onChange),
    () => {
      const list = source.list();
      const text = JSON.stringify(list);
      if (text !== cache.current.text) cache.current = { text, list };
      return cache.current.list;
    },
  );
}

export function ConversationPane({
  account,
  friend,
  section,
  onError,
  onClearError,
  onOpenProfile,
}: {
  account: KelvoAccount;
  friend: Friend | null;
  /** The hub's section: the attachment menu closes when it changes. */
  section: string;
  onError: (text: string) => void;
  onClearError: () => void;
  onOpenProfile: (player: SocialPlayer) => void;
}) {
  const { notify, setDownloads } = useAppMembers("notify", "setDownloads");
  const activeGame = useAppStore((s) => s.activeGame);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [text, setText] = useState("");
  const [menu, setMenu] = useState<"closed" | "menu" | "modpacks">("closed");
  const [pickerQuery, setPickerQuery] = useState("");
  const [uploading, setUploading] = useState(false);
  const [installingId, setInstallingId] = useState<string | null>(null);
  const modpacks = useChatModpacks();
  const selectedRef = useRef<string | null>(null);
  const listRef = useRef<HTMLOListElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const friendshipId = friend?.friendshipId ?? null;
  selectedRef.current = friendshipId;
  // The hub's callbacks are read at the moment of use: a new function from
  // the hub must not restart the load, whose first step would otherwise
  // clear a failure the player has not seen yet.
  const onErrorRef = useRef(onError);
  const onClearErrorRef = useRef(onClearError);
  onErrorRef.current = onError;
  onClearErrorRef.current = onClearError;
  // A failure stays until the player acts; only the load's own failure is
  // taken back by the load that succeeds after it.
  const loadFailedRef = useRef(false);
  const shownFriendshipRef = useRef<string | null>(null);

  const load = useCallback(
    async (id: string, silent: boolean) => {
      try {
        const list = await loadConversation(account, id);
        if (selectedRef.current !== id) return;
        setMessages(list);
        if (!silent && loadFailedRef.current) {
          loadFailedRef.current = false;
          onClearErrorRef.current();
        }
      } catch (e: unknown) {
        if (!silent && selectedRef.current === id) {
          loadFailedRef.current = true;
          onErrorRef.current(textOf(e, "Chat could not be loaded."));
        }
      } finally {
        if (selectedRef.current === id) {
          requestAnimationFrame(() => {
            const node = listRef.current;
            if (node && typeof node.scrollTo === "function") node.scrollTo({ top: node.scrollHeight, behavior: "smooth" });
          });
        }
      }
    },
    [account],
  );

  // A newly selected conversation starts empty with the menu closed.
  useEffect(() => {
    setMessages([]);
    setMenu("closed");
    setPickerQuery("");
  }, [friendshipId]);

  // Every new record of the friend loads in full and restarts the poll.
  // Choosing another conversation is the player's act that puts away the
  // last failure; a refreshed record of the same friend is not.
  useEffect(() => {
    if (friendshipId === null) return undefined;
    if (shownFriendshipRef.current !== null && shownFriendshipRef.current !== friendshipId) {
      loadFailedRef.current = false;
      onClearErrorRef.current();
    }
    shownFriendshipRef.current = friendshipId;
    void load(friendshipId, false);
    const timer = setInterval(() => void load(friendshipId, true), CONVERSATION_POLL_MS);
    return () => clearInterval(timer);
  }, [friend, friendshipId, load]);

  useEffect(() => setMenu("closed"), [section, activeGame]);

  useEffect(() => {
    if (menu === "closed") return undefined;
    const onPointer = (event: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) setMenu("closed");
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        setMenu("closed");
      }
    };
    window.addEventListener("mousedown", onPointer);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("mousedown", onPointer);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [menu]);

  if (!friend || friendshipId === null) {
    return (
      <div className="social-chat">
        <div className="social-chat-empty">
          <strong>Select a friend</strong>
          <span>Your conversation will appear here.</span>
        </div>
      </div>
    );
  }

  const send = async (event: FormEvent) => {
    event.preventDefault();
    const body = text;
    if (body.trim() === "") return;
    setText("");
    try {
      await sendChatMessage(account, friendshipId, body);
      await load(friendshipId, true);
    } catch (e: unknown) {
      setText(body);
      onError(textOf(e, "Message could not be sent."));
    }
  };

  const sendImage = async () => {
    if (uploading) return;
    setMenu("closed");
    setUploading(true);
    try {
      const sent = await pickAndSendScreenshot(account, friendshipId);
      if (sent) {
        await load(friendshipId, true);
        notify("Screenshot sent", `${friend.kelvoName} can now open it in chat.`, "success");
      }
    } catch (e: unknown) {
      onError(textOf(e, "The attachment could not be sent."));
    } finally {
      setUploading(false);
    }
  };

  const sendModpack = async (record: ChatModpackRecord) => {
    if (uploading) return;
    setMenu("closed");
    setPickerQuery("");
    onClearError();
    setUploading(true);
    try {
      await sendModpackToFriend(account, friendshipId, record);
      await load(friendshipId, true);
      notify("Modpack sent", `${record.name} was shared with ${friend.kelvoName}.`, "success");
    } catch (e: unknown) {
      onError(textOf(e, "The modpack could not be sent."));
    } finally {
      setUploading(false);
    }
  };

  const installedPaths = new Set(modpacks.map((m) => m.chatAttachmentPath).filter((p): p is string => !!p));

  const install = async (message: ChatMessage, attachment: ChatAttachment) => {
    if (attachment.kind !== "modpack" || installingId !== null || installedPaths.has(attachment.path)) return;
    const uuid = globalThis.crypto.randomUUID();
    const instanceId = `chat-pack-${uuid}`;
    const downloadId = `chat-modpack-${uuid}`;
    setInstallingId(message.id);
    setDownloads((list) =>
      startDownloadEntry(list, {
        id: downloadId,
        title: attachment.name,
        detail: "Downloading modpack from chat",
        status: "queued",
        progress: 0,
      }),
    );
    const finish = (status: "complete" | "failed", detail: string) =>
      setDownloads((list) =>
        list.map((e) => (e.id === downloadId ? { ...e, status, detail, progress: status === "complete" ? 100 : e.progress } : e)),
      );
    try {
      const summary = await installChatModpack(attachment, instanceId, downloadId);
      chatModpackSource().addInstalled(instanceId, summary, attachment.path);
      finish("complete", "Added to My Modpacks");
      notify("Modpack installed", `${summary.name} is ready in My Modpacks.`, "success");
    } catch (e: unknown) {
      const detail = textOf(e, "The modpack could not be installed.");
      finish("failed", detail);
      onError(detail);
    } finally {
      setInstallingId(null);
    }
  };

  const save = async (attachment: ChatAttachment) => {
    try {
      const saved = await saveChatAttachment(attachment);
      if (saved) notify(attachment.kind === "modpack" ? "Modpack saved" : "Image saved", attachment.name, "success");
    } catch (e: unknown) {
      onError(textOf(e, "The attachment could not be downloaded."));
    }
  };

  const joinServer = async (address: string) => {
    try {
      await invokeDesktopOnly("join_fivem_server", { address });
    } catch (e: unknown) {
      notify("Could not join", errorText(e), "error");
    }
  };

  const pickerQueryText = pickerQuery.trim().toLowerCase();
  const pickerList = modpacks.filter((m) => m.name.toLowerCase().includes(pickerQueryText));

  return (
    <div className="social-chat">
      <header className="social-chat-header">
        <PlayerAvatar name={friend.kelvoName} {...(friend.avatarUrl ? { avatarUrl: friend.avatarUrl } : {})} online={friend.online} />
        <div>
          <button type="button" className="social-profile-name" onClick={() => onOpenProfile(friend)}>
            {friend.kelvoName}
          </button>
          <span>{friend.online ? "Online now" : "Currently offline"}</span>
        </div>
      </header>

      <ol className="social-message-list" ref={listRef} aria-label={`Conversation with ${friend.kelvoName}`}>
        {messages.length === 0 ? (
          <li className="social-chat-empty">
            <strong>Start the conversation</strong>
            <span>Messages are only visible to both friends.</span>
          </li>
        ) : null}
        {messages.map((m) => (
          <li key={m.id} className={`social-message${m.mine ? " is-mine" : ""}`} data-message-id={m.id}>
            <MessageBody
              message={m}
              installed={m.attachment ? installedPaths.has(m.attachment.path) : false}
              installing={installingId === m.id}
              anyInstalling={installingId !== null}
              onInstall={(a) => void install(m, a)}
              onSave={(a) => void save(a)}
              onJoin={(address) => void joinServer(address)}
            />
            <time dateTime={m.createdAt}>{messageTime(m.createdAt)}</time>
          </li>
        ))}
      </ol>

      <form className="social-composer" onSubmit={(e) => void send(e)}>
        <div className="social-upload-control" ref={menuRef}>
          <button
            type="button"
            aria-label="Share attachment"
            title="Share attachment"
            aria-haspopup="menu"
            aria-expanded={menu !== "closed"}
            aria-controls="social-attachment-menu"
            disabled={uploading}
            onClick={() => setMenu((m) => (m === "closed" ? "menu" : "closed"))}
          >
            {uploading ? <Icon name="spinner" size={12} className="spin" /> : <span aria-hidden="true">+</span>}
          </button>
          {menu === "menu" ? (
            <div id="social-attachment-menu" className="social-upload-menu" role="menu" aria-label="Share attachment">
              <button type="button" role="menuitem" onClick={() => void sendImage()}>
                Images
              </button>
              {activeGame === "minecraft" ? (
                <button type="button" role="menuitem" onClick={() => setMenu("modpacks")}>
                  Modpacks
                </button>
              ) : null}
            </div>
          ) : null}
          {menu === "modpacks" ? (
            <div id="social-attachment-menu" className="social-upload-menu" role="dialog" aria-label="My Modpacks">
              <div className="social-modpack-search">
                <button type="button" aria-label="Back to attachments" title="Back to attachments" onClick={() => setMenu("menu")}>
                  <span aria-hidden="true">‹</span>
                </button>
                <strong>My Modpacks</strong>
              </div>
              <input
                autoFocus
                className="kelvo-sunken"
                placeholder="Search modpacks…"
                aria-label="Search your modpacks"
                value={pickerQuery}
                onChange={(e) => setPickerQuery(e.target.value)}
              />
              <div className="social-modpack-picker-list">
                {pickerList.length === 0 ? <p>No modpacks found.</p> : null}
                {pickerList.map((record) => {
                  const blocked =
                    record.status === "running"
                      ? "Stop this modpack before sharing"
                      : record.status === "updating"
                        ? "Wait for this modpack to finish updating"
                        : null;
                  return (
                    <button
                      key={record.id}
                      type="button"
                      disabled={blocked !== null}
                      title={blocked ?? `Share ${record.name}`}
                      onClick={() => void sendModpack(record)}
                    >
                      <strong>{record.name}</strong>
                      <span>{`${record.version} · ${record.loader}`}</span>
                    </button>
                  );
                })}
              </div>
            </div>
          ) : null}
        </div>
        <input
          className="kelvo-sunken"
          aria-label="Chat message"
          placeholder={`Message ${friend.kelvoName}`}
          maxLength={MAX_MESSAGE_CHARS}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <button type="submit" className="social-send-button" aria-label="Send message" title="Send message" disabled={text.trim() === ""}>
          Send
        </button>
      </form>
    </div>
  );
}

function MessageBody({
  message,
  installed,
  installing,
  anyInstalling,
  onInstall,
  onSave,
  onJoin,
}: {
  message: ChatMessage;
  installed: boolean;
  installing: boolean;
  anyInstalling: boolean;
  onInstall: (a: ChatAttachment) => void;
  onSave: (a: ChatAttachment) => void;
  onJoin: (address: string) => void;
}) {
  const a = message.attachment;
  if (a?.kind === "screenshot") {
    // Only the backend's own storage addresses are loaded.
    const src = backendStorageUrl(a.url, { buckets: [CHAT_BUCKET] });
    return (
      <div className="social-attachment social-screenshot-attachment">
        {src ? <img src={src} alt={a.name} loading="lazy" /> : null}
        <div>
          <strong>{a.name}</strong>
          <span>{attachmentSizeText(a.size)}</span>
        </div>
        <button type="button" aria-label={`Save ${a.name}`} title={`Save ${a.name}`} onClick={() => onSave(a)}>
          <Icon name="download" size={12} />
        </button>
      </div>
    );
  }
  if (a?.kind === "modpack") {
    return (
      <div className="social-attachment social-modpack-attachment">
        <div className="social-modpack-copy">
          <span className="social-modpack-tag">MODPACK</span>
          <strong>{modpackDisplayName(a.name)}</strong>
          <span>{attachmentSizeText(a.size)}</span>
        </div>
        <div className="social-modpack-actions">
          <button type="button" title="Save archive" aria-label={`Save ${a.name}`} onClick={() => onSave(a)}>
            <Icon name="download" size={12} />
          </button>
          <button type="button" className="social-install-modpack" disabled={anyInstalling || installed} onClick={() => onInstall(a)}>
            {installed ? "Installed" : installing ? "Installing" : "Install"}
          </button>
        </div>
      </div>
    );
  }
  if (message.body === "") return null;
  const invite = parseFiveMInvite(message.body);
  if (invite) {
    return (
      <div className="social-server-invite">
        <strong>{invite.name}</strong>
        <span>{invite.address}</span>
        <button type="button" className="social-primary-button" onClick={() => onJoin(invite.address)}>
          Join server
        </button>
      </div>
    );
  }
  return <p>{message.body}</p>;
}

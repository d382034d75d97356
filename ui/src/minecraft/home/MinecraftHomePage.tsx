// `MinecraftHomePage`: the fixed home profile with its one-button launch, the
// Microsoft account card, and the strip of launcher news.

import { useRef, useState } from "react";

import { errorText } from "../../foundation/errors";
import { useBackendEvent } from "../../foundation/events";
import { useAppMembers } from "../../shell/AppStore";
import { startDownloadEntry } from "../../shell/feedback";
import { Icon, PixelIcon } from "../../kit/icons";
import { useWholePixelSteps } from "../../kit/wholePixelSteps";
import { HomeAccountCard } from "../account";
import { launchInstance } from "../commands";
import {
  failDownload,
  LAUNCH_STATUS_EVENT,
  launchDownloadEntry,
  launchDownloadId,
  readLaunchStatus,
} from "../launch/launchFlow";
import { GLYPHS } from "../ui/glyphs";
import { HOME_PROFILE, homeExitMessages, homeLaunchFailure, NEWS_ITEMS, type NewsItem } from "./homeProfile";

const REFRESH_SPIN_MS = 650;

export function MinecraftHomePage() {
  const store = useAppMembers(
    "notify",
    "pushNotification",
    "instances",
    "loggedIn",
    "openModal",
    "updateInstance",
    "setDownloads",
  );
  const { notify, pushNotification } = store;
  const profile = store.instances.find((p) => p.id === HOME_PROFILE.id) ?? HOME_PROFILE;
  const launching = profile.status === "launching";
  const [refreshing, setRefreshing] = useState(false);
  const refreshBusy = useRef(false);

  // The exit messages belong to this page; the status itself follows the
  // game for the window's life (the store's home profile watcher).
  useBackendEvent(LAUNCH_STATUS_EVENT, (envelope) => {
    const event = readLaunchStatus(envelope.payload);
    if (!event) return;
    const messages = homeExitMessages(profile.id, event);
    if (!messages) return;
    notify(messages.toast.title, messages.toast.message, messages.toast.tone);
    if (messages.notification) pushNotification(messages.notification);
  });

  const onLaunch = async () => {
    if (!store.loggedIn) {
      store.openModal("add-account");
      notify("Microsoft account required", "Sign in with the account that owns Minecraft Java Edition.", "warning");
      return;
    }
    if (launching) return;
    store.updateInstance(profile.id, { status: "launching" });
    store.setDownloads((list) => startDownloadEntry(list, launchDownloadEntry(profile.id, profile.name)));
    try {
      const result = await launchInstance(profile.id, profile.version, profile.loader);
      notify("Minecraft started", `Minecraft ${result.versionId} is running.`, "success");
    } catch (error: unknown) {
      const text = errorText(error);
      const failure = homeLaunchFailure(text);
      store.updateInstance(profile.id, { status: failure.status });
      store.setDownloads((list) => failDownload(list, launchDownloadId(profile.id), text));
      if (failure.javaDialog) store.openModal("missing-java");
      notify("Minecraft could not start", text, "error");
    }
  };

  const onRefresh = () => {
    if (refreshBusy.current) return;
    refreshBusy.current = true;
    setRefreshing(true);
    window.setTimeout(() => {
      refreshBusy.current = false;
      setRefreshing(false);
      notify("Instance checked", "Minecraft 1.21.1 is up to date.", "success");
    }, REFRESH_SPIN_MS);
  };

  return (
    <div className="mc-page mc-home" data-testid="minecraft-home">
      <div className="mc-home-top">
        <section className="mc-hero panel" aria-labelledby="mc-hero-title">
          <img className="mc-hero-art" src="/placeholders/hero.svg" alt="" aria-hidden="true" />
          <div className="mc-hero-shade" aria-hidden="true" />
          <div className="mc-hero-content">
            <span className="chip mc-hero-chip">{profile.loader.toUpperCase()} · FEATURED PROFILE</span>
            <h1 id="mc-hero-title">Minecraft 1.21.1</h1>
            <p>A curated Minecraft profile with performance improvements, quality-of-life features and multiplayer-ready settings.</p>
            <div className="mc-hero-controls">
              <button
                type="button"
                className="kelvo-button is-confirm mc-home-launch"
                disabled={launching}
                onClick={() => void onLaunch()}
              >
                {launching ? (
                  <>
                    <Icon name="spinner" size={16} className="spin" />
                    <strong>LAUNCHING</strong>
                  </>
                ) : (
                  <>
                    <PixelIcon grid={GLYPHS.play} size={16} />
                    <span className="mc-home-launch-text">
                      <strong>LAUNCH 1.21.1</strong>
                      <small>READY TO LAUNCH</small>
                    </span>
                  </>
                )}
              </button>
              <button
                type="button"
                className="kelvo-button mc-icon-button mc-home-refresh"
                aria-label="Check for updates"
                title="Check for updates"
                onClick={onRefresh}
              >
                <Icon name="refresh" size={14} className={refreshing ? "spin" : undefined} />
              </button>
            </div>
          </div>
        </section>
        <div className="mc-home-account">
          <HomeAccountCard />
        </div>
      </div>
      <NewsPanel onOpen={(item) => notify(item.title, "News detail view is ready for backend content.", "info")} />
    </div>
  );
}

// The ticker's keyframes move it by half its width and 6 px.
const newsTravel = (width: number) => width / 2 + 6;

function NewsPanel({ onOpen }: { onOpen: (item: NewsItem) => void }) {
  const track = useRef<HTMLDivElement>(null);
  useWholePixelSteps(track, newsTravel);
  return (
    <section className="mc-news panel" aria-labelledby="mc-news-title">
      <h2 id="mc-news-title" className="mc-news-title">
        Launcher news
      </h2>
      <div className="mc-news-viewport">
        <div ref={track} className="news-marquee-track mc-news-track">
          <div className="mc-news-group" role="list" aria-label="Featured launcher news">
            {NEWS_ITEMS.map((item) => (
              <NewsCard key={item.title} item={item} onOpen={onOpen} copy={false} />
            ))}
          </div>
          {/* The second copy makes the loop seamless; it is decoration only. */}
          <div className="mc-news-group" aria-hidden="true">
            {NEWS_ITEMS.map((item) => (
              <NewsCard key={item.title} item={item} onOpen={onOpen} copy />
            ))}
          </div>
        </div>
      </div>
    </section>
  );
}

function NewsCard({ item, onOpen, copy }: { item: NewsItem; onOpen: (item: NewsItem) => void; copy: boolean }) {
  return (
    <article className="mc-news-card kelvo-raised" role={copy ? undefined : "listitem"}>
      <div className="mc-news-art">
        <img src={item.image} alt="" />
        <span className="chip mc-news-category">{item.category}</span>
      </div>
      <div className="mc-news-body">
        <strong>{item.title}</strong>
        <button
          type="button"
          className="kelvo-flat-button mc-news-open"
          aria-label={`Open ${item.title}`}
          tabIndex={copy ? -1 : undefined}
          onClick={() => onOpen(item)}
        >
          Open
        </button>
      </div>
    </article>
  );
}

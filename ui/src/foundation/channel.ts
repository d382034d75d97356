// Per-call channels: made by the page and passed as one argument of a
// command; the back end sends numbered messages and an end marker, and the
// handler receives the messages in their numbering order, each once. The
// channel is released after the end.

import { clientFor, registerChannel } from "./client";
import { bridgeObject } from "./transport";

export interface Channel {
  readonly id: number;
  /** How the channel travels as an argument. */
  toJSON(): { __kelvoChannel: number };
  /** Resolves once the end marker arrived and every message was handled. */
  readonly ended: Promise<void>;
}

export function createChannel<T = unknown>(onMessage: (message: T) => void): Channel {
  let markEnded: () => void = () => undefined;
  const ended = new Promise<void>((resolve) => {
    markEnded = resolve;
  });
  const receiver = registerChannel((m) => onMessage(m as T), () => markEnded());
  // The client reads the bridge's messages, channel messages among them.
  const bridge = bridgeObject();
  if (bridge) clientFor(bridge);
  return Object.freeze({
    id: receiver.id,
    toJSON: () => ({ __kelvoChannel: receiver.id }),
    ended,
  });
}

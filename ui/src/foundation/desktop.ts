// Calling the back end, and knowing whether the page runs inside the
// desktop app at all.

import { clientFor } from "./client";
import type { CommandArgs, CommandName, CommandResult } from "./commands";
import { bridgeObject } from "./transport";

/** The argument object may be left out only for commands that take none. */
export type ArgsTuple<K extends CommandName> =
  CommandArgs<K> extends Record<string, never> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

export const DESKTOP_ONLY_MESSAGE = "This feature needs the Kelvo desktop app.";

/** True when the shell's bridge object is in the page; asked anew at each call. */
export function isDesktopApp(): boolean {
  return bridgeObject() !== undefined;
}

/** The error a call outside the desktop app rejects with. */
export function desktopOnlyError(): Error {
  return new Error(DESKTOP_ONLY_MESSAGE);
}

/** What the player reads when the command layer refused an argument. */
export const VALUE_NOT_ACCEPTED_MESSAGE = "Kelvo Launcher could not do that: a value was not accepted.";

// The command layer's own refusal of an argument ("invalid args `port` for
// command `x`: …") is written for developers: it names keys and JSON types.
const ARGUMENT_ERROR = /^invalid args `[^`]*` for command `[^`]*`/;

/** True for the command layer's argument error, in either error form. */
export function isArgumentError(value: unknown): boolean {
  const text =
    typeof value === "string"
      ? value
      : typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string"
        ? (value as { message: string }).message
        : null;
  return text !== null && ARGUMENT_ERROR.test(text);
}

/**
 * The player's form of a rejection: an argument error becomes one plain
 * sentence (the detail goes to the log for whoever reads it); every other
 * error value passes unchanged.
 */
export function playerError(cmd: string, value: unknown): unknown {
  if (!isArgumentError(value)) return value;
  console.warn(`Kelvo Launcher refused the arguments of ${cmd}:`, value);
  if (typeof value === "string") return VALUE_NOT_ACCEPTED_MESSAGE;
  return { ...(value as object), message: VALUE_NOT_ACCEPTED_MESSAGE };
}

/**
 * Sends any command key (a back-end command or a shell command such as
 * "plugin:window|minimize"). Rejects with the error value as it came, except
 * that the command layer's argument error is put as one plain sentence.
 */
export function invokeRaw(cmd: string, args: object = {}): Promise<unknown> {
  const bridge = bridgeObject();
  if (!bridge) return Promise.reject(desktopOnlyError());
  return clientFor(bridge)
    .invoke(cmd, args)
    .catch((error: unknown) => Promise.reject(playerError(cmd, error)));
}

/**
 * Calls a back-end command with one object of camelCase arguments (empty
 * when omitted); rejects with the command's error value: a sentence, or
 * {code, message} for the sign-in and catalogue commands (an argument
 * refused by the command layer reads `VALUE_NOT_ACCEPTED_MESSAGE`).
 */
export function invokeCommand<K extends CommandName>(name: K, ...args: ArgsTuple<K>): Promise<CommandResult<K>> {
  return invokeRaw(name, args[0] ?? {}) as Promise<CommandResult<K>>;
}

/** Like `invokeCommand`, but outside the desktop app rejects at once and sends nothing. */
export function invokeDesktopOnly<K extends CommandName>(name: K, ...args: ArgsTuple<K>): Promise<CommandResult<K>> {
  if (!isDesktopApp()) return Promise.reject(desktopOnlyError());
  return invokeCommand(name, ...args);
}

/**
 * The browser-preview rule of a call site that answers a neutral value:
 * outside the desktop app `neutral` comes back and nothing is sent.
 */
export function desktopOrNeutral<T>(neutral: T, work: () => Promise<T>): Promise<T> {
  if (!isDesktopApp()) return Promise.resolve(neutral);
  return work();
}

/**
 * The browser-preview rule of a call site that refuses with its own
 * sentence (such as "Modpack import is available in the native launcher.").
 */
export function desktopOrRefuse<T>(sentence: string, work: () => Promise<T>): Promise<T> {
  if (!isDesktopApp()) return Promise.reject(new Error(sentence));
  return work();
}

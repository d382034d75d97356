// The argument table's vocabulary, and the TypeScript argument types derived
// from it: each subsystem's map declares its arguments once, as the program's
// command table prints them, and the call sites' types follow from that.

import type { Channel } from "../channel";

/** The JSON kind of one argument, as the command table prints it. */
export type ArgumentKind = "string" | "boolean" | "number" | "object" | "array" | "any" | "channel";

export interface ArgumentSpec {
  kind: ArgumentKind;
  optional?: true;
}

/** One command's arguments: camelCase key → its spec. */
export type ArgumentTable = Readonly<Record<string, ArgumentSpec>>;

/** The value type of each argument kind. */
interface KindValue {
  string: string;
  boolean: boolean;
  number: number;
  object: Record<string, unknown>;
  array: unknown[];
  any: unknown;
  channel: Channel;
}

type Flatten<T> = { [K in keyof T]: T[K] };

/**
 * The arguments object of a table: required keys, and optional ones marked
 * `optional`; a command without arguments takes an empty object only.
 */
export type ArgumentsOf<T extends ArgumentTable> = [keyof T] extends [never]
  ? Record<string, never>
  : Flatten<
      { -readonly [K in keyof T as T[K] extends { optional: true } ? never : K]: KindValue[T[K]["kind"]] } & {
        -readonly [K in keyof T as T[K] extends { optional: true } ? K : never]?: KindValue[T[K]["kind"]];
      }
    >;

/** A subsystem's argument map for exactly the commands of its answer map `R`. */
export type ArgumentMap<R> = { readonly [K in keyof R]: ArgumentTable };

// Turning failures into text. Plain-sentence errors are shown unchanged;
// the sign-in and catalogue commands answer a structured `UiError` that is
// read through a normaliser with a fixed fallback per command family.

/** The structured command error {code, message}. */
export interface UiError {
  code: string;
  message: string;
}

export const AUTH_FALLBACK: UiError = Object.freeze({
  code: "internal",
  message: "Authentication could not be completed.",
});
export const CATALOGUE_FALLBACK: UiError = Object.freeze({
  code: "internal",
  message: "The content search could not be completed.",
});

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** Keeps `code` and `message` when both are texts; the fallback otherwise. */
export function normalizeUiError(value: unknown, fallback: UiError): UiError {
  if (isRecord(value) && typeof value.code === "string" && typeof value.message === "string") {
    return { code: value.code, message: value.message };
  }
  return { code: fallback.code, message: fallback.message };
}

/** The sign-in family's normaliser. */
export function normalizeAuthError(value: unknown): UiError {
  return normalizeUiError(value, AUTH_FALLBACK);
}

/** The content catalogue's normaliser. */
export function normalizeCatalogError(value: unknown): UiError {
  return normalizeUiError(value, CATALOGUE_FALLBACK);
}

/** An error object gives its message; anything else its text form. */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (isRecord(value) && typeof value.message === "string") return value.message;
  if (typeof value === "string") return value;
  return String(value);
}

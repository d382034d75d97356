// A page failure's toast text, shared by the game pages: a back-end answer as
// it came, a page's own error as "Error: message".

export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return String(error);
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

/** Turns a rejection of the dashboard fetch or subscription into an Error. */
export function toDashboardError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  if (hasTextMessage(reason)) return new Error(reason.message);
  return new Error("An unknown dashboard error occurred");
}

/** The text a view shows for a rejected command: a CommandError's message or the shell's plain text. */
export function errorMessage(reason: unknown, fallback = "Something went wrong"): string {
  if (reason instanceof Error) return reason.message;
  if (hasTextMessage(reason)) return reason.message;
  if (typeof reason === "string") return reason;
  return fallback;
}

function hasTextMessage(value: unknown): value is { message: string } {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as { message?: unknown }).message === "string"
  );
}

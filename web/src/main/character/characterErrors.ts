// The words the Character view shows for a failed command. A rejection is a CommandError
// record {code, message} or, from the shell itself, a plain text.

export function codeOf(reason: unknown): string | undefined {
  const code = typeof reason === "object" && reason !== null ? (reason as { code?: unknown }).code : undefined;
  return typeof code === "string" ? code : undefined;
}

const byCode = (texts: Readonly<Record<string, string>>, reason: unknown): string | undefined => {
  const code = codeOf(reason);
  return code !== undefined && Object.hasOwn(texts, code) ? texts[code] : undefined;
};

const packageText = "The signed character package could not be verified or imported.";

const designTexts: Readonly<Record<string, string>> = {
  invalid_reference: "The reference image could not be read. Choose another PNG or JPEG image.",
  unsupported_reference_format: "Choose a PNG or JPEG reference image.",
  reference_too_large: "Reference image must be 8 MB or smaller.",
  invalid_reference_dimensions: "The reference image is too large to process. Choose a smaller image.",
  invalid_prompt: "The description contains unsupported characters. Revise it and try again.",
  unsafe_request: "These character details cannot be submitted. Revise them and try again.",
  inputs_locked: "Character creation has already started, so these details can no longer be changed.",
  network: "The character service could not be reached.",
};

/** A refused submission of a draft's details, by its code alone; the native message is never shown. */
export function designErrorText(reason: unknown): string {
  return byCode(designTexts, reason) ?? "Character details could not be submitted.";
}

/** The hook's error as the view shows it. */
export function characterErrorText(error: Error & { code?: string }): string {
  return error.code === "character_package" ? packageText : error.message;
}

const selectionTexts: Readonly<Record<string, string>> = {
  not_ready: "This character is not ready to import yet. Try again later.",
  character_package: packageText,
};

/** A refused choice in the library list. */
export function librarySelectionErrorText(reason: unknown): string {
  const known = byCode(selectionTexts, reason);
  if (known !== undefined) return known;
  if (typeof reason === "object" && reason !== null && "message" in reason) return String(reason.message);
  return "The character operation could not be completed. Try again.";
}

/** A refused candidate choice or reroll: the native text when there is one, else the fallback. */
export function actionErrorText(reason: unknown, fallback: string): string {
  const message = typeof reason === "object" && reason !== null ? (reason as { message?: unknown }).message : undefined;
  return typeof message === "string" ? message : fallback;
}

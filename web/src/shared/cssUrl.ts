// Every CSS url() built from data goes through here: only our own bundled
// assets and PNG data URLs are allowed, and the text is escaped for a
// double-quoted CSS string so it can never close the url() early.
const assetPath = /^\/assets\/[A-Za-z0-9._-]+$/;
const pngDataUrl = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;

export function isAllowedImageUrl(url: string): boolean {
  return assetPath.test(url) || pngDataUrl.test(url);
}

/** `url("...")` for an allowed image, or `none` for anything else. */
export function cssUrl(url: string): string {
  if (typeof url !== "string" || !isAllowedImageUrl(url)) return "none";
  const escaped = url.replace(/[\\"\n\r\f]/g, (ch) => `\\${ch.charCodeAt(0).toString(16)} `);
  return `url("${escaped}")`;
}

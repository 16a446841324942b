/** Calls an unsubscribe function without waiting for it; its outcome does not matter to the page. */
export function releaseListener(off: (() => unknown) | null | undefined): void {
  if (!off) return;
  try {
    void Promise.resolve(off()).catch(() => undefined);
  } catch {
    // A failed unlisten leaves nothing for the page to do.
  }
}

import { useLayoutEffect, useRef } from "react";

export interface ShellWarningsProps {
  error: Error | null;
  warning: string | null;
  onRetry: () => void;
  /** A fetch runs (the retry's, when one was asked for). */
  retrying?: boolean;
}

export function ShellWarnings({ error, warning, onRetry, retrying = false }: ShellWarningsProps) {
  // A fetch error's box goes while its retry runs; when the retry fails, the new box's Retry takes
  // the focus back, unless the user has moved on meanwhile.
  const retried = useRef(false);
  const retryButton = useRef<HTMLButtonElement | null>(null);
  useLayoutEffect(() => {
    if (retrying || !retried.current) return;
    retried.current = false;
    const active = document.activeElement;
    if (error && (active === null || active === document.body || active.hasAttribute("data-focus-fallback"))) {
      retryButton.current?.focus();
    }
  }, [error, retrying]);
  return (
    <>
      {error ? (
        <div className="shell-warning" role="alert">
          <span>{error.message}</span>
          <button
            ref={retryButton}
            type="button"
            onClick={() => {
              retried.current = true;
              onRetry();
            }}
          >
            Retry
          </button>
        </div>
      ) : null}
      {typeof warning === "string" && warning !== "" ? (
        <div className="shell-warning" role="alert">
          <span>{warning}</span>
        </div>
      ) : null}
    </>
  );
}

/** Whether `text` is already shown as one line of the snapshot's warning. */
const shownIn = (shownWarning: string | null, text: string) =>
  typeof shownWarning === "string" && shownWarning.split("\n").some((line) => line.trim() === text.trim());

/** The lines of `text` that the snapshot's warning box does not already show; null when none is left. */
export function notShownYet(text: string | null | undefined, shownWarning: string | null): string | null {
  if (typeof text !== "string") return null;
  const left = text.split("\n").filter((line) => line.trim() !== "" && !shownIn(shownWarning, line));
  return left.length > 0 ? left.join("\n") : null;
}

/**
 * The latest application warning, or else the update watcher's note. A warning that the snapshot's
 * warning box already shows is not repeated; the note stays hidden behind it as behind any warning.
 */
export function WarningBox({
  warning,
  note,
  shownWarning = null,
}: {
  warning: string | null;
  note: string | null;
  shownWarning?: string | null;
}) {
  if (warning !== null && shownIn(shownWarning, warning)) return null;
  const text = warning ?? note;
  if (text === null) return null;
  return (
    <div className="shell-warning" role="alert">
      <span>{text}</span>
    </div>
  );
}

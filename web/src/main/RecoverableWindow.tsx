import { useLayoutEffect, useState } from "react";
import type { ReactNode } from "react";
import { ErrorBoundary } from "../shared/ErrorBoundary";

/** Keeps the window usable after a render failure: Try Again mounts the page afresh. */
export function RecoverableWindow({ children }: { children: ReactNode }) {
  const [attempt, setAttempt] = useState(0);
  const fallback = (
    <main className="app-state">
      <div className="state-mark" aria-hidden="true">
        !
      </div>
      <h1>Tovarindle could not open</h1>
      <p role="alert">Something went wrong</p>
      <button type="button" data-variant="primary" onClick={() => setAttempt((n) => n + 1)}>
        Try Again
      </button>
    </main>
  );
  return (
    <ErrorBoundary fallback={fallback} resetKey={attempt}>
      <ChildrenAt key={attempt} again={attempt > 0}>
        {children}
      </ChildrenAt>
    </ErrorBoundary>
  );
}

function ChildrenAt({ children, again }: { children: ReactNode; again: boolean }) {
  // Try Again went with the failure state: the page mounted afresh takes the focus.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (again && (active === null || active === document.body)) {
      document.querySelector<HTMLElement>("[data-focus-fallback]")?.focus();
    }
  }, [again]);
  return <>{children}</>;
}

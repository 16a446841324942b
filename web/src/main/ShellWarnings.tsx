export interface ShellWarningsProps {
  error: Error | null;
  warning: string | null;
  onRetry: () => void;
}

export function ShellWarnings({ error, warning, onRetry }: ShellWarningsProps) {
  return (
    <>
      {error ? (
        <div className="shell-warning" role="alert">
          <span>{error.message}</span>
          <button type="button" onClick={onRetry}>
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

/** The latest application warning, or else the update watcher's note. */
export function WarningBox({ warning, note }: { warning: string | null; note: string | null }) {
  const text = warning ?? note;
  if (text === null) return null;
  return (
    <div className="shell-warning" role="alert">
      <span>{text}</span>
    </div>
  );
}

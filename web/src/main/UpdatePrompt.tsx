import { useRef, useState } from "react";
import { commandApi } from "../ipc";
import type { AvailableUpdateSnapshot, InstallDisposition, InstallStatus } from "../ipc";
import { errorMessage } from "./errors";
import { useLatest } from "./viewHooks";

type ShownStatus = InstallStatus | "commandPending" | "restartRequested";

export interface UpdatePromptProps {
  snapshot: AvailableUpdateSnapshot;
  onLater: () => void;
  onInstallSettled: () => void;
}

/** The release date as a calendar day, read in UTC so it never shifts with the user's zone. */
export function releaseDateText(date: string | null | undefined): string | null {
  if (!date) return null;
  const match = /^\d{4}-\d{2}-\d{2}/.exec(date);
  if (!match) return date;
  const day = new Date(`${match[0]}T00:00:00Z`);
  if (Number.isNaN(day.getTime())) return date;
  return day.toLocaleDateString("en-US", { day: "numeric", month: "long", year: "numeric", timeZone: "UTC" });
}

const statusAfterInstall: Record<InstallDisposition, ShownStatus> = {
  deferredUntilReminder: "deferredUntilReminder",
  restartDeferred: "installedAwaitingRestart",
  restartRequested: "restartRequested",
};

const buttonText: Record<ShownStatus, string> = {
  commandPending: "Installing update…",
  installing: "Installing update…",
  restartRequested: "Restarting Tovarindle…",
  installedAwaitingRestart: "Installed — restart when reminder closes",
  deferredUntilReminder: "Queued until reminder closes",
  available: "Install and Restart",
};

/**
 * Shows one update state. It takes the state's status and error only when it mounts: the main
 * window keys it by version, status, error and revision, so a changed state mounts a new prompt.
 */
export function UpdatePrompt({ snapshot, onLater, onInstallSettled }: UpdatePromptProps) {
  const [status, setStatus] = useState<ShownStatus>(snapshot.installStatus);
  const [error, setError] = useState<string | null>(snapshot.error);
  const installRunning = useRef(false);
  const settled = useLatest(onInstallSettled);

  const { version } = snapshot.update;

  const install = async () => {
    if (installRunning.current) return;
    installRunning.current = true;
    setStatus("commandPending");
    setError(null);
    try {
      const disposition = await commandApi.installUpdate(version);
      setStatus(statusAfterInstall[disposition] ?? "available");
      installRunning.current = false;
    } catch (reason) {
      installRunning.current = false;
      setStatus("available");
      setError(errorMessage(reason, "Update installation failed"));
    }
    settled.current();
  };

  const date = releaseDateText(snapshot.update.date);
  const notes = snapshot.update.body?.trim() || "Release notes are not available.";
  const usable = status === "available";

  return (
    <section className="update-prompt" aria-labelledby="update-prompt-heading" aria-live="polite">
      <div className="update-prompt__copy">
        <p className="eyebrow">Software update</p>
        <h2 id="update-prompt-heading">Update {version} available</h2>
        {date !== null ? <p className="update-prompt__date">Released {date}</p> : null}
        <p className="update-prompt__notes">{notes}</p>
        {error !== null ? (
          <p className="inline-error" role="alert">
            {error}
          </p>
        ) : null}
      </div>
      <div className="update-prompt__actions">
        <button type="button" disabled={!usable} onClick={onLater}>
          Later
        </button>
        <button type="button" data-variant="primary" disabled={!usable} onClick={() => void install()}>
          {buttonText[status]}
        </button>
      </div>
    </section>
  );
}

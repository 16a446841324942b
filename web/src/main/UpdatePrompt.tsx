import { useLayoutEffect, useRef, useState } from "react";
import { commandApi } from "../ipc";
import type { AvailableUpdateSnapshot, InstallDisposition, InstallStatus } from "../ipc";
import { errorMessage } from "./errors";
import { unavailable } from "./focus";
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

/** What a new update state resets the prompt from. */
const stateKey = ({ update, installStatus, error, revision }: AvailableUpdateSnapshot) =>
  JSON.stringify([update.version, installStatus, error, revision]);

/**
 * Shows one update state. A changed state (version, status, error or revision) starts the prompt
 * afresh from it within the same render, so its buttons, and the focus on one, stay in place.
 */
export function UpdatePrompt({ snapshot, onLater, onInstallSettled }: UpdatePromptProps) {
  const key = stateKey(snapshot);
  const [shown, setShown] = useState<{ key: string; status: ShownStatus; error: string | null }>(() => ({
    key,
    status: snapshot.installStatus,
    error: snapshot.error,
  }));
  const installRunning = useRef(false);
  // An install started under an older state answers into nothing: the newer state wins.
  const generation = useRef(0);
  const settled = useLatest(onInstallSettled);

  let { status, error } = shown;
  if (shown.key !== key) {
    status = snapshot.installStatus;
    error = snapshot.error;
    setShown({ key, status, error });
  }
  useLayoutEffect(() => {
    generation.current += 1;
    installRunning.current = false;
  }, [key]);
  const show = (next: { status: ShownStatus; error: string | null }) => setShown({ key, ...next });

  const { version } = snapshot.update;

  const install = async () => {
    if (installRunning.current) return;
    installRunning.current = true;
    const started = generation.current;
    show({ status: "commandPending", error: null });
    try {
      const disposition = await commandApi.installUpdate(version);
      if (generation.current === started) {
        installRunning.current = false;
        show({ status: statusAfterInstall[disposition] ?? "available", error: null });
      }
    } catch (reason) {
      if (generation.current === started) {
        installRunning.current = false;
        show({ status: "available", error: errorMessage(reason, "Update installation failed") });
      }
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
        <button type="button" {...unavailable(!usable)} onClick={onLater}>
          Later
        </button>
        <button type="button" data-variant="primary" {...unavailable(!usable)} onClick={() => void install()}>
          {buttonText[status]}
        </button>
      </div>
    </section>
  );
}

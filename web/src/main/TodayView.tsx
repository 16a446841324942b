import { useEffect, useRef, useState } from "react";
import { commandApi } from "../ipc";
import type { DashboardSnapshot } from "../ipc";
import { errorMessage } from "./errors";
import { focusFallback, unavailable } from "./focus";
import { InlineError, useLatest, useMounted } from "./viewHooks";
import { msUntilAfterMidnight, nextReminderText, todayCountText } from "./todayText";

export const manualLogCooldownMs = 10_000;
const countPopMs = 450;

export interface TodayViewProps {
  snapshot: DashboardSnapshot;
  beginSnapshotCommand?: () => number;
  onSnapshot?: (snapshot: DashboardSnapshot, token: number) => void;
  dashboardRevision?: number;
  now?: Date;
  isActive?: boolean;
}

type PauseAction = "pause" | "resume";

export function TodayView({
  snapshot,
  beginSnapshotCommand,
  onSnapshot,
  dashboardRevision = 0,
  now,
  isActive = true,
}: TodayViewProps) {
  const [currentTime, setCurrentTime] = useState<Date>(() => now ?? new Date());
  const [logging, setLogging] = useState(false);
  const loggingRef = useRef(false);
  const [pauseAction, setPauseAction] = useState<PauseAction | null>(null);
  const pauseActionRef = useRef<PauseAction | null>(null);
  const [cooldownDeadline, setCooldownDeadline] = useState<number | null>(null);
  const cooldownRef = useRef<number | null>(null);
  const [countChanged, setCountChanged] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const currentRevision = useLatest(dashboardRevision);
  const lastForwardedToken = useRef(0);
  const localTokens = useRef(0);
  const lastSeenCount = useRef(snapshot.todaySnackCount);
  const mounted = useMounted();

  const takeToken = () => (beginSnapshotCommand ? beginSnapshotCommand() : ++localTokens.current);

  const forward = (result: DashboardSnapshot, token: number, revision: number) => {
    if (revision !== currentRevision.current || token <= lastForwardedToken.current) return;
    lastForwardedToken.current = token;
    onSnapshot?.(result, token);
  };

  // The texts are written against a clock that moves on by itself just after each midnight.
  const nowMs = now?.getTime();
  useEffect(() => {
    if (nowMs !== undefined) {
      setCurrentTime(new Date(nowMs));
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const step = () => {
      const present = new Date();
      setCurrentTime(present);
      timer = setTimeout(step, msUntilAfterMidnight(present));
    };
    step();
    return () => clearTimeout(timer);
  }, [dashboardRevision, nowMs]);

  useEffect(() => {
    if (cooldownDeadline === null) return;
    const remaining = cooldownDeadline - Date.now();
    const clear = () => {
      cooldownRef.current = null;
      setCooldownDeadline(null);
    };
    if (remaining <= 0) {
      clear();
      return;
    }
    const timer = setTimeout(clear, remaining);
    return () => clearTimeout(timer);
  }, [cooldownDeadline]);

  useEffect(() => {
    if (snapshot.todaySnackCount === lastSeenCount.current) return;
    lastSeenCount.current = snapshot.todaySnackCount;
    setCountChanged(true);
    const timer = setTimeout(() => setCountChanged(false), countPopMs);
    return () => clearTimeout(timer);
  }, [snapshot.todaySnackCount]);

  const logSquats = async () => {
    if (loggingRef.current || cooldownRef.current !== null) return;
    loggingRef.current = true;
    setLogging(true);
    setError(null);
    const token = takeToken();
    const revision = currentRevision.current;
    try {
      const result = await commandApi.logManualSquats();
      if (mounted.current) {
        const deadline = Date.now() + manualLogCooldownMs;
        cooldownRef.current = deadline;
        setCooldownDeadline(deadline);
      }
      forward(result, token, revision);
    } catch (reason) {
      if (mounted.current) setError(errorMessage(reason));
    } finally {
      loggingRef.current = false;
      if (mounted.current) setLogging(false);
    }
  };

  const togglePause = async () => {
    if (pauseActionRef.current !== null) return;
    const action: PauseAction = snapshot.pausedUntilMs === null ? "pause" : "resume";
    pauseActionRef.current = action;
    setPauseAction(action);
    setError(null);
    const token = takeToken();
    const revision = currentRevision.current;
    try {
      const result =
        action === "pause" ? await commandApi.pauseUntilTomorrow() : await commandApi.resumeReminders();
      forward(result, token, revision);
    } catch (reason) {
      if (mounted.current) setError(errorMessage(reason));
    } finally {
      pauseActionRef.current = null;
      if (mounted.current) setPauseAction(null);
    }
  };

  const paused = snapshot.pausedUntilMs !== null;
  const status = paused
    ? "Reminders paused until tomorrow"
    : nextReminderText(snapshot.nextReminderMs, currentTime);
  const pauseLabel = paused ? "Resume Reminders" : "Pause Until Tomorrow";
  const pauseBusyLabel = pauseAction === "pause" ? "Pausing…" : "Resuming…";
  const pauseBusyAria = pauseAction === "pause" ? "Pausing Reminders" : "Resuming Reminders";

  return (
    <section className="today-view" aria-labelledby="today-title">
      <div className="today-card">
        <p className="eyebrow">Today</p>
        <h1
          id="today-title"
          className={countChanged ? "today-count today-count--changed" : "today-count"}
          aria-live="polite"
          aria-atomic="true"
          {...focusFallback}
        >
          {todayCountText(snapshot.todaySnackCount)}
        </h1>
        <p className="today-status" aria-live="polite" aria-atomic="true">
          {status}
        </p>
        <div className="today-actions">
          <button
            type="button"
            data-variant="primary"
            className={
              cooldownDeadline !== null
                ? "today-log-button today-log-button--cooldown"
                : "today-log-button"
            }
            {...unavailable(logging || cooldownDeadline !== null)}
            aria-label={logging ? "Logging 10 Squats" : "Log 10 Squats"}
            data-widest-label="Log 10 Squats"
            onClick={() => void logSquats()}
          >
            <span className="today-log-button__label">{logging ? "Logging…" : "Log 10 Squats"}</span>
            {cooldownDeadline !== null ? (
              <ManualLogCooldown
                key={`${cooldownDeadline}-${isActive ? "active" : "inactive"}`}
                deadlineMs={cooldownDeadline}
              />
            ) : null}
          </button>
          <button
            type="button"
            {...unavailable(pauseAction !== null)}
            aria-label={pauseAction !== null ? pauseBusyAria : pauseLabel}
            data-widest-label="Pause Until Tomorrow"
            onClick={() => void togglePause()}
          >
            <span>{pauseAction !== null ? pauseBusyLabel : pauseLabel}</span>
          </button>
        </div>
        <InlineError text={error} />
      </div>
    </section>
  );
}

/**
 * The shrinking overlay of the log button. Its delay is fixed when it mounts, so a remount
 * (the route shown again) continues from the time already elapsed instead of restarting.
 */
export function ManualLogCooldown({ deadlineMs }: { deadlineMs: number }) {
  const [delay] = useState(() => {
    const start = deadlineMs - manualLogCooldownMs;
    const elapsed = Math.min(manualLogCooldownMs, Math.max(0, Date.now() - start));
    return elapsed === 0 ? "0ms" : `-${elapsed}ms`;
  });
  return (
    <span aria-hidden="true" className="today-log-button__cooldown" style={{ animationDelay: delay }} />
  );
}

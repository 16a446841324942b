import { useEffect } from "react";
import type { MutableRefObject } from "react";
import { commandApi, onApplicationWarning, onUpdateAvailable } from "../ipc";
import type { AvailableUpdateSnapshot } from "../ipc";
import { releaseListener } from "./unsubscribe";

export const updateStatusNote = "Update status unavailable. Retrying…";
export const updateRetryMs = 250;

export interface UpdateWatcherSinks {
  setUpdateSnapshot: (snapshot: AvailableUpdateSnapshot | null) => void;
  setUpdateNote: (note: string | null) => void;
  setLatestWarning: (warning: string) => void;
  requery: MutableRefObject<(() => void) | null>;
  later: MutableRefObject<(() => void) | null>;
}

/**
 * Learns of updates from "update-available", reads the update state one query at a time,
 * polls it while an install is under way and retries while it cannot be read. It also keeps
 * the window's latest application warning.
 */
export function useUpdateWatcher(sinks: UpdateWatcherSinks): void {
  const { setUpdateSnapshot, setUpdateNote, setLatestWarning, requery, later } = sinks;
  useEffect(() => {
    let alive = true;
    let updateOff: (() => unknown) | null = null;
    let warningOff: (() => unknown) | null = null;
    let updateSubscribeRetry: ReturnType<typeof setTimeout> | null = null;
    let warningSubscribeRetry: ReturnType<typeof setTimeout> | null = null;
    let queryRetry: ReturnType<typeof setTimeout> | null = null;
    let poll: ReturnType<typeof setTimeout> | null = null;
    let queryInFlight = false;
    let queryAgain = false;
    let dismissed = false;
    let eventCount = 0;
    let lastAccepted: AvailableUpdateSnapshot | null | undefined;

    const schedulePoll = (snapshot: AvailableUpdateSnapshot | null) => {
      if (poll !== null) clearTimeout(poll);
      poll = null;
      if (snapshot && snapshot.installStatus !== "available" && alive) {
        poll = setTimeout(() => {
          poll = null;
          void query();
        }, updateRetryMs);
      }
    };

    const isNotNewer = (o: AvailableUpdateSnapshot, accepted: AvailableUpdateSnapshot) =>
      o.revision < accepted.revision ||
      (o.revision === accepted.revision && o.update.version === accepted.update.version);

    const query = async (): Promise<void> => {
      if (!alive || updateOff === null || dismissed) return;
      if (queryInFlight) {
        queryAgain = true;
        return;
      }
      queryInFlight = true;
      const e = eventCount;
      try {
        const o = await commandApi.getAvailableUpdate();
        if (alive && !dismissed) {
          if (eventCount !== e) {
            queryAgain = true;
          } else if (o && lastAccepted && isNotNewer(o, lastAccepted)) {
            schedulePoll(lastAccepted);
            setUpdateNote(null);
          } else {
            lastAccepted = o;
            setUpdateSnapshot(o);
            schedulePoll(o);
            setUpdateNote(null);
          }
        }
      } catch {
        if (alive) {
          setUpdateNote(updateStatusNote);
          if (queryRetry === null) {
            queryRetry = setTimeout(() => {
              queryRetry = null;
              void query();
            }, updateRetryMs);
          }
        }
      }
      queryInFlight = false;
      if (alive && queryAgain) {
        queryAgain = false;
        void query();
      }
    };

    const subscribeUpdates = async () => {
      if (!alive || updateOff !== null) return;
      try {
        const off = await onUpdateAvailable(() => {
          if (!alive) return;
          dismissed = false;
          eventCount += 1;
          void query();
        });
        if (!alive) {
          releaseListener(off);
          return;
        }
        updateOff = off;
        void query();
      } catch {
        if (!alive) return;
        setUpdateNote(updateStatusNote);
        if (updateSubscribeRetry === null) {
          updateSubscribeRetry = setTimeout(() => {
            updateSubscribeRetry = null;
            void subscribeUpdates();
          }, updateRetryMs);
        }
      }
    };

    const subscribeWarnings = async () => {
      if (!alive || warningOff !== null) return;
      try {
        const off = await onApplicationWarning((payload: unknown) => {
          // Only a text is a warning; anything else would not render.
          if (!alive || typeof payload !== "string") return;
          setLatestWarning(payload);
          if (payload.toLowerCase().includes("update")) {
            dismissed = false;
            void query();
          }
        });
        if (!alive) {
          releaseListener(off);
          return;
        }
        warningOff = off;
      } catch {
        if (alive && warningSubscribeRetry === null) {
          warningSubscribeRetry = setTimeout(() => {
            warningSubscribeRetry = null;
            void subscribeWarnings();
          }, updateRetryMs);
        }
      }
    };

    requery.current = () => void query();
    later.current = () => {
      dismissed = true;
      queryAgain = false;
      if (poll !== null) clearTimeout(poll);
      if (queryRetry !== null) clearTimeout(queryRetry);
      poll = null;
      queryRetry = null;
      // Forget what was shown: the same update must be able to bring the prompt back.
      lastAccepted = undefined;
      setUpdateSnapshot(null);
    };

    void subscribeUpdates();
    void subscribeWarnings();

    return () => {
      alive = false;
      for (const timer of [updateSubscribeRetry, warningSubscribeRetry, queryRetry, poll]) {
        if (timer !== null) clearTimeout(timer);
      }
      requery.current = null;
      later.current = null;
      releaseListener(updateOff);
      releaseListener(warningOff);
      updateOff = null;
      warningOff = null;
    };
  }, [setUpdateSnapshot, setUpdateNote, setLatestWarning, requery, later]);
}

import { useCallback, useEffect, useRef, useState } from "react";
import { commandApi, onDashboardChanged } from "../ipc";
import type { DashboardSnapshot } from "../ipc";
import { toDashboardError } from "./errors";
import { releaseListener } from "./unsubscribe";

export interface DashboardState {
  snapshot: DashboardSnapshot | null;
  loading: boolean;
  error: Error | null;
  refresh: () => Promise<void>;
}

/**
 * Keeps the page in step with the native dashboard. It subscribes to "dashboard-changed" before
 * fetching, so no change published in between is lost, and an event always wins over a fetch
 * that is still running.
 */
export function useDashboard(): DashboardState {
  const [snapshot, setSnapshot] = useState<DashboardSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [fetchError, setFetchError] = useState<Error | null>(null);
  const [listenerError, setListenerError] = useState<Error | null>(null);

  const mounted = useRef(false);
  const generation = useRef(0);
  const requestCounter = useRef(0);
  const unsubscribe = useRef<(() => unknown) | null>(null);
  const attempt = useRef<Promise<void> | null>(null);

  const ensureSubscribed = useCallback((): Promise<void> => {
    if (!mounted.current || unsubscribe.current) return Promise.resolve();
    if (attempt.current) return attempt.current;
    const g = generation.current;
    const run = async () => {
      try {
        const off = await onDashboardChanged((payload: DashboardSnapshot) => {
          if (!mounted.current || generation.current !== g) return;
          requestCounter.current += 1;
          setSnapshot(payload);
          setLoading(false);
          setFetchError(null);
        });
        if (!mounted.current || generation.current !== g) {
          releaseListener(off);
        } else {
          unsubscribe.current = off;
          setListenerError(null);
        }
      } catch (reason) {
        if (mounted.current && generation.current === g) setListenerError(toDashboardError(reason));
      } finally {
        if (attempt.current === current) attempt.current = null;
      }
    };
    // Started after the assignment below, so the attempt can always recognise itself.
    const current: Promise<void> = Promise.resolve().then(run);
    attempt.current = current;
    return current;
  }, []);

  const refresh = useCallback(async (): Promise<void> => {
    const n = ++requestCounter.current;
    if (mounted.current) {
      setLoading(true);
      setFetchError(null);
    }
    await ensureSubscribed();
    if (!mounted.current || requestCounter.current !== n) return;
    const isCurrent = () => mounted.current && requestCounter.current === n;
    try {
      const result = await commandApi.getDashboard();
      if (isCurrent()) {
        setSnapshot(result);
        setFetchError(null);
      }
    } catch (reason) {
      if (isCurrent()) setFetchError(toDashboardError(reason));
    }
    if (isCurrent()) setLoading(false);
  }, [ensureSubscribed]);

  useEffect(() => {
    mounted.current = true;
    generation.current += 1;
    void refresh();
    return () => {
      mounted.current = false;
      generation.current += 1;
      requestCounter.current += 1;
      attempt.current = null;
      const off = unsubscribe.current;
      unsubscribe.current = null;
      releaseListener(off);
    };
  }, [refresh]);

  return { snapshot, loading, error: fetchError ?? listenerError, refresh };
}

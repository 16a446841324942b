import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  commandApi,
  onCharacterLibraryChanged,
  onCharacterResumeError,
  onCharacterStateChanged,
} from "../../ipc";
import type { CharacterSnapshot, CharacterStatus, PendingDraftSummary, Unsubscribe } from "../../ipc";
import { releaseListener } from "../unsubscribe";
import { codeOf } from "./characterErrors";

/** An Error that keeps the `code` of the command failure it came from. */
export type CharacterError = Error & { code?: string };

export type CharacterStatuses = ReadonlyMap<string, CharacterStatus>;

export interface CharactersState {
  snapshot: CharacterSnapshot | null;
  statuses: CharacterStatuses;
  loading: boolean;
  error: CharacterError | null;
  refresh: () => Promise<CharacterSnapshot | null>;
  updateStatus: (status: CharacterStatus) => void;
  actionRequired: boolean;
}

export const pollIntervalMs = 5_000;
export const subscribeRetryMs = 250;
const maxBackoffMs = 60_000;

const isTerminal = (status: string) => status === "failed";
const isWaitingForUser = (status: string) => status === "awaitingSelection" || status === "actionRequired";

/** The stored status when it is terminal, else the latest fetched one, else the stored one. */
export function effectivePendingStatus(draft: PendingDraftSummary, statuses: CharacterStatuses): string {
  if (isTerminal(draft.lastPublicStatus)) return draft.lastPublicStatus;
  return statuses.get(draft.characterId)?.status ?? draft.lastPublicStatus;
}

const isRefreshable = (status: string) => status !== "draft" && !isTerminal(status);

export function isRunningStatus(status: string, selectedCandidateId: string | null): boolean {
  if (!isRefreshable(status)) return false;
  return !isWaitingForUser(status) || (status === "awaitingSelection" && selectedCandidateId !== null);
}

export function hasRunningDraft(snapshot: CharacterSnapshot | null, statuses: CharacterStatuses): boolean {
  if (!snapshot) return false;
  return snapshot.pending.some((draft) =>
    isRunningStatus(
      effectivePendingStatus(draft, statuses),
      statuses.get(draft.characterId)?.selectedCandidateId ?? null,
    ),
  );
}

/** Some draft waits for the user: it needs attention, or offers candidates and none is chosen. */
export function needsAction(snapshot: CharacterSnapshot | null, statuses: CharacterStatuses): boolean {
  if (!snapshot) return false;
  return snapshot.pending.some((draft) => {
    const entry = statuses.get(draft.characterId);
    const shown = entry?.status ?? draft.lastPublicStatus;
    return shown === "actionRequired" || (shown === "awaitingSelection" && (entry?.selectedCandidateId ?? null) === null);
  });
}

/** The wait after `failures` network failures in a row: doubling from 10 s up to 60 s, ±20 %. */
export function pollBackoffDelay(failures: number, random: () => number = Math.random): number {
  const base = Math.min(maxBackoffMs, pollIntervalMs * 2 ** Math.max(1, failures));
  return Math.min(maxBackoffMs, Math.floor(base * (0.8 + 0.4 * random()) + 0.5));
}

export function toCharacterError(value: unknown): CharacterError {
  let message = "Character status is unavailable.";
  if (typeof value === "string") message = value;
  else if (typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string") {
    message = (value as { message: string }).message;
  }
  const error: CharacterError = new Error(message);
  const code = codeOf(value);
  if (code !== undefined) error.code = code;
  return error;
}

export interface SingleFlight<T> {
  request(): Promise<T | null>;
}

/**
 * Runs one job at a time. Requests made while it runs fold into exactly one more run, and every
 * caller that joined gets the result of the last run.
 */
export function createSingleFlight<T>(isActive: () => boolean, run: () => Promise<T>): SingleFlight<T> {
  let inFlight: Promise<T | null> | null = null;
  let rerunRequested = false;
  const loop = async (): Promise<T | null> => {
    try {
      while (isActive()) {
        rerunRequested = false;
        const result = await run();
        if (!isActive()) return null;
        if (!rerunRequested) return result;
      }
      return null;
    } finally {
      inFlight = null;
    }
  };
  return {
    request() {
      if (!isActive()) return Promise.resolve(null);
      if (inFlight) {
        rerunRequested = true;
        return inFlight;
      }
      inFlight = loop();
      return inFlight;
    },
  };
}

type Timer = ReturnType<typeof setTimeout>;

interface Subscription {
  listen: (handler: () => void) => Promise<Unsubscribe>;
  /** A subscription that succeeds only on a retry may have missed a change, so it reloads. */
  reloadsWhenLate: boolean;
  off: Unsubscribe | null;
  retry: Timer | null;
}

/** The working state of one enabled period; every timer and late callback reads it. */
interface Period {
  alive: boolean;
  flight: SingleFlight<CharacterSnapshot | null>;
  pollTimer: Timer | null;
  networkFailures: number;
  vaultBlocked: boolean;
  subscriptions: Subscription[];
  schedule: (delay: number, forced?: boolean) => void;
  clearPoll: () => void;
}

const noSnapshot = () => Promise.resolve(null);

/**
 * The Character route's data: the character snapshot and a fresh status of every draft that is
 * still being created. One refresh pass runs at a time; it polls while the route is shown and a
 * creation runs, backs off after network failures and stops while the credential vault is locked.
 */
export function useCharacters(active: boolean, enabled = true): CharactersState {
  const [snapshot, setSnapshot] = useState<CharacterSnapshot | null>(null);
  const [statuses, setStatuses] = useState<CharacterStatuses>(() => new Map());
  const [loading, setLoading] = useState(enabled);
  const [error, setError] = useState<CharacterError | null>(null);

  // Timers and passes read these, never a render's values.
  const latestSnapshot = useRef<CharacterSnapshot | null>(null);
  const latestStatuses = useRef<CharacterStatuses>(statuses);
  const latestActive = useRef(active);
  const period = useRef<Period | null>(null);

  const storeStatuses = useCallback((next: CharacterStatuses) => {
    latestStatuses.current = next;
    setStatuses(next);
  }, []);

  // Declared before the enabled period, so a period that starts in the same commit sees `active`.
  useEffect(() => {
    latestActive.current = active;
    const p = period.current;
    if (!p) return;
    p.clearPoll();
    if (active && hasRunningDraft(latestSnapshot.current, latestStatuses.current)) p.schedule(pollIntervalMs);
  }, [active]);

  useEffect(() => {
    if (!enabled) {
      setLoading(false);
      return;
    }
    const p: Period = {
      alive: true,
      // A pass reports its own failures; this only keeps `refresh` from ever rejecting.
      flight: createSingleFlight(() => p.alive, () => pass().catch((reason: unknown) => fail(reason, null))),
      pollTimer: null,
      networkFailures: 0,
      vaultBlocked: false,
      subscriptions: [
        { listen: onCharacterStateChanged, reloadsWhenLate: true, off: null, retry: null },
        { listen: onCharacterLibraryChanged, reloadsWhenLate: true, off: null, retry: null },
        { listen: onCharacterResumeError, reloadsWhenLate: false, off: null, retry: null },
      ],
      clearPoll: () => {
        if (p.pollTimer !== null) clearTimeout(p.pollTimer);
        p.pollTimer = null;
      },
      schedule: (delay, forced = false) => {
        p.clearPoll();
        if (!p.alive || !latestActive.current || p.vaultBlocked) return;
        if (!forced && !hasRunningDraft(latestSnapshot.current, latestStatuses.current)) return;
        p.pollTimer = setTimeout(() => {
          p.pollTimer = null;
          void p.flight.request();
        }, delay);
      },
    };
    period.current = p;
    setLoading(true);

    const fail = (reason: unknown, loaded: CharacterSnapshot | null): CharacterSnapshot | null => {
      if (!p.alive) return null;
      const network = codeOf(reason) === "network";
      if (network) p.networkFailures += 1;
      setError(toCharacterError(reason));
      setLoading(false);
      p.schedule(network ? pollBackoffDelay(p.networkFailures) : pollIntervalMs, latestSnapshot.current === null);
      return loaded;
    };

    const pass = async (): Promise<CharacterSnapshot | null> => {
      p.clearPoll();
      let loaded: CharacterSnapshot;
      try {
        loaded = await commandApi.getCharacterSnapshot();
      } catch (reason) {
        return fail(reason, null);
      }
      if (!p.alive) return null;
      latestSnapshot.current = loaded;
      setSnapshot(loaded);

      const known = latestStatuses.current;
      const chosen = loaded.pending.filter((draft) => isRefreshable(effectivePendingStatus(draft, known)));
      const results = await Promise.allSettled(
        chosen.map((draft) => commandApi.refreshCharacterStatus(draft.characterId)),
      );
      if (!p.alive) return null;

      // Built from what is known now: a status recorded during the pass survives unless this
      // pass fetched a fresher one for the same draft.
      const stillPending = new Set(
        loaded.pending.filter((draft) => !isTerminal(draft.lastPublicStatus)).map((draft) => draft.characterId),
      );
      const next = new Map([...latestStatuses.current].filter(([id]) => stillPending.has(id)));
      const failures: unknown[] = [];
      for (const result of results) {
        if (result.status === "fulfilled") next.set(result.value.characterId, result.value);
        else failures.push(result.reason);
      }
      storeStatuses(next);

      if (failures.length > 0) {
        const reason =
          failures.find((f) => codeOf(f) === "credential_vault") ??
          failures.find((f) => codeOf(f) === "network") ??
          failures[0];
        p.vaultBlocked = codeOf(reason) === "credential_vault";
        return fail(reason, loaded);
      }
      p.vaultBlocked = false;
      p.networkFailures = 0;
      setError(null);
      setLoading(false);
      p.schedule(pollIntervalMs);
      return loaded;
    };

    const subscribe = async (subscription: Subscription, retry: boolean): Promise<void> => {
      if (!p.alive || subscription.off) return;
      try {
        const off = await subscription.listen(() => void p.flight.request());
        if (!p.alive) {
          releaseListener(off);
          return;
        }
        subscription.off = off;
        if (retry && subscription.reloadsWhenLate) void p.flight.request();
      } catch {
        if (p.alive && subscription.retry === null) {
          subscription.retry = setTimeout(() => {
            subscription.retry = null;
            void subscribe(subscription, true);
          }, subscribeRetryMs);
        }
      }
    };

    void Promise.all(p.subscriptions.map((subscription) => subscribe(subscription, false))).then(
      () => void p.flight.request(),
    );

    return () => {
      p.alive = false;
      p.clearPoll();
      for (const subscription of p.subscriptions) {
        if (subscription.retry !== null) clearTimeout(subscription.retry);
        subscription.retry = null;
        releaseListener(subscription.off);
        subscription.off = null;
      }
      if (period.current === p) period.current = null;
    };
  }, [enabled, storeStatuses]);

  const refresh = useCallback(() => period.current?.flight.request() ?? noSnapshot(), []);

  const updateStatus = useCallback(
    (status: CharacterStatus) => {
      const next = new Map(latestStatuses.current);
      next.set(status.characterId, status);
      storeStatuses(next);
      // A choice was just made: follow it at once instead of waiting for an event.
      if (status.status === "awaitingSelection" && status.selectedCandidateId != null) void refresh();
    },
    [refresh, storeStatuses],
  );

  const actionRequired = useMemo(() => needsAction(snapshot, statuses), [snapshot, statuses]);

  return { snapshot, statuses, loading, error, refresh, updateStatus, actionRequired };
}

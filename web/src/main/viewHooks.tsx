import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { MutableRefObject, RefObject } from "react";
import { errorMessage } from "./errors";

/** A ref that is true while the component is mounted (set again by strict mode's re-mount). */
export function useMounted(): MutableRefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/**
 * A ref to the value of the last committed render, for callbacks that run later. It is written
 * while committing, never while rendering, so a render that React throws away changes nothing.
 */
export function useLatest<T>(value: T): RefObject<T> {
  const latest = useRef(value);
  useLayoutEffect(() => {
    latest.current = value;
  });
  return latest;
}

/**
 * A command that runs once at a time: a start while it runs is ignored, the view's error is
 * cleared when it starts and set from a rejection.
 */
export function useSingleAction(
  action: () => Promise<unknown>,
  setError: (text: string | null) => void,
): [running: boolean, start: () => void] {
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const mounted = useMounted();
  const start = async () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setError(null);
    setRunning(true);
    try {
      await action();
    } catch (reason) {
      if (mounted.current) setError(errorMessage(reason));
    } finally {
      runningRef.current = false;
      if (mounted.current) setRunning(false);
    }
  };
  return [running, () => void start()];
}

export function InlineError({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <p className="inline-error" role="alert">
      {text}
    </p>
  );
}

// Test fixtures for the main window's tests.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { DashboardSnapshot, Settings } from "../ipc";
import { installFakeBridge } from "../testing/fakeBridge";
import type { FakeShell } from "../testing/fakeBridge";
import { deferred as plainDeferred } from "../testing/deferred";
import type { Deferred } from "../testing/deferred";

export function makeSettings(overrides: Partial<Settings> = {}): Settings {
  return {
    schemaVersion: 1,
    activeDays: [1, 2, 3, 4, 5],
    startMinutes: 9 * 60,
    endMinutes: 17 * 60,
    intervalMinutes: 45,
    characterSize: "small",
    launchAtLogin: false,
    onboardingCompleted: true,
    ...overrides,
  };
}

export function makeSnapshot(
  overrides: Partial<Omit<DashboardSnapshot, "settings">> & { settings?: Partial<Settings> } = {},
): DashboardSnapshot {
  const { settings, ...rest } = overrides;
  return {
    appVersion: "0.1.5",
    settings: makeSettings(settings),
    logs: [],
    todaySnackCount: 0,
    lifetimeSquatTotal: 0,
    nextReminderMs: null,
    pausedUntilMs: null,
    reminderVisible: false,
    warning: null,
    ...rest,
  };
}

/** A deferred whose rejection, set up before the page awaits it, does not count as unhandled. */
export function deferred<T = unknown>(): Deferred<T> {
  const answer = plainDeferred<T>();
  answer.promise.catch(() => undefined);
  return answer;
}

/**
 * A fake shell whose commands answer from a queue of deferreds per command, so a test decides
 * when and in which order each call settles. Commands without a queued answer use `fallback`.
 */
export function fakeShell(): FakeShell & {
  pending: (command: string) => Deferred<unknown>;
} {
  const shell = installFakeBridge(window);
  // Quiet defaults for what every main window asks at start.
  shell.handle("get_available_update", () => null);
  const queues = new Map<string, Deferred<unknown>[]>();
  return Object.assign(shell, {
    pending(command: string) {
      const answer = deferred<unknown>();
      const queue = queues.get(command) ?? [];
      if (!queues.has(command)) {
        queues.set(command, queue);
        shell.handle(command, () => {
          const next = queue.shift();
          return next ? next.promise : Promise.reject(`no answer queued for ${command}`);
        });
      }
      queue.push(answer);
      return answer;
    },
  });
}

/** Lets pending promise callbacks (and the renders they cause) run. */
export async function settle(ms = 0): Promise<void> {
  await act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
    else await new Promise((resolve) => setTimeout(resolve, ms));
  });
}

/** A control that refuses activation yet keeps the focus: aria-disabled, never `disabled`. */
export function refuses(element: Element): boolean {
  return element.getAttribute("aria-disabled") === "true" && !(element as HTMLButtonElement).disabled;
}

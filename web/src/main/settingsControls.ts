import type { CharacterSize, Settings } from "../ipc";
import { toggleDay } from "./schedule";
import type { ScheduleChange } from "./schedule";

/** A settings record with its own day list. */
export function copySettings(settings: Settings): Settings {
  return { ...settings, activeDays: [...settings.activeDays] };
}

export type Restore = (target: Settings, source: Settings) => Settings;

/** The control key of a saved change: "day-1" … "day-7", "startMinutes", …, "characterSize". */
export function controlKey(change: ScheduleChange | { kind: "characterSize" }): string {
  return change.kind === "day" ? `day-${change.day}` : change.kind;
}

/** Copies the target with the control's value taken from the source. */
export function restoreFor(key: string): Restore {
  if (key.startsWith("day-")) {
    const day = Number(key.slice(4));
    return (target, source) => ({
      ...target,
      activeDays: toggleDay(target.activeDays, day, source.activeDays.includes(day)),
    });
  }
  const field = key as "startMinutes" | "endMinutes" | "intervalMinutes" | "characterSize";
  return (target, source) => ({ ...copySettings(target), [field]: source[field] });
}

export function sameValue(a: Settings, b: Settings, key: string): boolean {
  if (key.startsWith("day-")) {
    const day = Number(key.slice(4));
    return a.activeDays.includes(day) === b.activeDays.includes(day);
  }
  const field = key as keyof Settings;
  return a[field] === b[field];
}

export interface FailedControl {
  control: string;
  restore: Restore;
  rollbackSettings: Settings;
}

/** The base with each failure rolled back to the value its save started from, in order. */
export function withFailures(base: Settings, failures: Iterable<FailedControl>): Settings {
  let result = copySettings(base);
  for (const failure of failures) result = failure.restore(result, failure.rollbackSettings);
  return result;
}

/** The base, except that controls still saving (and a running launch change) keep their shown values. */
export function mergedView(
  base: Settings,
  shown: Settings,
  saving: ReadonlySet<string>,
  launchChanging: boolean,
): Settings {
  let result = copySettings(base);
  for (const key of saving) result = restoreFor(key)(result, shown);
  if (launchChanging) result.launchAtLogin = shown.launchAtLogin;
  return result;
}

export const characterSizeOptions: ReadonlyArray<{ label: string; pixels: number; value: CharacterSize }> = [
  { label: "Small", pixels: 128, value: "small" },
  { label: "Big", pixels: 256, value: "big" },
];

export function parseCharacterSize(value: string): CharacterSize | undefined {
  return value === "small" || value === "big" ? value : undefined;
}

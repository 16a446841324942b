import type { CSSProperties } from "react";
import type { ReminderAnimationCommand } from "../ipc";

/** The walk-out's length from the standing place, and how far it goes: 115 % of the section. */
export const walkOutMs = 1400;
const walkOutReach = 1.15;

/**
 * Where an exit begun during the walk-in keeps the character: the section's offset to the
 * right of its standing place (px), and the walk-out's length from there.
 */
export interface WalkHold {
  offsetPx: number;
  walkOutMs: number;
}

/** The horizontal translation of a computed transform ("none", matrix() or matrix3d()). */
export function translationX(transform: string): number {
  const values = /^matrix(3d)?\(([^)]*)\)$/.exec(transform.trim());
  if (values === null) return 0;
  const numbers = values[2]!.split(",").map(Number);
  const x = values[1] === undefined ? numbers[4] : numbers[12];
  return x !== undefined && Number.isFinite(x) ? x : 0;
}

/**
 * The hold for a section stopped `offsetPx` short of its standing place. The walk-out from
 * there keeps the usual curve and its speeds: it is shortened in time as in distance, so it
 * starts from rest as the usual one does and is never faster. Nothing to hold once the
 * character stands (within half a pixel), so exits from the later phases draw as before.
 */
export function holdAt(offsetPx: number, widthPx: number): WalkHold | null {
  const reach = walkOutReach * widthPx;
  if (!(widthPx > 0) || !(offsetPx >= 0.5)) return null;
  const offset = Math.min(offsetPx, reach);
  return { offsetPx: offset, walkOutMs: Math.round(walkOutMs * (1 - offset / reach)) };
}

/** Where a walk-in told to stop stands (px right of its standing place), and in how long. */
export interface WalkStop {
  offsetPx: number;
  inMs: number;
}

/**
 * Lets the running walk-in of `section` go on for `ms` and then stand, by its own keyframes,
 * so that wherever it is drawn (the engine's compositor runs it) it stops at the same place;
 * null when it is not walking. The walk-in is linear and ends at the standing place.
 */
export function stopWalkAfter(section: HTMLElement, ms: number): WalkStop | null {
  if (typeof section.getAnimations !== "function") return null;
  const walk = section.getAnimations().find((a) => (a as CSSAnimation).animationName === "reminder-walk-in");
  const effect = walk?.effect as KeyframeEffect | null | undefined;
  if (walk?.playState !== "running" || typeof effect?.setKeyframes !== "function") return null;
  const timing = effect.getComputedTiming();
  const duration = Number(timing.duration), elapsed = Number(timing.localTime);
  if (!(duration > 0) || !(elapsed >= 0) || elapsed >= duration) return null;
  const stop = Math.min(elapsed + ms, duration);
  // The same line as before up to the stop: through where it is now, to 0 at its end.
  const now = translationX(getComputedStyle(section).transform);
  const at = (t: number) => (now * (duration - t)) / (duration - elapsed);
  if (stop < duration) {
    effect.setKeyframes([
      { offset: 0, transform: `translateX(${at(0)}px)`, easing: "linear" },
      { offset: stop / duration, transform: `translateX(${at(stop)}px)` },
      { offset: 1, transform: `translateX(${at(stop)}px)` },
    ]);
  }
  return { offsetPx: at(stop), inMs: stop - elapsed };
}

/** Reads the hold from the walking-in section as it is drawn now. */
export function readHold(section: HTMLElement): WalkHold | null {
  return holdAt(translationX(getComputedStyle(section).transform), section.offsetWidth);
}

/** Whether `next` is an exit that interrupts `previous`, the same reminder's walk-in. */
export function interruptsWalkIn(previous: ReminderAnimationCommand | null, next: ReminderAnimationCommand | null): boolean {
  return (
    previous !== null &&
    next !== null &&
    previous.reminderId === next.reminderId &&
    previous.phase === "walkingIn" &&
    next.phase === "hidingHud"
  );
}

/**
 * The hold that goes with `next`: taken when an exit interrupts the walk-in, kept through the
 * exit's two phases of the same reminder, dropped by anything else.
 */
export function nextHold(
  previous: ReminderAnimationCommand | null,
  next: ReminderAnimationCommand | null,
  held: WalkHold | null,
  read: () => WalkHold | null,
): WalkHold | null {
  if (interruptsWalkIn(previous, next)) return read();
  if (previous === null || next === null || previous.reminderId !== next.reminderId) return null;
  if (previous.phase === next.phase) return held;
  if (previous.phase === "hidingHud" && next.phase === "walkingOut") return held;
  return null;
}

/** The section's style for a held exit; none otherwise, so every other drawing is unchanged. */
export function holdStyle(phase: ReminderAnimationCommand["phase"], hold: WalkHold | null): CSSProperties | undefined {
  if (hold === null || (phase !== "hidingHud" && phase !== "walkingOut")) return undefined;
  const style: Record<string, string> = { "--reminder-hold-offset": `${hold.offsetPx}px` };
  if (phase === "walkingOut") style.animationDuration = `${hold.walkOutMs}ms`;
  return style as CSSProperties;
}

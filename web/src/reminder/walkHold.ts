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

/** Reads the hold from the walking-in section as it is drawn now. */
export function readHold(section: HTMLElement): WalkHold | null {
  return holdAt(translationX(getComputedStyle(section).transform), section.offsetWidth);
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
  if (previous === null || next === null || previous.reminderId !== next.reminderId) return null;
  if (previous.phase === next.phase) return held;
  if (previous.phase === "walkingIn" && next.phase === "hidingHud") return read();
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

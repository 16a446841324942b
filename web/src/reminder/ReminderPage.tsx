import { useCallback, useEffect, useRef, useState, type AnimationEvent } from "react";
import {
  commandApi,
  emitApplicationWarning,
  type CharacterAssets,
  type CharacterSize,
  emitReminderPanelHidden,
  onReminderAnimationCommand,
  type ReminderAnimationCommand,
  type ReminderPhase,
  type ReminderResponse,
  type Unsubscribe,
} from "../ipc";
import { ErrorBoundary } from "../shared/ErrorBoundary";
import { PixelCharacter } from "./PixelCharacter";
import { toCharacterSpriteSet, type SpriteMotion } from "./sprites";
import { useDecodedSheets, walkSheetWaitMs } from "./useDecodedSheets";
import { useSelectedCharacterAssets } from "./useSelectedCharacterAssets";
import { holdAt, holdStyle, interruptsWalkIn, nextHold, readHold, stopWalkAfter, type WalkHold } from "./walkHold";

export const answerFailedText = "Could not send the reminder action. Try again.";
const subscribeRetryMs = 250;
const fetchRetryMs = 250;
const walkOutFallbackMs = 1400;
const reportRetryMs = 100;
const walkInMs = 1400;
/** How long an exit lets the walk-in go on: its stop reaches the compositor before it is due. */
const walkOnMs = 64;

declare global {
  interface Window {
    /** Set while a walk-in waits for its sheet: the panel is uncovered once it settles. */
    __TOVARINDLE_PANEL_PENDING__?: Promise<void> | undefined;
  }
}

/**
 * A walk-in's start: it waits (paused at its first frame) until the walk sheet is decoded,
 * and then takes what it waited off its length, so that it still ends when its phase does.
 */
interface WalkStart {
  reminderId: string;
  waiting: boolean;
  waitedMs: number;
}

const phaseClass: Record<ReminderPhase, string> = {
  hidden: "",
  walkingIn: "reminder-panel--walking-in",
  revealingHud: "reminder-panel--revealing-hud",
  squatting: "reminder-panel--squatting",
  idle: "reminder-panel--idle",
  hidingHud: "reminder-panel--hiding-hud",
  walkingOut: "reminder-panel--walking-out",
};

export const answerablePhases: ReadonlySet<ReminderPhase> = new Set(["walkingIn", "revealingHud", "squatting", "idle"]);

export function motionForPhase(phase: ReminderPhase): SpriteMotion {
  if (phase === "walkingIn" || phase === "walkingOut") return "walk";
  return phase === "squatting" ? "squat" : "idle";
}

/** A squatting command is drawn only with exactly ten cycles; malformed payloads never. */
export function isAcceptedCommand(value: unknown): value is ReminderAnimationCommand {
  if (value === null || typeof value !== "object") return false;
  const command = value as Partial<ReminderAnimationCommand>;
  if (typeof command.reminderId !== "string" || typeof command.phase !== "string") return false;
  if (!Object.hasOwn(phaseClass, command.phase)) return false;
  return command.phase !== "squatting" || command.squatCycles === 10;
}

type Timer = ReturnType<typeof setTimeout>;

function Sprite({ assets, motion, size }: { assets: CharacterAssets; motion: SpriteMotion; size: CharacterSize }) {
  return <PixelCharacter asset={toCharacterSpriteSet(assets)} motion={motion} size={size} />;
}

const sameStep = (a: ReminderAnimationCommand | null, b: ReminderAnimationCommand | null) =>
  a !== null && b !== null && a.reminderId === b.reminderId && a.phase === b.phase;

export function ReminderPage() {
  const [command, setCommand] = useState<ReminderAnimationCommand | null>(null);
  const [answering, setAnswering] = useState(false);
  const [answerError, setAnswerError] = useState<string | null>(null);
  const [hold, setHold] = useState<WalkHold | null>(null);
  const [walkStart, setWalkStart] = useState<WalkStart | null>(null);
  const [walkedOut, setWalkedOut] = useState<string | null>(null);
  const { assets, warning } = useSelectedCharacterAssets();
  const drawing =
    command !== null && command.phase !== "hidden" && !(command.phase === "walkingOut" && walkedOut === command.reminderId);
  const sheets = useDecodedSheets(assets, drawing);
  const assetsRef = useRef(assets);
  assetsRef.current = assets;

  const mounted = useRef(false);
  const generation = useRef(0);
  const eventCount = useRef(0);
  const latest = useRef<ReminderAnimationCommand | null>(null);
  const answerLock = useRef(false);
  const reportedId = useRef<string | null>(null);
  const inFlightId = useRef<string | null>(null);
  const fallbackTimer = useRef<Timer | null>(null);
  const retryTimer = useRef<Timer | null>(null);
  const lastWarning = useRef<string | null>(null);
  const drawnSection = useRef<HTMLElement | null>(null);
  const heldRef = useRef<WalkHold | null>(null);
  const exitWait = useRef<{ timer: Timer; draw: () => void } | null>(null);

  const cancelReportTimers = useCallback(() => {
    if (fallbackTimer.current !== null) clearTimeout(fallbackTimer.current);
    if (retryTimer.current !== null) clearTimeout(retryTimer.current);
    fallbackTimer.current = null;
    retryTimer.current = null;
  }, []);

  // An exit still waiting for its walk to stop is drawn before whatever follows it.
  const drawWaitingExit = useCallback(() => {
    const waiting = exitWait.current;
    if (waiting === null) return;
    exitWait.current = null;
    clearTimeout(waiting.timer);
    waiting.draw();
  }, []);

  const isWalkingOut = (reminderId: string) =>
    mounted.current && latest.current?.reminderId === reminderId && latest.current.phase === "walkingOut";

  const reportPanelHidden = useCallback(
    (reminderId: string) => {
      if (!isWalkingOut(reminderId)) return;
      if (reportedId.current === reminderId || inFlightId.current === reminderId) return;
      inFlightId.current = reminderId;
      emitReminderPanelHidden(reminderId).then(
        () => {
          if (inFlightId.current === reminderId) inFlightId.current = null;
          if (!isWalkingOut(reminderId)) return;
          reportedId.current = reminderId;
          cancelReportTimers();
        },
        () => {
          if (inFlightId.current === reminderId) inFlightId.current = null;
          if (!isWalkingOut(reminderId)) return;
          if (retryTimer.current !== null) clearTimeout(retryTimer.current);
          retryTimer.current = setTimeout(() => {
            retryTimer.current = null;
            reportPanelHidden(reminderId);
          }, reportRetryMs);
        },
      );
    },
    [cancelReportTimers],
  );

  const startWalk = useCallback(
    (reminderId: string) => {
      setWalkedOut(null);
      const decoded = sheets.hold(assetsRef.current);
      if (sheets.walkReady()) {
        setWalkStart({ reminderId, waiting: false, waitedMs: 0 });
        return;
      }
      setWalkStart({ reminderId, waiting: true, waitedMs: 0 });
      const since = Date.now();
      let bound: Timer | null = null;
      const pending = Promise.race([
        decoded,
        new Promise<void>((resolve) => {
          bound = setTimeout(resolve, walkSheetWaitMs);
        }),
      ]).then(() => {
        if (bound !== null) clearTimeout(bound);
        if (window.__TOVARINDLE_PANEL_PENDING__ === pending) window.__TOVARINDLE_PANEL_PENDING__ = undefined;
        const waitedMs = Math.min(Math.max(Date.now() - since, 0), walkInMs);
        setWalkStart((now) =>
          now !== null && now.reminderId === reminderId && now.waiting ? { reminderId, waiting: false, waitedMs } : now,
        );
      });
      window.__TOVARINDLE_PANEL_PENDING__ = pending;
    },
    [sheets],
  );

  const applyCommand = useCallback(
    (next: ReminderAnimationCommand | null) => {
      drawWaitingExit();
      const previous = latest.current;
      if (!sameStep(previous, next) && !(previous === null && next === null)) {
        cancelReportTimers();
        inFlightId.current = null;
        reportedId.current = null;
      }
      latest.current = next;
      if (next !== null && next.phase === "walkingIn" && !sameStep(previous, next)) startWalk(next.reminderId);
      // An exit that interrupts the walk-in leaves from where the character is, not from its
      // standing place. The engine's compositor walks the character on by itself until a new
      // drawing reaches it, so a place read now would spring back: the walk is told to stop a
      // little ahead instead, which the compositor does on its own, and the exit is drawn there.
      const walking = drawnSection.current;
      const stop =
        interruptsWalkIn(previous, next) && walking?.dataset.phase === "walkingIn"
          ? stopWalkAfter(walking, walkOnMs)
          : null;
      const draw = () => {
        heldRef.current = nextHold(previous, next, heldRef.current, () => {
          const drawn = drawnSection.current;
          if (drawn === null || drawn.dataset.phase !== "walkingIn") return null;
          return stop !== null ? holdAt(stop.offsetPx, drawn.offsetWidth) : readHold(drawn);
        });
        setHold(heldRef.current);
        setCommand(next);
      };
      if (stop !== null && stop.inMs > 0) {
        const waiting = {
          timer: setTimeout(() => {
            if (exitWait.current === waiting) exitWait.current = null;
            draw();
          }, stop.inMs),
          draw,
        };
        exitWait.current = waiting;
      } else {
        draw();
      }
      if (next === null || next.reminderId !== previous?.reminderId) {
        answerLock.current = false;
        setAnswering(false);
        setAnswerError(null);
      }
      if (
        next !== null &&
        next.phase === "walkingOut" &&
        reportedId.current !== next.reminderId &&
        inFlightId.current !== next.reminderId &&
        fallbackTimer.current === null &&
        retryTimer.current === null
      ) {
        const reminderId = next.reminderId;
        fallbackTimer.current = setTimeout(() => {
          fallbackTimer.current = null;
          if (isWalkingOut(reminderId)) setWalkedOut(reminderId);
          reportPanelHidden(reminderId);
        }, walkOutFallbackMs);
      }
    },
    [cancelReportTimers, drawWaitingExit, reportPanelHidden, startWalk],
  );

  useEffect(() => {
    mounted.current = true;
    const myGeneration = ++generation.current;
    const current = () => mounted.current && generation.current === myGeneration;
    let unsubscribe: Unsubscribe | null = null;
    let subscribeTimer: Timer | null = null;
    let fetchTimer: Timer | null = null;
    let fetching = false;
    let fetched = false;

    const fetchCurrent = () => {
      if (!current() || unsubscribe === null || fetching || fetched) return;
      fetching = true;
      const eventsBefore = eventCount.current;
      commandApi.getCurrentReminderAnimationCommand().then(
        (answer) => {
          if (!current()) return;
          fetching = false;
          fetched = true;
          // An event is newer than anything the fetch could have read.
          if (eventCount.current !== eventsBefore) return;
          if (answer === null) applyCommand(null);
          else if (isAcceptedCommand(answer)) applyCommand(answer);
        },
        () => {
          if (!current()) return;
          fetching = false;
          if (unsubscribe === null || fetchTimer !== null) return;
          fetchTimer = setTimeout(() => {
            fetchTimer = null;
            fetchCurrent();
          }, fetchRetryMs);
        },
      );
    };

    const subscribe = () => {
      onReminderAnimationCommand((payload) => {
        if (!current() || !isAcceptedCommand(payload)) return;
        eventCount.current += 1;
        applyCommand(payload);
      }).then(
        (stop) => {
          if (!current()) {
            void stop().catch(() => undefined);
            return;
          }
          unsubscribe = stop;
          fetchCurrent();
        },
        () => {
          if (!current()) return;
          subscribeTimer = setTimeout(() => {
            subscribeTimer = null;
            subscribe();
          }, subscribeRetryMs);
        },
      );
    };

    subscribe();

    return () => {
      mounted.current = false;
      generation.current += 1;
      if (subscribeTimer !== null) clearTimeout(subscribeTimer);
      if (fetchTimer !== null) clearTimeout(fetchTimer);
      cancelReportTimers();
      if (exitWait.current !== null) clearTimeout(exitWait.current.timer);
      exitWait.current = null;
      inFlightId.current = null;
      if (unsubscribe !== null) void unsubscribe().catch(() => undefined);
      unsubscribe = null;
    };
  }, [applyCommand, cancelReportTimers]);

  useEffect(() => {
    if (warning === lastWarning.current) return;
    lastWarning.current = warning;
    if (typeof warning === "string" && warning !== "") void emitApplicationWarning(warning).catch(() => undefined);
  }, [warning]);

  const answer = (response: ReminderResponse) => {
    const target = latest.current;
    if (target === null || !answerablePhases.has(target.phase) || answerLock.current) return;
    answerLock.current = true;
    setAnswering(true);
    setAnswerError(null);
    commandApi.respondToReminder(target.reminderId, response).then(
      () => undefined,
      () => {
        const now = latest.current;
        if (!mounted.current || now === null || now.reminderId !== target.reminderId || !answerablePhases.has(now.phase))
          return;
        answerLock.current = false;
        setAnswering(false);
        setAnswerError(answerFailedText);
      },
    );
  };

  if (!drawing) return null;

  const onAnimationEnd = (event: AnimationEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget || event.animationName !== "reminder-walk-out") return;
    if (command.phase !== "walkingOut") return;
    // An end that comes after the next command (the same reminder's walk-in) puts nothing away.
    if (isWalkingOut(command.reminderId)) setWalkedOut(command.reminderId);
    reportPanelHidden(command.reminderId);
  };

  const disabled = !answerablePhases.has(command.phase) || answering;
  const motion = motionForPhase(command.phase);
  const walk = command.phase === "walkingIn" && walkStart?.reminderId === command.reminderId ? walkStart : null;
  const style =
    walk === null
      ? holdStyle(command.phase, hold)
      : walk.waiting || walk.waitedMs === 0
        ? undefined
        : { animationDuration: `${walkInMs - walk.waitedMs}ms` };

  return (
    <section
      key={`${command.reminderId}:${command.phase}`}
      ref={drawnSection}
      aria-label="Tovarindle reminder"
      className={`reminder-panel ${phaseClass[command.phase]}${walk?.waiting ? " reminder-panel--waiting" : ""}`}
      data-phase={command.phase}
      data-character-size={command.characterSize}
      data-squat-cycles={command.phase === "squatting" ? command.squatCycles : undefined}
      style={style}
      onAnimationEnd={onAnimationEnd}
    >
      <div className="reminder-hud">
        <div className="reminder-actions">
          <button
            type="button"
            aria-label="Log 10 squats"
            data-variant="primary"
            disabled={disabled}
            onClick={() => answer("log")}
          >
            Log 10 Squats
          </button>
          <button type="button" aria-label="Dismiss reminder" disabled={disabled} onClick={() => answer("dismiss")}>
            Dismiss
          </button>
        </div>
        {answerError !== null && (
          <p className="reminder-action-error" role="alert">
            {answerError}
          </p>
        )}
      </div>
      {/* A bad sprite answer from the native side must not take the buttons with it. */}
      <ErrorBoundary fallback={null} resetKey={assets}>
        <Sprite assets={assets} motion={motion} size={command.characterSize} />
      </ErrorBoundary>
    </section>
  );
}

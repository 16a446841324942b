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
import { useDecodedSheets } from "./useDecodedSheets";
import { useSelectedCharacterAssets } from "./useSelectedCharacterAssets";
import { holdStyle, nextHold, readHold, type WalkHold } from "./walkHold";

export const answerFailedText = "Could not send the reminder action. Try again.";
const subscribeRetryMs = 250;
const fetchRetryMs = 250;
const walkOutFallbackMs = 1400;
const reportRetryMs = 100;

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
  const { assets, warning } = useSelectedCharacterAssets();
  useDecodedSheets(assets, command !== null && command.phase !== "hidden");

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

  const cancelReportTimers = useCallback(() => {
    if (fallbackTimer.current !== null) clearTimeout(fallbackTimer.current);
    if (retryTimer.current !== null) clearTimeout(retryTimer.current);
    fallbackTimer.current = null;
    retryTimer.current = null;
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

  const applyCommand = useCallback(
    (next: ReminderAnimationCommand | null) => {
      const previous = latest.current;
      if (!sameStep(previous, next) && !(previous === null && next === null)) {
        cancelReportTimers();
        inFlightId.current = null;
        reportedId.current = null;
      }
      latest.current = next;
      // An exit that interrupts the walk-in leaves from where the character is, not from its
      // standing place.
      heldRef.current = nextHold(previous, next, heldRef.current, () => {
        const drawn = drawnSection.current;
        return drawn !== null && drawn.dataset.phase === "walkingIn" ? readHold(drawn) : null;
      });
      setHold(heldRef.current);
      if (next === null || next.reminderId !== previous?.reminderId) {
        answerLock.current = false;
        setAnswering(false);
        setAnswerError(null);
      }
      setCommand(next);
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
          reportPanelHidden(reminderId);
        }, walkOutFallbackMs);
      }
    },
    [cancelReportTimers, reportPanelHidden],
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

  if (command === null || command.phase === "hidden") return null;

  const onAnimationEnd = (event: AnimationEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget || event.animationName !== "reminder-walk-out") return;
    if (command.phase === "walkingOut") reportPanelHidden(command.reminderId);
  };

  const disabled = !answerablePhases.has(command.phase) || answering;
  const motion = motionForPhase(command.phase);

  return (
    <section
      key={`${command.reminderId}:${command.phase}`}
      ref={drawnSection}
      aria-label="Tovarindle reminder"
      className={`reminder-panel ${phaseClass[command.phase]}`}
      data-phase={command.phase}
      data-character-size={command.characterSize}
      data-squat-cycles={command.phase === "squatting" ? command.squatCycles : undefined}
      style={holdStyle(command.phase, hold)}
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

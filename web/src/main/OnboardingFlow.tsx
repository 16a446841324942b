import { useRef, useState } from "react";
import { commandApi } from "../ipc";
import type { DashboardSnapshot, Settings } from "../ipc";
import { errorMessage } from "./errors";
import { focusFallback, unavailable } from "./focus";
import { LaunchToggle } from "./LaunchToggle";
import { InlineError, useMounted, useSingleAction } from "./viewHooks";
import { ScheduleControls, applyScheduleChange } from "./schedule";
import { defaultCharacterPreview } from "./images";

export interface OnboardingFlowProps {
  initialSettings: Settings;
  beginSnapshotCommand?: () => number;
  onSnapshot?: (snapshot: DashboardSnapshot, token: number) => void;
}

const lastStep = 4;
const forwardId = "onboarding-forward";

export function OnboardingFlow({ initialSettings, beginSnapshotCommand, onSnapshot }: OnboardingFlowProps) {
  const [step, setStep] = useState(1);
  const [draft, setDraft] = useState<Settings>(() => ({
    ...initialSettings,
    activeDays: [...initialSettings.activeDays],
  }));
  const [launchChanging, setLaunchChanging] = useState(false);
  const launchChangingRef = useRef(false);
  const [finishing, setFinishing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const finishGuard = useRef(false);
  const localTokens = useRef(0);
  const mounted = useMounted();
  const [previewOpening, playPreview] = useSingleAction(() => commandApi.playReminderPreview(), setError);

  const takeToken = () => (beginSnapshotCommand ? beginSnapshotCommand() : ++localTokens.current);

  const goTo = (next: number) => {
    setError(null);
    setStep(Math.min(lastStep, Math.max(1, next)));
  };

  const changeLaunchAtLogin = async (enabled: boolean) => {
    if (launchChangingRef.current) return;
    launchChangingRef.current = true;
    setError(null);
    setLaunchChanging(true);
    setDraft((current) => ({ ...current, launchAtLogin: enabled }));
    const token = takeToken();
    try {
      const result = await commandApi.setLaunchAtLogin(enabled);
      if (mounted.current) {
        setDraft((current) => ({ ...current, launchAtLogin: result.settings.launchAtLogin }));
      }
      onSnapshot?.(result, token);
    } catch (reason) {
      if (mounted.current) {
        setDraft((current) => ({ ...current, launchAtLogin: false }));
        setError(errorMessage(reason));
      }
    } finally {
      launchChangingRef.current = false;
      if (mounted.current) setLaunchChanging(false);
    }
  };

  const finish = async () => {
    if (finishGuard.current) return;
    finishGuard.current = true;
    setFinishing(true);
    setError(null);
    const settings: Settings = { ...draft, activeDays: [...draft.activeDays], onboardingCompleted: true };
    const token = takeToken();
    try {
      const result = await commandApi.saveSettings(settings);
      // Stay in the finishing state; the shell replaces this view once it shows the result.
      onSnapshot?.(result, token);
    } catch (reason) {
      finishGuard.current = false;
      if (mounted.current) {
        setFinishing(false);
        setError(errorMessage(reason));
      }
    }
  };

  return (
    <main className="onboarding-shell">
      <section className="onboarding-card" aria-labelledby={`step-${step}-title`}>
        <div className="step-progress" aria-label={`Step ${step} of ${lastStep}`}>
          {[1, 2, 3, 4].map((k) => (
            <span key={k} className="step-progress__dot" data-active={k <= step ? "true" : "false"} />
          ))}
        </div>
        {step === 1 ? (
          <div className="onboarding-step">
            <div className="onboarding-mark" aria-hidden="true">
              TN
            </div>
            <StepIntro
              step={1}
              eyebrow="Welcome to Tovarindle"
              title="Meet your movement reminder"
              copy="A friendly animated character will walk onto your desktop when it is time for a quick set of ten squats."
            />
            <div className="feature-note">
              Reminders stay local, respect your schedule, and never interrupt you outside the hours you
              choose.
            </div>
          </div>
        ) : null}
        {step === 2 ? (
          <div className="onboarding-step">
            <StepIntro
              step={2}
              eyebrow="Step 2"
              title="Choose your schedule"
              copy="Empty active days disable reminders. Overnight windows are supported."
            />
            <ScheduleControls
              settings={draft}
              onChange={(change) => setDraft((current) => applyScheduleChange(current, change))}
            />
          </div>
        ) : null}
        {step === 3 ? (
          <div className="onboarding-step">
            <StepIntro
              step={3}
              eyebrow="Step 3"
              title="Launch at Login"
              copy="Tovarindle can start quietly in your menu bar so your schedule is ready without opening a window."
            />
            <LaunchToggle
              hint="You can change this any time in Settings."
              checked={draft.launchAtLogin}
              busy={launchChanging}
              onChange={(enabled) => void changeLaunchAtLogin(enabled)}
            />
          </div>
        ) : null}
        {step === 4 ? (
          <div className="onboarding-step onboarding-step--centered">
            <div className="preview-orbit" aria-hidden="true">
              <img className="preview-orbit__character" alt="" src={defaultCharacterPreview} />
            </div>
            <StepIntro
              step={4}
              eyebrow="Step 4"
              title="Try the reminder"
              copy="Preview the default athlete now. Previews never create a squat log or alter your schedule."
            />
            <button
              type="button"
              className="secondary-action"
              {...unavailable(previewOpening)}
              onClick={playPreview}
            >
              {previewOpening ? "Opening Preview…" : "Play Preview"}
            </button>
          </div>
        ) : null}
        <InlineError text={error} />
        <footer className="onboarding-actions">
          {step > 1 ? (
            <button
              type="button"
              // Back from step 2 goes away with its step: Continue takes the focus.
              data-focus-return={forwardId}
              {...unavailable(launchChanging || finishing)}
              onClick={() => goTo(step - 1)}
            >
              Back
            </button>
          ) : (
            <span />
          )}
          {step < lastStep ? (
            <button
              id={forwardId}
              type="button"
              data-variant="primary"
              {...unavailable(launchChanging)}
              onClick={() => goTo(step + 1)}
            >
              Continue
            </button>
          ) : (
            <button
              id={forwardId}
              type="button"
              data-variant="primary"
              {...unavailable(finishing)}
              onClick={() => void finish()}
            >
              {finishing ? "Finishing…" : "Finish"}
            </button>
          )}
        </footer>
      </section>
    </main>
  );
}

function StepIntro({ step, eyebrow, title, copy }: { step: number; eyebrow: string; title: string; copy: string }) {
  return (
    <>
      <p className="eyebrow">{eyebrow}</p>
      <h1 id={`step-${step}-title`} {...focusFallback}>
        {title}
      </h1>
      <p className="onboarding-copy">{copy}</p>
    </>
  );
}

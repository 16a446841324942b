import type { CharacterStatus } from "../../ipc";
import { CandidateChooser } from "./CandidateChooser";

export const creationStages: ReadonlyArray<{ status: string; label: string; key: string }> = [
  { status: "generatingBase", label: "Creating base image", key: "base" },
  { status: "awaitingSelection", label: "Choose character", key: "selection" },
  { status: "generatingAnimations", label: "Creating animations", key: "animations" },
  { status: "packaging", label: "Preparing package", key: "package" },
  { status: "ready", label: "Ready", key: "ready" },
];

const activeStages: ReadonlySet<string> = new Set(["generatingBase", "generatingAnimations", "packaging"]);

export const characterStatusCopy: Readonly<Record<string, { title: string; detail: string; alert?: true }>> = {
  generatingBase: {
    title: "Creating your character",
    detail: "Creating the first image can take several minutes. You can leave this view and come back.",
  },
  awaitingSelection: {
    title: "Your choice is ready",
    detail: "Choose an option below to start the three final animations.",
  },
  generatingAnimations: {
    title: "Creating animations",
    detail: "Your final walk, idle, and squat animations are being generated. This can take several minutes.",
  },
  packaging: {
    title: "Preparing your character",
    detail: "The signed offline character package is being prepared.",
  },
  ready: {
    title: "Ready to import",
    detail: "Your character is ready for automatic import into this app.",
  },
  actionRequired: {
    title: "Action required",
    detail: "This character needs your attention before creation can continue.",
    alert: true,
  },
  underReview: {
    title: "Creation interrupted",
    detail: "Character creation could not be completed. Contact support for help.",
  },
};

/** The five-stage progress bar; renders nothing for a status outside the stages. */
export function CharacterProgress({ status }: { status: string }) {
  const index = creationStages.findIndex((stage) => stage.status === status);
  const stage = creationStages[index];
  if (!stage) return null;
  const n = index + 1;
  return (
    <div className="character-progress" data-active={String(activeStages.has(status))} data-stage={stage.key}>
      <div
        className="character-progress__track"
        role="progressbar"
        aria-label="Character creation progress"
        aria-valuemin={0}
        aria-valuemax={creationStages.length}
        aria-valuenow={n}
        aria-valuetext={`Step ${n} of ${creationStages.length}: ${stage.label}`}
      >
        <span className="character-progress__fill" />
      </div>
      <ol className="character-progress__stages" aria-label="Character creation stages">
        {creationStages.map((item, i) => {
          const state = i < index ? "completed" : i === index ? "current" : "upcoming";
          return (
            <li key={item.status} data-state={state} aria-current={state === "current" ? "step" : undefined}>
              <i aria-hidden="true" />
              <span>{item.label}</span>
            </li>
          );
        })}
      </ol>
    </div>
  );
}

/** The status card of a draft: where the focus goes when the card's own form or chooser goes. */
export const statusCardId = (characterId: string) => `character-status-${characterId}`;

export interface CharacterStatusCardProps {
  characterId: string;
  /** What the view shows: the fetched status, else the stored one; a made choice shows as animating. */
  shownStatus: string;
  status: CharacterStatus | undefined;
  hasError: boolean;
  onStatusChange: (status: CharacterStatus) => void;
}

export function CharacterStatusCard({ characterId, shownStatus, status, hasError, onStatusChange }: CharacterStatusCardProps) {
  const copy = characterStatusCopy[shownStatus];
  const choosing =
    status !== undefined &&
    status.status === "awaitingSelection" &&
    status.selectedCandidateId == null &&
    status.candidates.length > 0;
  return (
    <article
      id={statusCardId(characterId)}
      tabIndex={-1}
      className={`character-card character-status character-status--${shownStatus}`}
      role={copy?.alert ? "alert" : undefined}
      aria-live={copy?.alert ? undefined : "polite"}
    >
      <p className="eyebrow">Character in progress</p>
      <h3>{copy?.title}</h3>
      <p>{copy?.detail}</p>
      {hasError ? null : <CharacterProgress status={shownStatus} />}
      {choosing ? <CandidateChooser status={status} onStatusChange={onStatusChange} /> : null}
    </article>
  );
}

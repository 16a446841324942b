import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { FormEvent } from "react";
import { commandApi } from "../../ipc";
import type { CandidateSummary, CharacterStatus } from "../../ipc";
import { isAllowedImageUrl } from "../../shared/cssUrl";
import { scrollToTop, unavailable } from "../focus";
import { actionErrorText } from "./characterErrors";
import { buildGenerationInput, descriptionError } from "./referenceImage";
import { useReferenceFile } from "./useReferenceFile";

export interface CandidateChooserProps {
  status: CharacterStatus;
  onStatusChange: (status: CharacterStatus) => void;
}

export const candidateLabel = (candidate: CandidateSummary) => (candidate.label === "A" ? "Original" : "Reroll");

const originalId = (candidates: readonly CandidateSummary[]) =>
  candidates.find((candidate) => candidate.label === "A")?.id ?? null;

const candidateKey = (candidates: readonly CandidateSummary[]) => candidates.map((candidate) => candidate.id).join("|");

function ActionError({ text, className }: { text: string | null; className: string }) {
  if (text === null) return null;
  return (
    <p role="alert" className={className}>
      {text}
    </p>
  );
}

/**
 * The candidates of a draft that waits for the user's choice: a final confirmation before the
 * choice is sent, and the one reroll the service allows.
 */
export function CandidateChooser({ status, onStatusChange }: CandidateChooserProps) {
  const { characterId, candidates } = status;
  const key = candidateKey(candidates);
  const [choice, setChoice] = useState(() => ({ key, id: originalId(candidates) }));
  const [dialogOpen, setDialogOpen] = useState(false);
  const [rerollOpen, setRerollOpen] = useState(false);
  const [rerollDescription, setRerollDescription] = useState("");
  const [rerollRights, setRerollRights] = useState(false);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const rerollFile = useReferenceFile();
  const inFlight = useRef(false);
  const openedFromChoose = useRef(false);
  const chooseButton = useRef<HTMLButtonElement | null>(null);
  const cancelButton = useRef<HTMLButtonElement | null>(null);
  const dialog = useRef<HTMLDivElement | null>(null);

  // When the candidates change, the choice follows them: it stays while its candidate is still
  // offered, else falls back to the original.
  let chosenId = choice.id;
  if (choice.key !== key) {
    chosenId = candidates.some((candidate) => candidate.id === choice.id) ? choice.id : originalId(candidates);
    setChoice({ key, id: chosenId });
  }
  const chosen = candidates.find((candidate) => candidate.id === chosenId);
  const dialogShown = dialogOpen && chosen !== undefined;
  const rerollShown = rerollOpen && status.rerollAvailable;

  const rerollDescriptionError = descriptionError(rerollDescription);
  const rerollDetails = rerollDescription.trim() !== "" || rerollFile.file !== null;
  const rerollBlocked =
    rerollFile.checking ||
    rerollFile.error !== null ||
    rerollDescriptionError !== null ||
    (rerollDetails && !rerollRights);

  // Before anything else can see the focus fall: the dialog's Cancel, or back to the choose button.
  useLayoutEffect(() => {
    if (dialogOpen) {
      cancelButton.current?.focus();
    } else if (openedFromChoose.current) {
      openedFromChoose.current = false;
      chooseButton.current?.focus();
    }
  }, [dialogOpen]);

  // The dialog's keys, taken on the document so that they hold wherever in the dialog the focus
  // is, even while a button in it refuses activation: Escape closes, Tab and Shift+Tab cycle among
  // its buttons and never leave it.
  useEffect(() => {
    if (!dialogShown) return;
    const keys = (event: globalThis.KeyboardEvent) => {
      const box = dialog.current;
      if (!box || box.closest("[hidden], [inert]") !== null) return;
      const active = document.activeElement;
      if (active !== null && active !== document.body && !box.contains(active)) return;
      if (event.key === "Escape") {
        event.preventDefault();
        setDialogOpen(false);
        return;
      }
      if (event.key !== "Tab") return;
      const buttons = [...box.querySelectorAll("button")].filter((button) => !button.disabled);
      if (buttons.length === 0) return;
      event.preventDefault();
      const at = buttons.indexOf(active as HTMLButtonElement);
      const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
      buttons[next]?.focus();
    };
    document.addEventListener("keydown", keys);
    return () => document.removeEventListener("keydown", keys);
  }, [dialogShown]);

  const openDialog = () => {
    openedFromChoose.current = true;
    setRerollOpen(false);
    setRerollRights(false);
    setDialogOpen(true);
  };

  const openReroll = () => {
    setRerollRights(false);
    setRerollOpen(true);
  };

  const closeReroll = () => {
    setRerollOpen(false);
    setRerollRights(false);
  };

  const run = async (request: () => Promise<void>, fallback: string) => {
    inFlight.current = true;
    setBusy(true);
    setActionError(null);
    try {
      await request();
    } catch (reason) {
      setActionError(actionErrorText(reason, fallback));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };

  const confirm = () => {
    if (!chosen || inFlight.current) return;
    void run(async () => {
      const next = await commandApi.selectCharacterCandidate(characterId, chosen.id);
      onStatusChange(next);
      setDialogOpen(false);
      scrollToTop();
    }, "The final character selection could not be saved.");
  };

  const requestReroll = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!status.rerollAvailable || inFlight.current || rerollBlocked) return;
    void run(async () => {
      // Both fields empty: the service reuses the original details.
      const input = rerollDetails ? await buildGenerationInput(rerollDescription, rerollFile.file, rerollRights) : null;
      const next = await commandApi.requestCharacterReroll(characterId, input);
      // The new candidates are still to be made, whatever the answer says so early.
      onStatusChange(next.status === "awaitingSelection" ? { ...next, status: "generatingBase" } : next);
      closeReroll();
    }, "The included reroll could not be requested.");
  };

  const titleId = `candidate-title-${characterId}`;
  const confirmTitleId = `candidate-confirm-title-${characterId}`;
  const rerollButtonId = `candidate-reroll-${characterId}`;
  const rerollReferenceId = `candidate-reroll-reference-${characterId}`;

  return (
    <section className="candidate-chooser" aria-labelledby={titleId}>
      <div className="candidate-workspace" inert={dialogShown} aria-hidden={dialogShown || undefined}>
        <h3 id={titleId}>Choose your character</h3>
        <div className="candidate-grid" role="radiogroup" aria-label="Character candidates">
          {candidates.map((candidate) => (
            <label key={candidate.id} className="candidate-option">
              <input
                type="radio"
                name={`candidate-${characterId}`}
                value={candidate.id}
                checked={candidate.id === chosenId}
                disabled={busy}
                onChange={() => setChoice({ key, id: candidate.id })}
              />
              {isAllowedImageUrl(candidate.imageUrl) ? (
                <img className="candidate-preview" src={candidate.imageUrl} alt="" />
              ) : (
                <span className="candidate-preview candidate-preview--missing" aria-hidden="true">
                  No preview
                </span>
              )}
              <span>
                <strong>{candidateLabel(candidate)}</strong>
                <small>Candidate {candidate.label}</small>
              </span>
            </label>
          ))}
        </div>
        {dialogShown ? null : (
          <div className="candidate-actions candidate-actions--paired">
            <button ref={chooseButton} type="button" disabled={!chosen} {...unavailable(busy)} onClick={openDialog}>
              Choose {chosen ? candidateLabel(chosen) : "candidate"}
            </button>
            {status.rerollAvailable ? (
              <button
                id={rerollButtonId}
                type="button"
                className="secondary-action"
                {...unavailable(busy)}
                onClick={openReroll}
              >
                Request reroll
              </button>
            ) : null}
          </div>
        )}
        {rerollShown ? (
          <form className="reroll-form" noValidate onSubmit={requestReroll} data-focus-return={rerollButtonId}>
            <p>
              Enter replacement details below, or leave both fields blank to reuse the original details. New details
              replace the previous ones; they are not added to them.
            </p>
            <label className="field-label">
              <span>Different description (optional)</span>
              <textarea
                rows={3}
                value={rerollDescription}
                aria-invalid={rerollDescriptionError !== null || undefined}
                onChange={(event) => setRerollDescription(event.currentTarget.value)}
              />
            </label>
            <label className="field-label">
              <span>Different reference image (optional)</span>
              <input
                ref={rerollFile.inputRef}
                id={rerollReferenceId}
                type="file"
                accept="image/png,image/jpeg"
                onChange={rerollFile.choose}
              />
            </label>
            {rerollFile.checking ? <p role="status">Checking updated reference image…</p> : null}
            {rerollFile.file ? (
              <div className="reference-selection" data-focus-return={rerollReferenceId}>
                <span>{rerollFile.file.name}</span>
                <button type="button" className="secondary-action" onClick={rerollFile.remove}>
                  Remove new reference
                </button>
              </div>
            ) : null}
            <ActionError text={rerollFile.error} className="field-error" />
            <ActionError text={rerollDescriptionError} className="field-error" />
            <ActionError text={actionError} className="field-error" />
            <label className="rights-confirmation">
              <input
                type="checkbox"
                checked={rerollRights}
                onChange={(event) => setRerollRights(event.currentTarget.checked)}
              />
              <span>I confirm I have the right to use these details.</span>
            </label>
            <div className="candidate-actions candidate-actions--paired">
              <button type="button" className="secondary-action" onClick={closeReroll}>
                Cancel
              </button>
              <button type="submit" disabled={!busy && rerollBlocked} {...unavailable(busy)}>
                {busy ? "Requesting…" : "Generate reroll"}
              </button>
            </div>
          </form>
        ) : null}
        {dialogShown || rerollShown ? null : <ActionError text={actionError} className="inline-error" />}
      </div>
      {dialogShown && chosen ? (
        <div
          ref={dialog}
          className="confirmation-dialog"
          role="dialog"
          aria-modal="true"
          aria-labelledby={confirmTitleId}
        >
          <h3 id={confirmTitleId}>Confirm character</h3>
          <p>Your selection is final. Choosing {candidateLabel(chosen)} starts animation generation.</p>
          <ActionError text={actionError} className="inline-error" />
          <div className="candidate-actions candidate-actions--paired">
            <button ref={cancelButton} type="button" className="secondary-action" onClick={() => setDialogOpen(false)}>
              Cancel
            </button>
            <button type="button" {...unavailable(busy)} onClick={confirm}>
              Confirm {candidateLabel(chosen)}
            </button>
          </div>
        </div>
      ) : null}
    </section>
  );
}

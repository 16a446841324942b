import { useId, useRef, useState } from "react";
import type { FormEvent } from "react";
import { commandApi } from "../../ipc";
import type { CharacterSnapshot, CharacterStatus } from "../../ipc";
import { scrollToTop, unavailable } from "../focus";
import { designErrorText } from "./characterErrors";
import { statusCardId } from "./CharacterStatusCard";
import { buildGenerationInput, descriptionError } from "./referenceImage";
import { useReferenceFile } from "./useReferenceFile";

export interface CharacterDesignFormProps {
  characterId: string;
  inputError: string | null;
  vaultAvailable: boolean;
  onStatusChange: (status: CharacterStatus) => void;
  onRefresh: () => Promise<CharacterSnapshot | null>;
}

/** The design card of a draft that still needs its description and reference image. */
export function CharacterDesignForm({
  characterId,
  inputError,
  vaultAvailable,
  onStatusChange,
  onRefresh,
}: CharacterDesignFormProps) {
  const prefix = `character-creator-${useId()}`;
  const ids = {
    title: `${prefix}-title`,
    prompt: `${prefix}-prompt`,
    inputError: `${prefix}-input-error`,
    reference: `${prefix}-reference`,
  };
  const [description, setDescription] = useState("");
  const [rightsConfirmed, setRightsConfirmed] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const reference = useReferenceFile();

  const tooLong = descriptionError(description);
  const hasDetails = description.trim() !== "" || reference.file !== null;
  const canSubmit =
    vaultAvailable &&
    hasDetails &&
    rightsConfirmed &&
    tooLong === null &&
    reference.error === null &&
    !reference.checking &&
    !submitting;

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!canSubmit || inFlight.current) return;
    inFlight.current = true;
    setSubmitting(true);
    setSubmitError(null);
    let status: CharacterStatus;
    try {
      const input = await buildGenerationInput(description, reference.file, rightsConfirmed);
      status = await commandApi.submitCharacterInputs(characterId, input);
    } catch (reason) {
      setSubmitError(designErrorText(reason));
      return;
    } finally {
      inFlight.current = false;
      setSubmitting(false);
    }
    onStatusChange(status);
    scrollToTop();
    await onRefresh();
  };

  return (
    // Once the details are in, the draft's status card takes this card's place and the focus.
    <section
      className="character-card character-creator"
      aria-labelledby={ids.title}
      data-focus-return={statusCardId(characterId)}
    >
      <p className="eyebrow">Next step</p>
      <h2 id={ids.title}>Design your character</h2>
      <p className="character-lead">Add your character details below, then start creating.</p>
      <form noValidate onSubmit={(event) => void submit(event)}>
        {inputError ? (
          <p id={ids.inputError} role="alert" className="field-error">
            {inputError}
          </p>
        ) : null}
        <label className="field-label">
          <span>Describe your character</span>
          <textarea
            id={ids.prompt}
            rows={5}
            value={description}
            aria-describedby={inputError ? ids.inputError : undefined}
            aria-invalid={tooLong !== null || undefined}
            onChange={(event) => setDescription(event.currentTarget.value)}
          />
        </label>
        {tooLong !== null ? (
          <p role="alert" className="inline-error">
            {tooLong}
          </p>
        ) : null}
        <label className="field-label">
          <span>Reference image (optional)</span>
          <input
            ref={reference.inputRef}
            id={ids.reference}
            type="file"
            accept="image/png,image/jpeg"
            onChange={reference.choose}
          />
        </label>
        {reference.checking ? <p role="status">Checking reference image…</p> : null}
        {reference.file ? (
          <div className="reference-selection" data-focus-return={ids.reference}>
            <span>{reference.file.name}</span>
            <button type="button" className="secondary-action" onClick={reference.remove}>
              Remove reference
            </button>
          </div>
        ) : null}
        {reference.error !== null ? (
          <p role="alert" className="inline-error">
            {reference.error}
          </p>
        ) : null}
        {!hasDetails && reference.error === null ? (
          <p className="field-help">Add a description or reference image to continue.</p>
        ) : null}
        <div className="character-policy-copy">
          <p>Do not submit prohibited content. Your use is subject to the Tovarindle terms.</p>
        </div>
        <label className="rights-confirmation">
          <input
            type="checkbox"
            checked={rightsConfirmed}
            onChange={(event) => setRightsConfirmed(event.currentTarget.checked)}
          />
          <span>I have the right to use the description and reference image.</span>
        </label>
        {!vaultAvailable ? (
          <p role="alert" className="inline-error">
            Secure credential storage is unavailable. Unlock it before continuing.
          </p>
        ) : null}
        {submitError !== null ? (
          <p role="alert" className="inline-error">
            {submitError}
          </p>
        ) : null}
        <button
          type="submit"
          className="character-submit"
          disabled={!canSubmit && !submitting}
          {...unavailable(submitting)}
        >
          {submitting ? "Submitting details…" : "Start creating"}
        </button>
      </form>
    </section>
  );
}

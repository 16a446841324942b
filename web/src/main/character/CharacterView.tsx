import "./character.css";
import { useEffect, useRef, useState } from "react";
import type { CharacterStatus, PendingDraftSummary } from "../../ipc";
import { characterErrorText } from "./characterErrors";
import { CharacterDesignForm } from "./CharacterDesignForm";
import { focusFallback, scrollToTop } from "../focus";
import { notShownYet } from "../ShellWarnings";
import { CharacterStatusCard } from "./CharacterStatusCard";
import { InstalledCharacterList } from "./InstalledCharacterList";
import type { CharactersState, CharacterStatuses } from "./useCharacters";

export interface CharacterViewProps {
  characters: Pick<CharactersState, "snapshot" | "statuses" | "loading" | "error" | "refresh" | "updateStatus">;
  /** The dashboard's warning, already shown above the view: its lines are not repeated here. */
  shownWarning?: string | null;
}

/** The fetched status, else the stored one; a made choice already counts as animating. */
function shownStatus(draft: PendingDraftSummary, entry: CharacterStatus | undefined): string {
  const status = entry?.status ?? draft.lastPublicStatus;
  if (status === "awaitingSelection" && entry?.selectedCandidateId != null) return "generatingAnimations";
  return status;
}

function PendingDraft({
  draft,
  statuses,
  vaultAvailable,
  hasError,
  characters,
}: {
  draft: PendingDraftSummary;
  statuses: CharacterStatuses;
  vaultAvailable: boolean;
  hasError: boolean;
  characters: CharacterViewProps["characters"];
}) {
  const entry = statuses.get(draft.characterId);
  const status = shownStatus(draft, entry);
  if (status === "draft") {
    return (
      <CharacterDesignForm
        characterId={draft.characterId}
        inputError={entry?.inputError ?? null}
        vaultAvailable={vaultAvailable}
        onStatusChange={characters.updateStatus}
        onRefresh={characters.refresh}
      />
    );
  }
  if (status === "failed") {
    return (
      <div className="shell-warning character-view__warning" role="alert">
        <span>The attempt to create your character failed.</span>
      </div>
    );
  }
  return (
    <CharacterStatusCard
      characterId={draft.characterId}
      shownStatus={status}
      status={entry}
      hasError={hasError}
      onStatusChange={characters.updateStatus}
    />
  );
}

/** The Character route: pending creations, a just-finished one, and the character library. */
export function CharacterView({ characters, shownWarning = null }: CharacterViewProps) {
  const { snapshot, statuses, loading, error, refresh } = characters;
  const [completedId, setCompletedId] = useState<string | null>(null);
  const previousPending = useRef<readonly string[]>([]);

  useEffect(() => {
    if (!snapshot) return;
    const pending = snapshot.pending.map((draft) => draft.characterId);
    const installed = new Set(snapshot.installed.map((character) => character.id));
    const done = previousPending.current.find((id) => !pending.includes(id) && installed.has(id));
    previousPending.current = pending;
    if (done !== undefined) {
      setCompletedId(done);
      scrollToTop();
    }
  }, [snapshot]);

  const retry = () => void refresh();

  if (!snapshot) {
    if (loading) {
      return (
        <div className="character-state" role="status" {...focusFallback}>
          Loading characters…
        </div>
      );
    }
    return (
      <div className="character-state">
        <p role="alert">{error ? characterErrorText(error) : "Character status is unavailable."}</p>
        <button type="button" data-focus-fallback="" onClick={retry}>
          Retry
        </button>
      </div>
    );
  }

  const characterWarning = notShownYet(snapshot.warning, shownWarning);
  const completionDue =
    snapshot.pending.length === 0 &&
    completedId !== null &&
    snapshot.installed.some((character) => character.id === completedId);

  return (
    <div className="character-view">
      <header className="view-heading character-heading">
        <div>
          <p className="eyebrow">Personalize Tovarindle</p>
          <h1 {...focusFallback}>Your character</h1>
          <p>Choose the movement buddy shown in reminders.</p>
        </div>
      </header>
      {error ? (
        <div className="shell-warning character-view__warning" role="alert">
          <span>{characterErrorText(error)}</span>
          <button type="button" onClick={retry}>
            Retry
          </button>
        </div>
      ) : null}
      {characterWarning !== null ? (
        <p role="alert" className="inline-error">
          {characterWarning}
        </p>
      ) : null}
      {snapshot.pending.length === 0 ? (
        completionDue ? (
          <section className="character-card character-complete" role="status" aria-labelledby="character-complete-title">
            <p className="eyebrow">Creation complete</p>
            <h2 id="character-complete-title">Character ready</h2>
            <p>Your character was created and installed. It is ready to use in reminders.</p>
            <button type="button" data-variant="primary" onClick={() => setCompletedId(null)}>
              Done
            </button>
          </section>
        ) : null
      ) : (
        <div className="character-resume">
          <div className="character-status-list">
            {snapshot.pending.map((draft) => (
              <PendingDraft
                key={draft.characterId}
                draft={draft}
                statuses={statuses}
                vaultAvailable={snapshot.vaultAvailable}
                hasError={error !== null}
                characters={characters}
              />
            ))}
          </div>
        </div>
      )}
      <InstalledCharacterList snapshot={snapshot} onChange={refresh} />
    </div>
  );
}

import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { CharacterStatus } from "../../ipc";
import { fakeShell, refuses, settle } from "../fixtures";
import { CharacterProgress, CharacterStatusCard } from "./CharacterStatusCard";
import { draftId, makeCandidate, makeStatus } from "./fixtures";

beforeEach(() => {
  window.scrollTo = vi.fn();
});

describe("CharacterProgress", () => {
  it.each([
    ["generatingBase", 1, "Creating base image", "base", "true"],
    ["awaitingSelection", 2, "Choose character", "selection", "false"],
    ["generatingAnimations", 3, "Creating animations", "animations", "true"],
    ["packaging", 4, "Preparing package", "package", "true"],
    ["ready", 5, "Ready", "ready", "false"],
  ])("shows %s as step %i of 5", (status, n, label, stage, active) => {
    render(<CharacterProgress status={status} />);
    const bar = screen.getByRole("progressbar", { name: "Character creation progress" });
    expect(bar.getAttribute("aria-valuenow")).toBe(String(n));
    expect(bar.getAttribute("aria-valuemin")).toBe("0");
    expect(bar.getAttribute("aria-valuemax")).toBe("5");
    expect(bar.getAttribute("aria-valuetext")).toBe(`Step ${n} of 5: ${label}`);
    const progress = bar.parentElement!;
    expect([progress.dataset.stage, progress.dataset.active]).toEqual([stage, active]);
    const stages = within(screen.getByRole("list", { name: "Character creation stages" })).getAllByRole("listitem");
    expect(stages.map((item) => item.dataset.state)).toEqual(
      [1, 2, 3, 4, 5].map((i) => (i < n ? "completed" : i === n ? "current" : "upcoming")),
    );
    expect(stages.map((item) => item.getAttribute("aria-current"))).toEqual(
      [1, 2, 3, 4, 5].map((i) => (i === n ? "step" : null)),
    );
  });

  it.each(["actionRequired", "underReview", "draft"])("draws nothing for %s", (status) => {
    const { container } = render(<CharacterProgress status={status} />);
    expect(container.innerHTML).toBe("");
  });
});

function renderCard(shownStatus: string, status?: CharacterStatus, hasError = false) {
  const onStatusChange = vi.fn();
  render(<CharacterStatusCard characterId="draft-1" shownStatus={shownStatus} status={status} hasError={hasError} onStatusChange={onStatusChange} />);
  return onStatusChange;
}

const choosing = (overrides: Partial<CharacterStatus> = {}) =>
  makeStatus(1, "awaitingSelection", { candidates: [makeCandidate("A"), makeCandidate("B")], rerollAvailable: true, ...overrides });

describe("CharacterStatusCard", () => {
  it.each([
    ["generatingBase", "Creating your character", "polite", true],
    ["actionRequired", "Action required", null, false],
    ["underReview", "Creation interrupted", "polite", false],
  ])("announces %s", (status, title, live, progress) => {
    renderCard(status);
    const card = document.querySelector("article") as HTMLElement;
    expect(card.className).toBe(`character-card character-status character-status--${status}`);
    expect(card.getAttribute("role")).toBe(live ? null : "alert");
    expect(card.getAttribute("aria-live")).toBe(live);
    expect(within(card).getByRole("heading", { level: 3 }).textContent).toBe(title);
    expect(screen.queryByRole("progressbar") !== null).toBe(progress);
  });

  it("hides the progress bar while the hook has an error", () => {
    renderCard("packaging", makeStatus(1, "packaging"), true);
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  it.each([
    ["no fetched status", undefined],
    ["no candidates", choosing({ candidates: [] })],
    ["a made choice", choosing({ selectedCandidateId: "candidate-A" })],
  ])("shows no chooser with %s", (_name, status) => {
    renderCard("awaitingSelection", status);
    expect(screen.queryByRole("radiogroup")).toBeNull();
  });
});

describe("CandidateChooser", () => {
  const chooseButton = () => screen.getByRole("button", { name: /^Choose / }) as HTMLButtonElement;

  it("preselects the original and names the button and dialog after the chosen candidate", () => {
    renderCard("awaitingSelection", choosing());
    const grid = screen.getByRole("radiogroup", { name: "Character candidates" });
    const radios = within(grid).getAllByRole("radio") as HTMLInputElement[];
    expect(radios.map((radio) => [radio.name, radio.value, radio.checked])).toEqual([
      [`candidate-${draftId(1)}`, "candidate-A", true],
      [`candidate-${draftId(1)}`, "candidate-B", false],
    ]);
    expect(within(grid).getAllByText(/^Candidate /).map((small) => small.textContent)).toEqual(["Candidate A", "Candidate B"]);
    expect(chooseButton().textContent).toBe("Choose Original");
    fireEvent.click(radios[1]!);
    expect(chooseButton().textContent).toBe("Choose Reroll");
    fireEvent.click(chooseButton());
    expect(screen.getByRole("dialog", { name: "Confirm character" }).textContent).toContain(
      "Your selection is final. Choosing Reroll starts animation generation.",
    );
  });

  it("preselects nothing without an original, and is disabled until a candidate is chosen", () => {
    renderCard("awaitingSelection", choosing({ candidates: [makeCandidate("B")] }));
    expect(chooseButton().textContent).toBe("Choose candidate");
    expect(chooseButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole("radio"));
    expect(chooseButton().textContent).toBe("Choose Reroll");
    expect(chooseButton().disabled).toBe(false);
  });

  it("traps the focus in the dialog, closes it on Escape and returns the focus to the choose button", async () => {
    const user = userEvent.setup();
    renderCard("awaitingSelection", choosing());
    await user.click(chooseButton());
    const dialog = screen.getByRole("dialog", { name: "Confirm character" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    const workspace = document.querySelector(".candidate-workspace")!;
    expect([workspace.hasAttribute("inert"), workspace.getAttribute("aria-hidden")]).toEqual([true, "true"]);
    const cancel = within(dialog).getByRole("button", { name: "Cancel" });
    const confirm = within(dialog).getByRole("button", { name: "Confirm Original" });
    expect(document.activeElement).toBe(cancel);
    await user.tab();
    expect(document.activeElement).toBe(confirm);
    await user.tab();
    expect(document.activeElement).toBe(cancel);
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(confirm);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(chooseButton());
    expect(workspace.hasAttribute("inert")).toBe(false);
  });

  it.each(["while the confirmation runs", "after a refused confirmation"])(
    "keeps the dialog's keys %s: Tab cycles inside, Escape closes and returns to the choose button",
    async (when) => {
      const shell = fakeShell();
      const answer = shell.pending("select_character_candidate");
      const user = userEvent.setup();
      const onStatusChange = vi.fn();
      // Something focusable behind the dialog, as the library list is.
      render(
        <>
          <CharacterStatusCard characterId="draft-1" shownStatus="awaitingSelection" status={choosing()} hasError={false} onStatusChange={onStatusChange} />
          <button type="button">Use Athlete Two</button>
        </>,
      );
      await user.click(chooseButton());
      const dialog = screen.getByRole("dialog");
      const cancel = within(dialog).getByRole("button", { name: "Cancel" });
      const confirm = within(dialog).getByRole("button", { name: "Confirm Original" });
      await user.click(confirm);
      if (when === "after a refused confirmation") {
        answer.reject({ code: "character", message: "refused" });
        await settle();
        expect(within(dialog).getByRole("alert").textContent).toBe("refused");
        expect(refuses(confirm)).toBe(false);
      } else {
        expect(refuses(confirm)).toBe(true);
      }
      expect(document.activeElement).toBe(confirm);
      for (const expected of [cancel, confirm, cancel]) {
        await user.tab();
        expect(document.activeElement).toBe(expected);
      }
      await user.tab({ shift: true });
      expect(document.activeElement).toBe(confirm);
      await user.tab({ shift: true });
      expect(document.activeElement).toBe(cancel);
      await user.keyboard("{Escape}");
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(document.activeElement).toBe(chooseButton());
      expect(refuses(chooseButton())).toBe(when === "while the confirmation runs");
      answer.resolve(makeStatus(1, "awaitingSelection"));
      await settle();
    },
  );

  it("sends the confirmed choice, records the answer and scrolls up", async () => {
    const shell = fakeShell();
    const answer = makeStatus(1, "awaitingSelection", { selectedCandidateId: "candidate-B" });
    shell.pending("select_character_candidate").resolve(answer);
    const onStatusChange = renderCard("awaitingSelection", choosing());
    fireEvent.click(screen.getByRole("radio", { name: /Reroll/ }));
    fireEvent.click(chooseButton());
    fireEvent.click(screen.getByRole("button", { name: "Confirm Reroll" }));
    // The candidates lie under the open dialog, hidden from assistive technology.
    expect(screen.getAllByRole("radio", { hidden: true }).every((radio) => (radio as HTMLInputElement).disabled)).toBe(true);
    expect(refuses(screen.getByRole("button", { name: "Confirm Reroll" }))).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Confirm Reroll" }));
    await settle();
    expect(shell.callsOf("select_character_candidate").map((call) => call.args)).toEqual([
      { characterId: draftId(1), candidateId: "candidate-B" },
    ]);
    expect(onStatusChange).toHaveBeenCalledWith(answer);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(window.scrollTo).toHaveBeenCalledWith({ top: 0, behavior: "smooth" });
  });

  it.each([
    ["the refusal's text", { code: "character", message: "The character operation could not be completed. Try again or contact support." }, "The character operation could not be completed. Try again or contact support."],
    ["the fallback for a plain text", "Command select_character_candidate not allowed by ACL", "The final character selection could not be saved."],
  ])("keeps the dialog open with %s when the choice is refused", async (_name, reason, text) => {
    const shell = fakeShell();
    shell.pending("select_character_candidate").reject(reason);
    const onStatusChange = renderCard("awaitingSelection", choosing());
    fireEvent.click(chooseButton());
    fireEvent.click(screen.getByRole("button", { name: "Confirm Original" }));
    await settle();
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("alert").textContent).toBe(text);
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(onStatusChange).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    // Closed, the error moves below the candidates.
    expect(screen.getByRole("alert").className).toBe("inline-error");
  });

  const rerollForm = () => document.querySelector("form.reroll-form") as HTMLFormElement;
  const generate = () => within(rerollForm()).getByRole("button", { name: /Generate reroll|Requesting…/ }) as HTMLButtonElement;

  it("asks for the one reroll with input null when both fields are empty, even without the checkbox", async () => {
    const shell = fakeShell();
    shell.pending("request_character_reroll").resolve(choosing({ rerollAvailable: false }));
    const onStatusChange = renderCard("awaitingSelection", choosing());
    fireEvent.click(screen.getByRole("button", { name: "Request reroll" }));
    expect(generate().disabled).toBe(false);
    fireEvent.click(generate());
    expect(generate().textContent).toBe("Requesting…");
    await settle();
    expect(shell.callsOf("request_character_reroll").map((call) => call.args)).toEqual([
      { characterId: draftId(1), input: null },
    ]);
    // Answered "awaitingSelection" so early, the draft is shown as making its new base image.
    expect(onStatusChange).toHaveBeenCalledWith({ ...choosing({ rerollAvailable: false }), status: "generatingBase" });
    expect(rerollForm()).toBeNull();
  });

  it("sends replacement details only with the checkbox, and keeps the form open with a refusal", async () => {
    const shell = fakeShell();
    shell.pending("request_character_reroll").reject({ code: "invalid_prompt", message: "The description contains unsupported characters. Revise it and try again." });
    const onStatusChange = renderCard("awaitingSelection", choosing());
    fireEvent.click(screen.getByRole("button", { name: "Request reroll" }));
    const description = within(rerollForm()).getByRole("textbox", { name: "Different description (optional)" });
    fireEvent.change(description, { target: { value: "a".repeat(601) } });
    expect(within(rerollForm()).getByRole("alert").textContent).toBe("Description must be 600 characters or fewer.");
    expect(description.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(description, { target: { value: " Taller " } });
    expect(generate().disabled).toBe(true);
    fireEvent.submit(rerollForm());
    fireEvent.click(within(rerollForm()).getByRole("checkbox", { name: "I confirm I have the right to use these details." }));
    fireEvent.click(generate());
    await settle();
    expect(shell.callsOf("request_character_reroll").map((call) => call.args)).toEqual([
      {
        characterId: draftId(1),
        input: { prompt: "Taller", referenceBytes: null, referenceContentType: null, rightsConfirmed: true },
      },
    ]);
    const alert = within(rerollForm()).getByRole("alert");
    expect([alert.textContent, alert.className]).toEqual([
      "The description contains unsupported characters. Revise it and try again.",
      "field-error",
    ]);
    expect((description as HTMLTextAreaElement).value).toBe(" Taller ");
    expect(onStatusChange).not.toHaveBeenCalled();
  });

  it("closes the reroll form when the dialog opens, and clears its checkbox", () => {
    renderCard("awaitingSelection", choosing());
    fireEvent.click(screen.getByRole("button", { name: "Request reroll" }));
    fireEvent.click(within(rerollForm()).getByRole("checkbox"));
    fireEvent.click(chooseButton());
    expect(rerollForm()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Request reroll" }));
    expect((within(rerollForm()).getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
  });

  it("offers no reroll once it is used", () => {
    renderCard("awaitingSelection", choosing({ rerollAvailable: false }));
    expect(screen.queryByRole("button", { name: "Request reroll" })).toBeNull();
  });
});

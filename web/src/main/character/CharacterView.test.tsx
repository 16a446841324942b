import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { CharacterSnapshot, CharacterStatus } from "../../ipc";
import { deferred, fakeShell, refuses, settle } from "../fixtures";
import { librarySelectionErrorText } from "./characterErrors";
import { CharacterView } from "./CharacterView";
import type { CharacterViewProps } from "./CharacterView";
import { draftId, makeCandidate, makeCharacterSnapshot, makeDraft, makeInstalled, makeStatus, pngDataUrl } from "./fixtures";
import { toCharacterError } from "./useCharacters";

beforeEach(() => {
  window.scrollTo = vi.fn();
});

type Characters = CharacterViewProps["characters"];

function characters(overrides: Partial<Characters> = {}): Characters {
  return {
    snapshot: makeCharacterSnapshot(),
    statuses: new Map(),
    loading: false,
    error: null,
    refresh: vi.fn(async () => null),
    updateStatus: vi.fn(),
    ...overrides,
  };
}

const statusesOf = (...list: CharacterStatus[]) => new Map(list.map((status) => [status.characterId, status]));

describe("CharacterView", () => {
  it.each([
    ["loading", { snapshot: null, loading: true }, "Loading characters…", false],
    ["unavailable", { snapshot: null }, "Character status is unavailable.", true],
    ["failed", { snapshot: null, error: toCharacterError({ code: "storage", message: "failed to read pending drafts" }) }, "failed to read pending drafts", true],
    ["failed to verify", { snapshot: null, error: toCharacterError({ code: "character_package", message: "native" }) }, "The signed character package could not be verified or imported.", true],
  ])("before the first snapshot shows only the %s state", (_name, overrides, text, retry) => {
    const props = characters(overrides);
    render(<CharacterView characters={props} />);
    expect(document.querySelector(".character-state")?.textContent).toBe(text + (retry ? "Retry" : ""));
    expect(screen.queryByRole("heading")).toBeNull();
    if (retry) {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      expect(props.refresh).toHaveBeenCalledTimes(1);
    }
  });

  it("with nothing pending shows the heading, the warnings and the library only", () => {
    fakeShell();
    const props = characters({
      snapshot: makeCharacterSnapshot({ warning: "The selected custom character could not be loaded. Tovarindle is using the built-in character." }),
      error: toCharacterError({ code: "network", message: "The character service could not be reached." }),
    });
    render(<CharacterView characters={props} />);
    expect(screen.getByText("Personalize Tovarindle").className).toBe("eyebrow");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Your character");
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual([
      "The character service could not be reached.Retry",
      "The selected custom character could not be loaded. Tovarindle is using the built-in character.",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(props.refresh).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".character-resume")).toBeNull();
    expect(screen.getByRole("heading", { level: 2, name: "Installed characters" })).toBeTruthy();
  });

  it.each([
    ["repeats none of the dashboard's lines", "Custom characters are unavailable: the character operation could not be completed", ["Asset warning."]],
    ["shows every line when the dashboard shows none of them", null, ["Asset warning.\nCustom characters are unavailable: the character operation could not be completed"]],
    ["shows nothing when the dashboard shows every line", "Asset warning.\nCustom characters are unavailable: the character operation could not be completed", []],
  ])("%s", (_name, shownWarning, alerts) => {
    fakeShell();
    const props = characters({
      snapshot: makeCharacterSnapshot({
        warning: "Asset warning.\nCustom characters are unavailable: the character operation could not be completed",
      }),
    });
    render(<CharacterView characters={props} shownWarning={shownWarning} />);
    expect(screen.queryAllByRole("alert").map((alert) => alert.textContent)).toEqual(alerts);
    expect(screen.getByRole("heading", { level: 2, name: "Installed characters" })).toBeTruthy();
  });

  it("shows each pending draft by its shown status, in order", () => {
    fakeShell();
    const snapshot = makeCharacterSnapshot({
      pending: [makeDraft(1, "draft"), makeDraft(2, "failed"), makeDraft(3, "generatingBase"), makeDraft(4, "awaitingSelection"), makeDraft(5, "generatingBase")],
      vaultAvailable: false,
    });
    const statuses = statusesOf(
      makeStatus(1, "draft", { inputError: "Revise the description." }),
      makeStatus(4, "awaitingSelection", { candidates: [makeCandidate("A")], selectedCandidateId: "candidate-A" }),
      makeStatus(5, "awaitingSelection", { candidates: [makeCandidate("A"), makeCandidate("B")] }),
    );
    render(<CharacterView characters={characters({ snapshot, statuses })} />);
    const entries = [...document.querySelector(".character-status-list")!.children] as HTMLElement[];
    expect(entries.map((entry) => entry.querySelector("h2, h3, span")?.textContent)).toEqual([
      "Design your character",
      "The attempt to create your character failed.",
      "Creating your character",
      "Creating animations",
      "Your choice is ready",
    ]);
    expect(within(entries[0]!).getByText("Revise the description.")).toBeTruthy();
    expect(within(entries[0]!).getByText("Secure credential storage is unavailable. Unlock it before continuing.")).toBeTruthy();
    expect(within(entries[1]!).queryByRole("progressbar")).toBeNull();
    expect(within(entries[3]!).getByRole("progressbar").getAttribute("aria-valuetext")).toBe("Step 3 of 5: Creating animations");
    expect(within(entries[3]!).queryByRole("radiogroup")).toBeNull();
    expect(within(entries[4]!).getByRole("radiogroup")).toBeTruthy();
  });

  it("shows the completion card once an installed draft has left the pending list, and nothing is left pending", () => {
    fakeShell();
    const props = characters({ snapshot: makeCharacterSnapshot({ pending: [makeDraft(1, "ready"), makeDraft(2, "packaging")] }) });
    const view = render(<CharacterView characters={props} />);
    const show = (snapshot: CharacterSnapshot) => view.rerender(<CharacterView characters={{ ...props, snapshot }} />);
    const card = () => screen.queryByRole("status", { name: "Character ready" });

    show(makeCharacterSnapshot({ pending: [makeDraft(2, "packaging")], installed: [makeInstalled(1)] }));
    expect(window.scrollTo).toHaveBeenCalledWith({ top: 0, behavior: "smooth" });
    expect(card()).toBeNull();
    // Draft 2 leaves without being installed: no card for it, but the waiting one is due now.
    show(makeCharacterSnapshot({ pending: [], installed: [makeInstalled(1)] }));
    expect(card()?.textContent).toBe(
      "Creation completeCharacter readyYour character was created and installed. It is ready to use in reminders.Done",
    );
    fireEvent.click(within(card()!).getByRole("button"));
    expect(card()).toBeNull();
    show(makeCharacterSnapshot({ pending: [], installed: [makeInstalled(1)] }));
    expect(card()).toBeNull();
  });

  it("never completes from the first snapshot it sees", () => {
    fakeShell();
    render(<CharacterView characters={characters({ snapshot: makeCharacterSnapshot({ installed: [makeInstalled(1)] }) })} />);
    expect(screen.queryByRole("status", { name: "Character ready" })).toBeNull();
    expect(window.scrollTo).not.toHaveBeenCalled();
  });
});

describe("InstalledCharacterList", () => {
  const choices = () => within(screen.getByRole("list")).getAllByRole("button") as HTMLButtonElement[];

  it("lists the built-ins first, then the installed characters with their previews, the selected one pressed", async () => {
    const shell = fakeShell();
    shell.handle("get_installed_character_previews", () => [
      { characterId: draftId(1), previewUrl: pngDataUrl },
      { characterId: draftId(2), previewUrl: "javascript:alert(1)" },
    ]);
    render(
      <CharacterView
        characters={characters({
          snapshot: makeCharacterSnapshot({ installed: [makeInstalled(1), makeInstalled(2), makeInstalled(3)], selectedCharacterId: draftId(1) }),
        })}
      />,
    );
    await settle();
    expect(choices().map((button) => [button.getAttribute("aria-label"), button.getAttribute("aria-pressed")])).toEqual([
      ["Use Athlete One", "false"],
      ["Use Athlete Two", "false"],
      ["Use Custom 1", "true"],
      ["Use Custom 2", "false"],
      ["Use Custom 3", "false"],
    ]);
    const previews = choices().map((button) => (button.querySelector(".character-library-preview") as HTMLElement).style.backgroundImage);
    expect(previews.slice(2)).toEqual([`url("${pngDataUrl}")`, "none", ""]);
    expect(document.querySelectorAll(".character-library-selected-mark")).toHaveLength(1);
    expect(choices()[2]!.querySelector(".character-library-selected-mark")?.textContent).toBe("✓");
  });

  it("loads the previews again only when an installed package changes", async () => {
    const shell = fakeShell();
    shell.handle("get_installed_character_previews", () => []);
    const props = characters({ snapshot: makeCharacterSnapshot() });
    const view = render(<CharacterView characters={props} />);
    const show = async (snapshot: CharacterSnapshot) => {
      view.rerender(<CharacterView characters={{ ...props, snapshot }} />);
      await settle();
    };
    const loads = () => shell.callsOf("get_installed_character_previews").length;
    await settle();
    expect(loads()).toBe(0);
    await show(makeCharacterSnapshot({ installed: [makeInstalled(1)] }));
    await show(makeCharacterSnapshot({ installed: [makeInstalled(1)], warning: "same packages" }));
    expect(loads()).toBe(1);
    await show(makeCharacterSnapshot({ installed: [makeInstalled(1, "b".repeat(64))] }));
    expect(loads()).toBe(2);
    await show(makeCharacterSnapshot({ installed: [makeInstalled(1, "b".repeat(64)), makeInstalled(2)] }));
    expect(loads()).toBe(3);
  });

  it("drops a preview answer that arrives after the packages changed, and lists without images when loading fails", async () => {
    const shell = fakeShell();
    const late = shell.pending("get_installed_character_previews");
    shell.pending("get_installed_character_previews").reject({ code: "character", message: "invalid package" });
    const props = characters({ snapshot: makeCharacterSnapshot({ installed: [makeInstalled(1)] }) });
    const view = render(<CharacterView characters={props} />);
    await settle();
    view.rerender(<CharacterView characters={{ ...props, snapshot: makeCharacterSnapshot({ installed: [makeInstalled(1, "c".repeat(64))] }) }} />);
    await settle();
    late.resolve([{ characterId: draftId(1), previewUrl: pngDataUrl }]);
    await settle();
    expect((choices()[2]!.querySelector(".character-library-preview") as HTMLElement).style.backgroundImage).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("selects a character, with every choice disabled until the command and the refresh have finished", async () => {
    const shell = fakeShell();
    const selection = shell.pending("select_installed_character");
    const refreshed = deferred<null>();
    const props = characters({ refresh: vi.fn(() => refreshed.promise) });
    render(<CharacterView characters={props} />);
    fireEvent.click(choices()[0]!);
    expect(shell.callsOf("select_installed_character")).toHaveLength(0);
    fireEvent.click(choices()[1]!);
    expect(choices().every(refuses)).toBe(true);
    selection.resolve(null);
    await settle();
    expect(props.refresh).toHaveBeenCalledTimes(1);
    expect(choices().every(refuses)).toBe(true);
    refreshed.resolve(null);
    await settle();
    expect(choices().some(refuses)).toBe(false);
    expect(shell.callsOf("select_installed_character").map((call) => call.args)).toEqual([
      { characterId: "tovarindle-athlete-two" },
    ]);
  });

  it("shows a refused selection under the list and keeps the previous one pressed", async () => {
    const shell = fakeShell();
    shell.pending("select_installed_character").reject({ code: "not_ready", message: "native text" });
    const props = characters();
    render(<CharacterView characters={props} />);
    fireEvent.click(choices()[1]!);
    await settle();
    const alert = screen.getByRole("alert");
    expect([alert.textContent, alert.className]).toEqual(["This character is not ready to import yet. Try again later.", "inline-error"]);
    expect(alert.previousElementSibling?.tagName).toBe("UL");
    expect(choices()[0]!.getAttribute("aria-pressed")).toBe("true");
    expect(props.refresh).not.toHaveBeenCalled();
  });

  it.each([
    ["not_ready", { code: "not_ready", message: "x" }, "This character is not ready to import yet. Try again later."],
    ["character_package", { code: "character_package", message: "x" }, "The signed character package could not be verified or imported."],
    ["another code", { code: "character", message: "The character operation could not be completed. Try again or contact support." }, "The character operation could not be completed. Try again or contact support."],
    ["a message that is not a text", { message: 42 }, "42"],
    ["a plain text", "Command select_installed_character not allowed by ACL", "The character operation could not be completed. Try again."],
    ["nothing", null, "The character operation could not be completed. Try again."],
  ])("names a refused selection of %s", (_name, reason, text) => {
    expect(librarySelectionErrorText(reason)).toBe(text);
  });
});

import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeShell, refuses, settle } from "../fixtures";
import { designErrorText } from "./characterErrors";
import { CharacterDesignForm } from "./CharacterDesignForm";
import { draftId, makeStatus, pngHeader } from "./fixtures";

beforeEach(() => {
  window.scrollTo = vi.fn();
  vi.stubGlobal("createImageBitmap", async () => ({ width: 64, height: 64, close() {} }));
});
afterEach(() => {
  vi.unstubAllGlobals();
});

function renderForm(props: { inputError?: string | null; vaultAvailable?: boolean } = {}) {
  const onStatusChange = vi.fn();
  const onRefresh = vi.fn(async () => null);
  const view = render(
    <CharacterDesignForm
      characterId={draftId(1)}
      inputError={props.inputError ?? null}
      vaultAvailable={props.vaultAvailable ?? true}
      onStatusChange={onStatusChange}
      onRefresh={onRefresh}
    />,
  );
  return { view, onStatusChange, onRefresh };
}

const describeField = () => screen.getByRole("textbox", { name: "Describe your character" }) as HTMLTextAreaElement;
const fileField = () => screen.getByLabelText("Reference image (optional)") as HTMLInputElement;
const rights = () => screen.getByRole("checkbox", { name: "I have the right to use the description and reference image." });
const submitButton = () => screen.getByRole("button", { name: /Start creating|Submitting details…/ }) as HTMLButtonElement;
const png = (name = "knight.png") => new File([new Uint8Array(pngHeader(64, 64))], name, { type: "image/png" });
const choose = (file: File | null) => fireEvent.change(fileField(), { target: { files: file ? [file] : [] } });

describe("CharacterDesignForm", () => {
  it("sends the trimmed details once, then records the status, scrolls up and refreshes", async () => {
    const shell = fakeShell();
    const answer = shell.pending("submit_character_inputs");
    const { onStatusChange, onRefresh } = renderForm();
    expect(screen.getByRole("heading", { level: 2, name: "Design your character" })).toBeTruthy();
    fireEvent.change(describeField(), { target: { value: "  A cheerful knight  " } });
    fireEvent.click(rights());
    fireEvent.click(submitButton());
    fireEvent.submit(submitButton().form!);
    await settle();
    expect(submitButton().textContent).toBe("Submitting details…");
    expect(refuses(submitButton())).toBe(true);
    expect(shell.callsOf("submit_character_inputs").map((call) => call.args)).toEqual([
      {
        characterId: draftId(1),
        input: { prompt: "A cheerful knight", referenceBytes: null, referenceContentType: null, rightsConfirmed: true },
      },
    ]);
    const status = makeStatus(1, "generatingBase");
    answer.resolve(status);
    await settle();
    expect(onStatusChange).toHaveBeenCalledWith(status);
    expect(window.scrollTo).toHaveBeenCalledWith({ top: 0, behavior: "smooth" });
    expect(onRefresh).toHaveBeenCalledTimes(1);
    // The fields stay as they were; the view normally removes the card.
    expect(describeField().value).toBe("  A cheerful knight  ");
  });

  it.each([
    ["no details", "", true, true, false, []],
    ["a description of spaces only", "   ", true, true, false, []],
    ["601 characters", "a".repeat(601), true, true, false, ["Description must be 600 characters or fewer."]],
    ["600 emoji", "😀".repeat(600), true, true, true, []],
    ["no confirmed rights", "A robot", false, true, false, []],
    ["a locked vault", "A robot", true, false, false, ["Secure credential storage is unavailable. Unlock it before continuing."]],
  ])("with %s the button is enabled: %s", (_name, text, confirmed, vaultAvailable, enabled, alerts) => {
    fakeShell();
    renderForm({ vaultAvailable });
    fireEvent.change(describeField(), { target: { value: text } });
    if (confirmed) fireEvent.click(rights());
    expect(submitButton().disabled).toBe(!enabled);
    expect(screen.queryAllByRole("alert").map((alert) => alert.textContent)).toEqual(alerts);
    expect(describeField().getAttribute("aria-invalid")).toBe(text.length === 601 ? "true" : null);
    expect(screen.queryByText("Add a description or reference image to continue.") !== null).toBe(text.trim() === "");
  });

  it("checks a chosen image, sends it with a blank description as prompt null, and forgets it on removal", async () => {
    const shell = fakeShell();
    shell.handle("submit_character_inputs", () => makeStatus(1, "generatingBase"));
    renderForm();
    fireEvent.change(describeField(), { target: { value: "   " } });
    choose(new File(["GIF89a"], "old.gif", { type: "image/gif" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Choose a PNG or JPEG image.");
    expect(screen.queryByText("Add a description or reference image to continue.")).toBeNull();

    choose(png());
    expect(screen.getByRole("status").textContent).toBe("Checking reference image…");
    // Reading the file takes real time, more of it on a busy machine.
    expect(await screen.findByText("knight.png")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(rights());
    fireEvent.click(submitButton());
    await waitFor(() => expect(shell.callsOf("submit_character_inputs")).toHaveLength(1));
    const input = shell.callsOf("submit_character_inputs")[0]!.args.input as Record<string, unknown>;
    expect(input).toEqual({ prompt: null, referenceBytes: pngHeader(64, 64), referenceContentType: "image/png", rightsConfirmed: true });

    fireEvent.click(screen.getByRole("button", { name: "Remove reference" }));
    expect(screen.queryByText("knight.png")).toBeNull();
    expect(fileField().value).toBe("");
    expect(submitButton().disabled).toBe(true);
  });

  it("lets only the latest check answer when a second file is chosen during the first one's check", async () => {
    fakeShell();
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    vi.stubGlobal("createImageBitmap", () => answers[n++]!.promise);
    renderForm();
    choose(png("first.png"));
    await settle();
    choose(png("second.png"));
    await settle();
    answers[1]!.resolve({ width: 64, height: 64, close() {} });
    await settle();
    expect(screen.getByText("second.png")).toBeTruthy();
    answers[0]!.reject(new Error("Image decode failed"));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("second.png")).toBeTruthy();
    expect(screen.queryByText("first.png")).toBeNull();
  });

  it("shows a refusal's own text above the button and keeps every field", async () => {
    const shell = fakeShell();
    shell.pending("submit_character_inputs").reject({ code: "inputs_locked", message: "native text" });
    const { onStatusChange } = renderForm({ inputError: "The description was refused." });
    const refusal = screen.getByText("The description was refused.");
    expect(refusal.id).toMatch(/^character-creator-.+-input-error$/);
    expect(describeField().getAttribute("aria-describedby")).toBe(refusal.id);
    fireEvent.change(describeField(), { target: { value: "A robot" } });
    fireEvent.click(rights());
    fireEvent.click(submitButton());
    await settle();
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual([
      "The description was refused.",
      "Character creation has already started, so these details can no longer be changed.",
    ]);
    expect(describeField().value).toBe("A robot");
    expect(submitButton().disabled).toBe(false);
    expect(onStatusChange).not.toHaveBeenCalled();
  });

  it("gives two cards on one page ids of their own", () => {
    fakeShell();
    renderForm();
    renderForm();
    const ids = [...document.querySelectorAll("[id]")].map((element) => element.id);
    expect(ids).toHaveLength(6);
    expect(new Set(ids).size).toBe(6);
    expect(ids.every((id) => id.startsWith("character-creator-"))).toBe(true);
  });
});

describe("designErrorText", () => {
  it.each([
    ["invalid_reference", "The reference image could not be read. Choose another PNG or JPEG image."],
    ["unsupported_reference_format", "Choose a PNG or JPEG reference image."],
    ["reference_too_large", "Reference image must be 8 MB or smaller."],
    ["invalid_reference_dimensions", "The reference image is too large to process. Choose a smaller image."],
    ["invalid_prompt", "The description contains unsupported characters. Revise it and try again."],
    ["unsafe_request", "These character details cannot be submitted. Revise them and try again."],
    ["inputs_locked", "Character creation has already started, so these details can no longer be changed."],
    ["network", "The character service could not be reached."],
    ["character", "Character details could not be submitted."],
    ["toString", "Character details could not be submitted."],
  ])("names the failure of code %s", (code, text) => {
    expect(designErrorText({ code, message: "never shown" })).toBe(text);
  });

  it.each([["a plain text", "Command submit_character_inputs not allowed by ACL"], ["nothing", undefined]])(
    "names %s with the general text",
    (_name, reason) => {
      expect(designErrorText(reason)).toBe("Character details could not be submitted.");
    },
  );
});

import { useState } from "react";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainWindow } from "./MainWindow";
import { makeCandidate, makeCharacterSnapshot, makeDraft, makeStatus, pngDataUrl, pngHeader } from "./character/fixtures";
import { fakeShell, makeSnapshot, refuses, settle } from "./fixtures";
import { focusFallback, useFocusKeeper } from "./focus";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 4, 10, 0));
  window.scrollTo = vi.fn();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** A focused control used as a person uses it: it has the focus, then it is clicked. */
const use = (element: HTMLElement) => {
  element.focus();
  fireEvent.click(element);
};
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const focused = () => document.activeElement;

describe("focus keeper", () => {
  // One page with a control that goes away in three ways.
  function Page({ returnTo }: { returnTo?: string }) {
    const [shown, setShown] = useState(true);
    const [disabled, setDisabled] = useState(false);
    useFocusKeeper();
    return (
      <main>
        <h1 {...focusFallback}>Heading</h1>
        <button id="named" type="button">
          Named
        </button>
        <section tabIndex={-1} aria-label="Card">
          <div data-focus-return={returnTo}>
            {shown ? (
              <button type="button" disabled={disabled} onClick={() => setShown(false)} onDoubleClick={() => setDisabled(true)}>
                Go
              </button>
            ) : null}
          </div>
        </section>
        <p>Text</p>
      </main>
    );
  }

  it.each([
    ["the element an ancestor names", "named", () => button("Named")],
    ["the nearest remaining ancestor that takes focus", undefined, () => screen.getByRole("region", { name: "Card" })],
  ])("moves the focus of a removed control to %s", async (_, returnTo, successor) => {
    render(<Page returnTo={returnTo} />);
    use(button("Go"));
    await settle();
    expect(focused()).toBe(successor());
  });

  it("moves the focus of a disabled control, and leaves a focus the user put down", async () => {
    const { unmount } = render(<Page returnTo="gone" />);
    const go = button("Go");
    go.focus();
    fireEvent.doubleClick(go);
    await settle();
    expect(focused()).toBe(screen.getByRole("region", { name: "Card" }));
    unmount();

    render(<Page />);
    button("Go").focus();
    button("Go").blur();
    await settle();
    expect(focused()).toBe(document.body);
    // The control goes later, without the focus: nothing moves.
    fireEvent.click(button("Go"));
    await settle();
    expect(focused()).toBe(document.body);
  });
});

describe("first focus of the main window", () => {
  const heading = (name: string | RegExp) => () => screen.getByRole("heading", { level: 1, name });

  it.each([
    ["the first onboarding step's heading", makeSnapshot({ settings: { onboardingCompleted: false } }), heading("Meet your movement reminder")],
    ["the Today view's heading", makeSnapshot(), heading(/today$/)],
    ["Try Again of the failure state", null, () => button("Try Again")],
  ])("starts on %s, through the loading state, never on the body", async (_, snapshot, target) => {
    const shell = fakeShell();
    const fetch = shell.pending("get_dashboard_snapshot");
    shell.handle("get_character_snapshot", () => makeCharacterSnapshot());
    render(<MainWindow />);
    await settle();
    expect(focused()).toBe(screen.getByRole("status"));
    if (snapshot) fetch.resolve(snapshot);
    else fetch.reject("unreadable");
    await settle();
    expect(focused()).toBe(target());
  });

  it("places the focus once: a focus the user puts down later stays down", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot({ settings: { onboardingCompleted: false } }));
    render(<MainWindow />);
    await settle();
    (focused() as HTMLElement).blur();
    shell.emit("dashboard-changed", makeSnapshot({ settings: { onboardingCompleted: false }, warning: "a new warning" }));
    await settle();
    expect([screen.getByText("a new warning") !== null, focused()]).toEqual([true, document.body]);
  });
});

describe("focus after each action in the main window", () => {
  async function openShell(options: { character?: boolean } = {}) {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot());
    if (!options.character) shell.handle("get_character_snapshot", () => makeCharacterSnapshot());
    render(<MainWindow />);
    await settle();
    return shell;
  }
  const todayHeading = () => screen.getByRole("heading", { level: 1, name: /today$/ });

  it("keeps the focus on Log 10 Squats while it logs and cools down, and on Pause as it turns into Resume", async () => {
    const shell = await openShell();
    const log = shell.pending("log_manual_squats");
    const pause = shell.pending("pause_until_tomorrow");
    const logButton = button("Log 10 Squats");
    use(logButton);
    expect([focused(), refuses(logButton), logButton.getAttribute("aria-label")]).toEqual([logButton, true, "Logging 10 Squats"]);
    log.resolve(makeSnapshot({ todaySnackCount: 1 }));
    await settle();
    expect([focused(), refuses(logButton)]).toEqual([logButton, true]);
    await settle(10_000);
    expect([focused(), refuses(logButton)]).toEqual([logButton, false]);

    const pauseButton = button("Pause Until Tomorrow");
    use(pauseButton);
    expect([focused(), refuses(pauseButton), pauseButton.textContent]).toEqual([pauseButton, true, "Pausing…"]);
    pause.resolve(makeSnapshot({ pausedUntilMs: Date.now() + 3_600_000 }));
    await settle();
    expect([focused(), refuses(pauseButton), pauseButton.textContent]).toEqual([pauseButton, false, "Resume Reminders"]);
  });

  it.each([
    ["a day", () => screen.getByRole("checkbox", { name: "Tuesday" }), "save_settings"],
    ["the character size", () => screen.getByLabelText("Reminder character size"), "save_settings"],
    ["launch at login", () => screen.getByRole("checkbox", { name: "Launch Tovarindle at Login" }), "set_launch_at_login"],
    ["Check for Updates", () => button("Check for Updates"), "check_for_updates"],
    ["Play Preview", () => button("Play Preview"), "play_reminder_preview"],
  ])("keeps the focus on %s in Settings while its command runs", async (_, control, command) => {
    const shell = await openShell();
    const answer = shell.pending(command);
    use(button("Open Settings"));
    const element = control();
    element.focus();
    if (element instanceof HTMLSelectElement) fireEvent.change(element, { target: { value: "big" } });
    else fireEvent.click(element);
    expect(shell.callsOf(command)).toHaveLength(1);
    expect([focused(), refuses(element)]).toEqual([element, true]);
    // A second activation while it runs is refused.
    fireEvent.click(element);
    expect(shell.callsOf(command)).toHaveLength(1);
    answer.resolve(command.startsWith("save") || command.startsWith("set") ? makeSnapshot() : null);
    await settle();
    expect([focused(), refuses(element)]).toEqual([element, false]);
  });

  it("keeps the focus on Next Week when it reaches the current week, where it has nothing to do", async () => {
    await openShell();
    use(button("History"));
    use(button("Previous Week"));
    const next = button("Next Week");
    use(next);
    expect([focused(), refuses(next), refuses(button("Previous Week"))]).toEqual([next, true, false]);
  });

  it("keeps the focus on Install through the new update state, and gives it to the view after Later", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot());
    const update = (revision: number, installStatus: string) => ({
      update: { version: "0.2.0", body: null, date: null },
      installStatus,
      error: null,
      revision,
    });
    shell.pending("get_available_update").resolve(update(1, "available"));
    shell.handle("install_update", () => "deferredUntilReminder");
    render(<MainWindow />);
    await settle();
    const install = button("Install and Restart");
    shell.handle("get_available_update", () => update(2, "deferredUntilReminder"));
    use(install);
    await settle(300);
    expect([focused(), install.textContent, refuses(install)]).toEqual([install, "Queued until reminder closes", true]);

    shell.handle("get_available_update", () => update(3, "available"));
    await settle(300);
    use(button("Later"));
    await settle();
    expect(screen.queryByRole("button", { name: "Later" })).toBeNull();
    expect(focused()).toBe(todayHeading());
  });

  it("gives the focus to the view while Retry runs, and back to the new Retry when it fails again", async () => {
    const shell = fakeShell();
    let failListen = true;
    shell.handle("plugin:event|listen", (args, fallback) =>
      failListen && args.event === "dashboard-changed" ? Promise.reject("listen refused") : fallback(),
    );
    shell.pending("get_dashboard_snapshot").resolve(makeSnapshot());
    shell.pending("get_dashboard_snapshot").reject("unreadable");
    const again = shell.pending("get_dashboard_snapshot");
    const last = shell.pending("get_dashboard_snapshot");
    render(<MainWindow />);
    await settle();
    failListen = false;
    use(button("Retry"));
    await settle();
    expect([screen.getByText("unreadable").closest("[role=alert]"), focused()]).toEqual([
      button("Retry").closest("[role=alert]"),
      button("Retry"),
    ]);
    use(button("Retry"));
    await settle();
    expect(focused()).toBe(todayHeading());
    again.reject("still unreadable");
    await settle();
    expect(focused()).toBe(button("Retry"));
    use(button("Retry"));
    last.resolve(makeSnapshot());
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(focused()).toBe(todayHeading());
  });

  it("keeps the focus through onboarding: Continue, Back to the first step, the toggle, the preview, Finish", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot({ settings: { onboardingCompleted: false } }));
    shell.handle("get_character_snapshot", () => makeCharacterSnapshot());
    const launch = shell.pending("set_launch_at_login");
    const preview = shell.pending("play_reminder_preview");
    const finish = shell.pending("save_settings");
    render(<MainWindow />);
    await settle();
    const forward = button("Continue");
    use(forward);
    use(button("Back"));
    await settle();
    expect([focused(), screen.getByRole("heading", { level: 1 }).textContent]).toEqual([forward, "Meet your movement reminder"]);
    use(forward);
    use(forward);
    const toggle = screen.getByRole("checkbox", { name: "Launch Tovarindle at Login" });
    use(toggle);
    expect([focused(), refuses(toggle), refuses(forward)]).toEqual([toggle, true, true]);
    launch.resolve(makeSnapshot({ settings: { onboardingCompleted: false, launchAtLogin: true } }));
    await settle();
    use(forward);
    // The same button, now Finish.
    expect([focused(), forward.textContent]).toEqual([forward, "Finish"]);
    const play = button("Play Preview");
    use(play);
    expect([focused(), refuses(play)]).toEqual([play, true]);
    preview.resolve(null);
    await settle();
    use(forward);
    expect([focused(), refuses(forward), forward.textContent]).toEqual([forward, true, "Finishing…"]);
    finish.resolve(makeSnapshot());
    await settle();
    expect(focused()).toBe(todayHeading());
  });

  it("gives the focus of Try Again to the loading state, then to what the page shows next", async () => {
    const shell = fakeShell();
    shell.pending("get_dashboard_snapshot").reject("unreadable");
    const again = shell.pending("get_dashboard_snapshot");
    const last = shell.pending("get_dashboard_snapshot");
    render(<MainWindow />);
    await settle();
    use(button("Try Again"));
    await settle();
    expect(focused()).toBe(screen.getByRole("status"));
    again.reject("still unreadable");
    await settle();
    expect(focused()).toBe(button("Try Again"));
    use(button("Try Again"));
    last.resolve(makeSnapshot());
    await settle();
    expect(focused()).toBe(todayHeading());
  });

  describe("Character view", () => {
    const draft = makeDraft(1);
    const card = () => document.getElementById(`character-status-${draft.characterId}`);
    const choosing = makeStatus(1, "awaitingSelection", {
      candidates: [makeCandidate("A"), makeCandidate("B")],
      rerollAvailable: true,
    });

    async function openCharacters(status: string, first = makeStatus(1, status)) {
      const shell = fakeShell();
      shell.handle("get_dashboard_snapshot", () => makeSnapshot());
      let pending = [makeDraft(1, status)];
      let latest = first;
      shell.handle("get_character_snapshot", () => makeCharacterSnapshot({ pending }));
      // The service reports what the last command made of the draft.
      shell.handle("refresh_character_status", () => latest);
      const answered = (command: string, status: typeof first) => {
        const answer = shell.pending(command);
        return { resolve: () => answer.resolve((latest = status)) };
      };
      render(<MainWindow />);
      await settle();
      use(button("Character"));
      await settle();
      return { answered, finish: () => (pending = []) };
    }

    it.each([
      [
        "the design form's submission to the status card that replaces the form",
        "draft",
        async () => {
          fireEvent.change(screen.getByRole("textbox", { name: "Describe your character" }), { target: { value: "A fox" } });
          fireEvent.click(screen.getByRole("checkbox", { name: /I have the right/ }));
          use(button("Start creating"));
        },
        { command: "submit_character_inputs", answer: makeStatus(1, "generatingBase") },
        card,
      ],
      [
        "the confirmation to the status card",
        "awaitingSelection",
        async () => {
          use(button("Choose Original"));
          use(button("Confirm Original"));
        },
        { command: "select_character_candidate", answer: { ...choosing, selectedCandidateId: "candidate-A" } },
        card,
      ],
      [
        "the reroll to the status card",
        "awaitingSelection",
        async () => {
          use(button("Request reroll"));
          use(button("Generate reroll"));
        },
        { command: "request_character_reroll", answer: makeStatus(1, "generatingBase") },
        card,
      ],
      [
        "the reroll form's Cancel to Request reroll",
        "awaitingSelection",
        async () => {
          use(button("Request reroll"));
          use(within(document.querySelector("form.reroll-form") as HTMLElement).getByRole("button", { name: "Cancel" }));
        },
        null,
        () => button("Request reroll"),
      ],
    ])("moves the focus of %s", async (_, status, act, command, successor) => {
      const { answered } = await openCharacters(status, status === "awaitingSelection" ? choosing : undefined);
      const answer = command ? answered(command.command, command.answer) : null;
      await act();
      const used = focused();
      if (answer && command) {
        // While the command runs the control keeps the focus and refuses another activation.
        expect(used instanceof HTMLButtonElement && refuses(used)).toBe(true);
        answer.resolve();
      }
      await settle();
      expect(focused()).toBe(successor());
    });

    it("moves the focus of the design form's submission to the status card once the scroll to the top has ended", async () => {
      const { answered } = await openCharacters("draft");
      const answer = answered("submit_character_inputs", makeStatus(1, "generatingBase"));
      fireEvent.change(screen.getByRole("textbox", { name: "Describe your character" }), { target: { value: "A fox" } });
      fireEvent.click(screen.getByRole("checkbox", { name: /I have the right/ }));
      use(button("Start creating"));
      // The page scrolls smoothly from far down; a focus moved before it ends would stop it there.
      const own = Object.getOwnPropertyDescriptor(window, "scrollY");
      let y = 600;
      Object.defineProperty(window, "scrollY", { configurable: true, get: () => y });
      try {
        answer.resolve();
        await settle();
        expect(window.scrollTo).toHaveBeenLastCalledWith({ top: 0, behavior: "smooth" });
        expect(card()).not.toBeNull();
        expect(focused()).toBe(document.body);
        y = 250;
        await settle(60);
        expect(focused()).toBe(document.body);
        const focus = vi.spyOn(HTMLElement.prototype, "focus");
        y = 0;
        await settle(60);
        expect(focused()).toBe(card());
        // The page stays at its top.
        expect(focus).toHaveBeenLastCalledWith({ preventScroll: true });
      } finally {
        if (own) Object.defineProperty(window, "scrollY", own);
        else Reflect.deleteProperty(window, "scrollY");
      }
    });

    it("moves the focus of Remove reference to the file field, and of Done to the view's heading", async () => {
      const { finish } = await openCharacters("draft");
      const file = new File([new Uint8Array(pngHeader(64, 64))], "me.png", { type: "image/png" });
      const field = screen.getByLabelText("Reference image (optional)") as HTMLInputElement;
      // The engine's decoder, which jsdom lacks.
      vi.stubGlobal("createImageBitmap", async () => ({ width: 64, height: 64, close() {} }));
      fireEvent.change(field, { target: { files: [file] } });
      // The file's bytes are read in turns of the event loop.
      for (let i = 0; i < 20 && !screen.queryByRole("button", { name: "Remove reference" }); i++) await settle(10);
      use(button("Remove reference"));
      await settle();
      expect(focused()).toBe(field);

      // The draft is imported: the completion card comes, and its Done goes.
      finish();
      window.__fakeShell!.handle("get_character_snapshot", () =>
        makeCharacterSnapshot({ installed: [{ id: draft.characterId, displayName: "Fox", packageVersion: 1, manifestSha256: "a".repeat(64), relativeRoot: "x", installedAt: "2026-03-04T10:00:00Z" }] }),
      );
      window.__fakeShell!.handle("get_installed_character_previews", () => [{ characterId: draft.characterId, previewUrl: pngDataUrl }]);
      window.__fakeShell!.emit("character-library-changed");
      await settle();
      use(button("Done"));
      await settle();
      expect(focused()).toBe(screen.getByRole("heading", { level: 1, name: "Your character" }));
    });
  });
});

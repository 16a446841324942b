import { Profiler } from "react";
import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AvailableUpdateSnapshot, InstallStatus } from "../ipc";
import { MainWindow } from "./MainWindow";
import { releaseDateText } from "./UpdatePrompt";
import { fakeShell, makeSnapshot, settle, refuses } from "./fixtures";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const update = (revision: number, installStatus: InstallStatus = "available", version = "0.2.0"): AvailableUpdateSnapshot => ({
  update: { version, body: "Faster reminders.\n\n- Fixes", date: "2026-05-01T08:00:00Z" },
  installStatus,
  error: null,
  revision,
});

async function openWindow(answers: Array<AvailableUpdateSnapshot | null | "pending" | "fail"> = []) {
  const shell = fakeShell();
  shell.handle("get_dashboard_snapshot", () => makeSnapshot());
  const queued = answers.map((answer) => {
    if (answer === "pending") return shell.pending("get_available_update");
    const pending = shell.pending("get_available_update");
    if (answer === "fail") pending.reject({ code: "update", message: "unreadable" });
    else pending.resolve(answer);
    return pending;
  });
  render(<MainWindow />);
  await settle();
  return { shell, queued, queries: () => shell.callsOf("get_available_update").length };
}

const heading = () => screen.queryByRole("heading", { level: 2, name: /^Update .* available$/ });
const installButton = () => screen.getByRole("button", { name: /Install|Queued|Restarting|Installed/ });

describe("update watcher", () => {
  it("collapses two update events during one query into exactly one further query", async () => {
    const { shell, queued, queries } = await openWindow(["pending", "pending"]);
    expect(queries()).toBe(1);
    shell.emit("update-available", update(1).update);
    shell.emit("update-available", update(1).update);
    await settle();
    expect(queries()).toBe(1);
    queued[0]?.resolve(update(1, "available", "0.1.9"));
    await settle();
    expect(queries()).toBe(2);
    expect(heading()).toBeNull(); // the first answer was older than the events
    queued[1]?.resolve(update(2));
    await settle(1_000);
    expect(heading()?.textContent).toBe("Update 0.2.0 available");
    expect(queries()).toBe(2);
  });

  it("keeps the accepted snapshot against an equal or lower revision, and polls while installing", async () => {
    const { shell, queries } = await openWindow([update(3, "installing")]);
    expect(installButton().textContent).toBe("Installing update…");
    // Equal revision and version: nothing changes, and polling goes on.
    shell.pending("get_available_update").resolve(update(3, "available"));
    // Lower revision: ignored.
    shell.pending("get_available_update").resolve(update(2, "available", "0.3.0"));
    await settle(500);
    expect(queries()).toBe(3);
    expect(installButton().textContent).toBe("Installing update…");
    expect(heading()?.textContent).toBe("Update 0.2.0 available");
    // A null answer hides the prompt and stops the polling.
    shell.pending("get_available_update").resolve(null);
    await settle(250);
    expect(heading()).toBeNull();
    await settle(2_000);
    expect(queries()).toBe(4);
  });

  it("retries an unreadable update state every 250 ms with a note until it is read", async () => {
    const { queries } = await openWindow(["fail", "fail", update(1)]);
    expect(screen.getByRole("alert").textContent).toBe("Update status unavailable. Retrying…");
    await settle(249);
    expect(queries()).toBe(1);
    await settle(1);
    expect(queries()).toBe(2);
    await settle(250);
    expect(queries()).toBe(3);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(heading()?.textContent).toBe("Update 0.2.0 available");
  });

  it("retries a failed subscription to update events every 250 ms with the note", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot());
    let failures = 2;
    shell.handle("plugin:event|listen", (args, fallback) =>
      args.event === "update-available" && failures-- > 0 ? Promise.reject("listen refused") : fallback(),
    );
    render(<MainWindow />);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Update status unavailable. Retrying…");
    expect(shell.callsOf("get_available_update")).toHaveLength(0);
    await settle(500);
    expect(shell.listenerCount("update-available")).toBe(1);
    expect(shell.callsOf("get_available_update")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("hides the prompt on Later until an update event or an update-related warning", async () => {
    const { shell } = await openWindow([update(1)]);
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(heading()).toBeNull();

    shell.pending("get_available_update").resolve(update(1));
    shell.emit("update-available", update(1).update);
    await settle();
    expect(heading()?.textContent).toBe("Update 0.2.0 available");

    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    shell.handle("get_available_update", () => update(1));
    shell.emit("application-warning", "reminder panel presentation failed: gone");
    await settle();
    expect(heading()).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("reminder panel presentation failed: gone");
    shell.emit("application-warning", "Update installation failed: signature");
    await settle();
    expect(heading()?.textContent).toBe("Update 0.2.0 available");
    expect(screen.getByRole("alert").textContent).toBe("Update installation failed: signature");
  });

  it("ignores a warning that is not a text", async () => {
    const { shell } = await openWindow([null]);
    shell.emit("application-warning", { message: "object" });
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("update prompt", () => {
  it("queues the install while a reminder is on screen and polls until the state changes", async () => {
    const { shell, queries } = await openWindow([update(1)]);
    shell.pending("install_update").resolve("deferredUntilReminder");
    shell.handle("get_available_update", () => update(2, "deferredUntilReminder"));
    fireEvent.click(installButton());
    expect(installButton().textContent).toBe("Installing update…");
    await settle();
    expect(shell.callsOf("install_update").map((call) => call.args)).toEqual([{ version: "0.2.0" }]);
    expect(installButton().textContent).toBe("Queued until reminder closes");
    expect(refuses(installButton())).toBe(true);
    expect(refuses(screen.getByRole("button", { name: "Later" }))).toBe(true);
    const before = queries();
    await settle(1_000);
    expect(queries() - before).toBe(4);
    shell.handle("get_available_update", () => update(3, "installedAwaitingRestart"));
    await settle(250);
    expect(installButton().textContent).toBe("Installed — restart when reminder closes");
  });

  it.each([
    [{ code: "update", message: "no checked update is available" }, "no checked update is available"],
    ["available update changed from 0.2.0 to 0.2.1", "available update changed from 0.2.0 to 0.2.1"],
    [17, "Update installation failed"],
  ])("shows a failed install (%j) and makes both buttons usable again", async (reason, text) => {
    const { shell } = await openWindow([update(1)]);
    shell.pending("install_update").reject(reason);
    shell.handle("get_available_update", () => update(1));
    fireEvent.click(installButton());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(installButton().textContent).toBe("Install and Restart");
    expect(refuses(installButton())).toBe(false);
    expect(shell.callsOf("get_available_update")).toHaveLength(2);
  });

  it("never draws a new update state with the previous state's button, not even for one commit", async () => {
    const shell = fakeShell();
    shell.handle("get_dashboard_snapshot", () => makeSnapshot());
    shell.pending("get_available_update").resolve(update(1, "deferredUntilReminder"));
    const drawn: string[] = [];
    const record = () => drawn.push(`${heading()?.textContent} / ${document.querySelector(".update-prompt__actions [data-variant]")?.textContent}`);
    render(
      <Profiler id="main" onRender={record}>
        <MainWindow />
      </Profiler>,
    );
    await settle();
    shell.handle("get_available_update", () => update(2, "available", "0.3.0"));
    await settle(250);
    expect(heading()?.textContent).toBe("Update 0.3.0 available");
    expect(drawn).toContain("Update 0.2.0 available / Queued until reminder closes");
    expect(drawn).not.toContain("Update 0.3.0 available / Queued until reminder closes");
  });

  it("shows the notes as plain text, or a fallback when they are blank", async () => {
    const { shell } = await openWindow([{ ...update(1), update: { version: "0.2.0", body: "  <b>bold</b>\n  next line  ", date: null } }]);
    const notes = () => document.querySelector(".update-prompt__notes") as HTMLElement;
    expect(notes().textContent).toBe("<b>bold</b>\n  next line");
    expect(notes().querySelector("b")).toBeNull();
    expect(document.querySelector(".update-prompt__date")).toBeNull();
    shell.pending("get_available_update").resolve({ ...update(2), update: { version: "0.2.0", body: " \n\t ", date: "next week" } });
    shell.emit("update-available", null);
    await settle();
    expect(notes().textContent).toBe("Release notes are not available.");
    expect(document.querySelector(".update-prompt__date")?.textContent).toBe("Released next week");
  });

  it.each([
    ["2026-05-01T08:00:00Z", "May 1, 2026"],
    ["2026-05-01 0:00:00.0 +00:00:00", "May 1, 2026"],
    ["2026-12-31T23:30:00-05:00", "December 31, 2026"],
    ["2026-13-45", "2026-13-45"],
    ["next week", "next week"],
    ["", null],
    [null, null],
  ])("writes the release date %j as %j", (date, text) => {
    process.env.TZ = "Pacific/Auckland";
    expect(releaseDateText(date)).toBe(text);
  });
});

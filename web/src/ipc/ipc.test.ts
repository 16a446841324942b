import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge";
import {
  commandApi,
  emitApplicationWarning,
  emitReminderPanelHidden,
  invokeCommand,
  onCharacterLibraryChanged,
  onDashboardChanged,
} from ".";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("command wrappers", () => {
  it.each([
    ["getDashboard", () => commandApi.getDashboard(), "get_dashboard_snapshot", {}],
    ["getSelectedCharacterAssets", () => commandApi.getSelectedCharacterAssets(), "get_selected_character_assets", {}],
    ["playReminderPreview", () => commandApi.playReminderPreview(), "play_reminder_preview", {}],
    ["respondToReminder", () => commandApi.respondToReminder("r-1", "log"), "respond_to_reminder", { reminderId: "r-1", response: "log" }],
    ["setLaunchAtLogin", () => commandApi.setLaunchAtLogin(false), "set_launch_at_login", { enabled: false }],
    ["checkForUpdates", () => commandApi.checkForUpdates(true), "check_for_updates", { manual: true }],
    ["installUpdate", () => commandApi.installUpdate("1.2.3"), "install_update", { version: "1.2.3" }],
    ["requestCharacterReroll null", () => commandApi.requestCharacterReroll("c-1", null), "request_character_reroll", { characterId: "c-1", input: null }],
    ["selectCharacterCandidate", () => commandApi.selectCharacterCandidate("c-1", "k-2"), "select_character_candidate", { characterId: "c-1", candidateId: "k-2" }],
    ["selectInstalledCharacter", () => commandApi.selectInstalledCharacter("c-1"), "select_installed_character", { characterId: "c-1" }],
  ])("%s sends its wire name and exact argument object", async (_name, call, command, args) => {
    const shell = installFakeBridge(window);
    shell.handle(command, () => null);
    await call();
    expect(shell.calls).toEqual([{ command, args }]);
    // An empty object really is sent, never a missing one.
    expect(shell.calls[0]!.args).toBeTypeOf("object");
  });

  it("passes a native record rejection and a shell text rejection through unchanged", async () => {
    const shell = installFakeBridge(window);
    shell.handle("log_manual_squats", () => Promise.reject({ code: "storage", message: "failed to log squats: disk" }));
    await expect(commandApi.logManualSquats()).rejects.toEqual({ code: "storage", message: "failed to log squats: disk" });
    shell.handle("plugin:event|emit", () => Promise.reject("Command plugin:event|emit not allowed by ACL"));
    await expect(emitApplicationWarning("x")).rejects.toBe("Command plugin:event|emit not allowed by ACL");
  });

  it("rejects instead of throwing when the bridge is missing or throws", async () => {
    const missing = invokeCommand("get_dashboard_snapshot");
    await expect(missing).rejects.toBeDefined();
    installFakeBridge(window).bridge.invoke = () => {
      throw new Error("boom");
    };
    let promise: Promise<unknown> | undefined;
    expect(() => (promise = invokeCommand("get_dashboard_snapshot"))).not.toThrow();
    await expect(promise).rejects.toThrow("boom");
    await expect(onDashboardChanged(() => undefined)).rejects.toThrow("boom");
  });
});

describe("events", () => {
  it("listens with target Any and a registered callback, and hands only the payload to the handler", async () => {
    const shell = installFakeBridge(window);
    const handler = vi.fn();
    await onDashboardChanged(handler);
    const listen = shell.callsOf("plugin:event|listen")[0]!;
    expect(listen.args).toEqual({ event: "dashboard-changed", target: { kind: "Any" }, handler: expect.any(Number) });
    shell.emit("dashboard-changed", { todaySnackCount: 2 });
    shell.emit("dashboard-changed", { todaySnackCount: 3 });
    expect(handler.mock.calls).toEqual([[{ todaySnackCount: 2 }], [{ todaySnackCount: 3 }]]);
  });

  it("keeps two subscriptions to one event independent", async () => {
    const shell = installFakeBridge(window);
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await onCharacterLibraryChanged(first);
    await onCharacterLibraryChanged(second);
    await stopFirst();
    shell.emit("character-library-changed");
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([
      { command: "plugin:event|unlisten", args: { event: "character-library-changed", eventId: 1 } },
    ]);
  });

  it("silences the handler after unsubscribe even when unlisten fails", async () => {
    const shell = installFakeBridge(window);
    shell.handle("plugin:event|unlisten", () => Promise.reject("unlisten failed"));
    const handler = vi.fn();
    const stop = await onDashboardChanged(handler);
    await expect(stop()).rejects.toBe("unlisten failed");
    // The native side still holds the listener and keeps sending.
    expect(shell.listenerCount("dashboard-changed")).toBe(1);
    shell.emit("dashboard-changed", {});
    expect(handler).not.toHaveBeenCalled();
  });

  it("leaves no callback in the bridge after a failed listen or an unsubscribe", async () => {
    const shell = installFakeBridge(window);
    let refusals = 50;
    shell.handle("plugin:event|listen", (_args, fallback) =>
      refusals-- > 0 ? Promise.reject("Command plugin:event|listen not allowed by ACL") : fallback(),
    );
    const handler = vi.fn();
    // A page retries a refused subscription again and again.
    for (let attempt = 0; attempt < 50; attempt++) {
      await expect(onCharacterLibraryChanged(handler)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    }
    expect(shell.callbackCount()).toBe(0);
    const stop = await onCharacterLibraryChanged(handler);
    expect(shell.callbackCount()).toBe(1);
    shell.emit("character-library-changed");
    expect(handler).toHaveBeenCalledTimes(1);
    await stop();
    expect(shell.callbackCount()).toBe(0);
  });

  it("delivers an event that arrives before the listen reply", async () => {
    const shell = installFakeBridge(window);
    const handler = vi.fn();
    shell.handle("plugin:event|listen", async (_args, fallback) => {
      const eventId = await fallback();
      shell.emit("dashboard-changed", { early: true });
      await flush();
      return eventId;
    });
    await onDashboardChanged(handler);
    expect(handler).toHaveBeenCalledWith({ early: true });
  });

  it("emits the warning text itself, even empty, and the hidden report as a record", async () => {
    const shell = installFakeBridge(window);
    await expect(emitApplicationWarning("")).resolves.toBeUndefined();
    await expect(emitReminderPanelHidden("r-9")).resolves.toBeUndefined();
    expect(shell.callsOf("plugin:event|emit").map((c) => c.args)).toEqual([
      { event: "application-warning", payload: "" },
      { event: "reminder-panel-hidden", payload: { reminderId: "r-9" } },
    ]);
  });
});

// A scriptable stand-in for the shell: the page-side bridge the shell injects
// plus a small fake native side (listener table, command handlers, call log).
// Self-contained on purpose: the browser tests inject this very function with
// Function.prototype.toString, so it may not use anything from module scope.
import type { TovarindleBridge } from "../ipc/bridge";

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export type FakeHandler = (args: Record<string, unknown>, fallback: () => Promise<unknown>) => unknown;

export interface FakeShell {
  bridge: TovarindleBridge;
  /** Every invoke, in order, with the argument object as sent. */
  calls: FakeCall[];
  /** Replaces the handling of one command; `fallback` runs the default one. */
  handle(command: string, handler: FakeHandler): void;
  /** Native side emits: delivers to every live listener of the event. */
  emit(event: string, payload?: unknown): void;
  /** Listeners the fake native side still holds for the event. */
  listenerCount(event: string): number;
  /** Payloads the page emitted for the event. */
  emitted(event: string): unknown[];
  callsOf(command: string): FakeCall[];
  /** Callbacks the page-side bridge still holds. */
  callbackCount(): number;
}

export function installFakeBridge(target: { __TOVARINDLE_BRIDGE__?: TovarindleBridge; __fakeShell?: FakeShell }): FakeShell {
  const callbacks = new Map<number, (record: { event: string; id: number; payload: unknown }) => void>();
  const removed = new Set<string>();
  const listeners: Array<{ event: string; eventId: number; handler: number }> = [];
  const handlers = new Map<string, FakeHandler>();
  const calls: FakeCall[] = [];
  let nextCallback = 1;
  let nextEventId = 1;

  const clone = (value: unknown): unknown => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  const defaults = (command: string, args: Record<string, unknown>): Promise<unknown> => {
    if (command === "plugin:event|listen") {
      const eventId = nextEventId++;
      listeners.push({ event: String(args.event), eventId, handler: Number(args.handler) });
      return Promise.resolve(eventId);
    }
    if (command === "plugin:event|unlisten") {
      const index = listeners.findIndex((l) => l.event === args.event && l.eventId === args.eventId);
      if (index >= 0) listeners.splice(index, 1);
      return Promise.resolve(null);
    }
    if (command === "plugin:event|emit") return Promise.resolve(null);
    return Promise.reject(`Command ${command} not found`);
  };

  const bridge: TovarindleBridge = {
    invoke(command, args) {
      const sent = clone(args) as Record<string, unknown>;
      calls.push({ command, args: sent });
      const handler = handlers.get(command);
      const fallback = () => defaults(command, sent);
      try {
        return Promise.resolve(handler ? handler(sent, fallback) : fallback()).then(clone);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    registerCallback(callback) {
      const id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(callbackId) {
      callbacks.delete(callbackId);
    },
    removeListener(event, eventId) {
      removed.add(`${event}\u0000${eventId}`);
    },
    __deliver(callbackId, recordJson) {
      const record = JSON.parse(recordJson);
      if (removed.has(`${record.event}\u0000${record.id}`)) return;
      callbacks.get(callbackId)?.(record);
    },
  };

  const shell: FakeShell = {
    bridge,
    calls,
    handle(command, handler) {
      handlers.set(command, handler);
    },
    emit(event, payload = null) {
      for (const l of listeners.filter((item) => item.event === event)) {
        bridge.__deliver(l.handler, JSON.stringify({ event, id: l.eventId, payload }));
      }
    },
    listenerCount(event) {
      return listeners.filter((l) => l.event === event).length;
    },
    emitted(event) {
      return calls
        .filter((c) => c.command === "plugin:event|emit" && c.args.event === event)
        .map((c) => c.args.payload);
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
    callbackCount() {
      return callbacks.size;
    },
  };
  target.__TOVARINDLE_BRIDGE__ = bridge;
  target.__fakeShell = shell;
  return shell;
}

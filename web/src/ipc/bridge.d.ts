// The page-side bridge that the native shell injects into our own pages
// (top frame only, at document start). It is the only global the pages use to
// reach the native side, and only the IPC module touches it.

/** A delivered event as the shell hands it to a registered callback. */
export interface BridgeEventRecord {
  /** Event name, e.g. "dashboard-changed". */
  event: string;
  /** The listener's event id (the result of "plugin:event|listen"). */
  id: number;
  /** The emitted JSON payload (null when the event has none). */
  payload: unknown;
}

export interface TovarindleBridge {
  /**
   * Sends one command. Resolves with the command's JSON result (null for
   * "nothing"); rejects with exactly the error value: a `{code, message}`
   * record for a failed application command, or a plain string when the shell
   * refuses the call before it runs (grant, unknown command, bad arguments).
   */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;

  /**
   * Registers a persistent callback (called for every later delivery, not
   * once) and returns its numeric id, unique within the page load.
   */
  registerCallback(callback: (record: BridgeEventRecord) => void): number;

  /**
   * Forgets a registered callback, so the bridge no longer holds it; a record
   * that still arrives for its id is dropped. Unknown ids are ignored.
   */
  unregisterCallback(callbackId: number): void;

  /**
   * Removes a listener from the page-side registry, synchronously: from now on
   * no record of that event id reaches its callback, whatever the native side
   * still sends.
   */
  removeListener(event: string, eventId: number): void;

  /**
   * Native-to-page delivery. `recordJson` is the JSON text of a
   * BridgeEventRecord. Called only by the shell.
   */
  __deliver(callbackId: number, recordJson: string): void;
}

declare global {
  interface Window {
    __TOVARINDLE_BRIDGE__?: TovarindleBridge;
  }
}

/*
 * Supplies the JavaScript that carries calls and events between a page and the native shell. A
 * call goes out as one JSON text and its reply envelope settles the promise, while events come
 * back through __deliver, which looks up the page's function by the number registerCallback gave
 * it. Those numbers and the removed-listener set live in the document, so a new page starts again
 * at 1.
 */
#include "shell/gtk/bridge_script.hpp"

namespace tovarindle::shell::gtk {

// The script spells out the handler name, so it must match kMessageHandlerName; otherwise channel
// is undefined and every invoke rejects. The removed set stops events already queued when a
// listener goes: after removeListener('tick', 7), a late record with event "tick" and id 7 is
// dropped even if its callback is still registered.
std::string_view bridge_script() {
  // The handler is captured before any page script runs, so a page cannot swap it later.
  // Arguments are serialised here: a function or symbol handed to postMessage itself would
  // leave the promise pending forever.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__TOVARINDLE_BRIDGE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tovarindle;
  var callbacks = new Map();
  var removed = new Set();
  var nextCallback = 1;
  function key(event, id) { return event + '\u0000' + id; }
  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('invalid args for command `' + command + '`: ' + e);
    }
    if (!channel) return Promise.reject('the native bridge is not available');
    return channel.postMessage(text).then(function (reply) {
      var envelope;
      try { envelope = JSON.parse(reply); } catch (e) { throw 'invalid reply from the native side'; }
      if (!envelope || typeof envelope !== 'object') throw 'invalid reply from the native side';
      if (envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
      throw envelope.error;
    }, function (e) { throw String(e && e.message ? e.message : e); });
  }
  function registerCallback(fn) {
    if (typeof fn !== 'function') throw new TypeError('callback must be a function');
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function removeListener(event, eventId) { removed.add(key(event, eventId)); }
  function deliver(callbackId, recordJson) {
    var fn = callbacks.get(callbackId);
    if (!fn) return;
    var record = JSON.parse(recordJson);
    if (removed.has(key(record.event, record.id))) return;
    fn(record);
  }
  Object.defineProperty(window, '__TOVARINDLE_BRIDGE__', {
    value: Object.freeze({ invoke: invoke, registerCallback: registerCallback,
                           unregisterCallback: unregisterCallback,
                           removeListener: removeListener, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
  // The view points at a string literal, so it stays valid for the whole program and nobody frees
  // it.
  return kScript;
}

}  // namespace tovarindle::shell::gtk

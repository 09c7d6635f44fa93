// The one channel between a page and the native core.
//
// Contract with the native side (kept in step with src/platform/bridge_message.*):
//   page -> core:  window.webkit.messageHandlers.plinva.postMessage(
//                    JSON.stringify({id, cmd, args}))
//                  id is a positive integer unique within the page; cmd the command
//                  name: a program command ("get_config") or a shell module
//                  command "<module>|<command>" ("window|show"); args an object
//                  with camelCase keys ({} when there are none).
//   core -> page:  window.__plinva_resolve(id, ok, payload)
//                  ok true: payload is the command's JSON result;
//                  ok false: payload is the error text (a string).
//   core -> page:  window.__plinva_emit(name, payload)
//                  an event by name with its JSON payload (null when it has none).
//
// Page API:
//   Plinva.invoke(name, args) -> Promise resolving with the JSON result or
//                                rejecting with the error text;
//   Plinva.listen(name, handler) -> unlisten(); handler({event, payload}).
(function () {
  "use strict";
  if (window.Plinva) return;

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function nativeChannel() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.plinva ? handlers.plinva : null;
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      const channel = nativeChannel();
      if (!channel) {
        reject("The native bridge is not available");
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ id: id, cmd: String(name), args: args || {} }));
      } catch (err) {
        pending.delete(id);
        reject(String(err));
      }
    });
  }

  function listen(name, handler) {
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(handler);
    return function unlisten() {
      const current = listeners.get(name);
      if (current) {
        current.delete(handler);
        if (current.size === 0) listeners.delete(name);
      }
    };
  }

  // Called by the core only. Unknown ids are ignored: the page may have been
  // reloaded between the call and its answer.
  Object.defineProperty(window, "__plinva_resolve", {
    value: function (id, ok, payload) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (ok) entry.resolve(payload);
      else entry.reject(typeof payload === "string" ? payload : JSON.stringify(payload));
    },
    writable: false,
    configurable: false,
  });

  Object.defineProperty(window, "__plinva_emit", {
    value: function (name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      // A copy, so a handler that unlistens does not disturb the loop.
      Array.from(set).forEach(function (handler) {
        try {
          handler({ event: name, payload: payload === undefined ? null : payload });
        } catch (err) {
          console.error("[bridge] listener for " + name + " failed:", err);
        }
      });
    },
    writable: false,
    configurable: false,
  });

  // Commands of the shell's window module act on the calling window.
  function windowCommand(cmd, args) {
    return invoke("window|" + cmd, args || {});
  }

  window.Plinva = Object.freeze({ invoke: invoke, listen: listen, windowCommand: windowCommand });
})();

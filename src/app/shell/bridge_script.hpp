#pragma once
// The page's side of the bridge, installed at document start in the main frame.
namespace bv::shell {

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__BVZ__ || window !== window.top) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.bvz;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;

  function invoke(name, args) {
    if (!port) return Promise.reject('Desktop bridge is not available');
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return port.postMessage(message).then(
      (text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() { return { __bvzChannel: this.id }; }
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  function deliver(id, value) {
    const channel = channels.get(id);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(value);
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of Array.from(set)) {
      try { handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }

  const bridge = Object.freeze({
    isDesktop: true,
    invoke,
    Channel,
    listen,
    dialog: Object.freeze({
      open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
      save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    }),
    __deliver: deliver,
    __emit: emit,
  });
  Object.defineProperty(window, '__BVZ__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();)JS";

}  // namespace bv::shell

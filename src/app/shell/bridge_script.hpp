#pragma once
// The page's side of the bridge, installed at document start in the main frame.
namespace bv::shell {

// The message handler lives in an isolated script world that only this
// top-frame script enters, so neither the page's own scripts nor any subframe
// can post to it directly. The page's bridge reaches it through DOM events on
// the top document, answered the same way.
inline constexpr const char* kBridgeWorld = "bvz-bridge";

// Marks the backend's answers, which reach the port as the reply's message text: only the
// program's side of the handler can give one, WebKit's own failures never start so.
inline constexpr const char* kAnswerMark = "bvz-answer:";

inline constexpr const char* kPortScript = R"JS((() => {
  'use strict';
  if (window !== window.top) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bvz;
  if (!port) return;
  const mark = 'bvz-answer:'; // kAnswerMark
  document.addEventListener('bvz:call', (e) => {
    let request;
    try { request = JSON.parse(e.detail); } catch (_) { return; }
    if (!request || typeof request.id !== 'number' || typeof request.message !== 'string') return;
    // "<id>:<envelope>": the envelope crosses as it came, neither escaped nor parsed here.
    const answer = (text) =>
      document.dispatchEvent(new CustomEvent('bvz:answer', { detail: request.id + ':' + text }));
    port.postMessage(request.message).then(answer, (err) => {
      const text = err && typeof err.message === 'string' ? err.message : '';
      answer(text.startsWith(mark) ? text.slice(mark.length)
        : JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) }));
    });
  });
})();)JS";

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__BVZ__ || window !== window.top) return;
  const pending = new Map();
  let nextCall = 1;
  document.addEventListener('bvz:answer', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf(':');
    const id = cut > 0 ? Number(detail.slice(0, cut)) : NaN;
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    try {
      const result = JSON.parse(detail.slice(cut + 1));
      if (result.ok) call.resolve(result.value); else call.reject(result.error);
    } catch (err) {
      call.reject(String(err && err.message ? err.message : err));
    }
  });
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;

  function invoke(name, args) {
    let message;
    const used = [];
    // Channels passed with the call, seen after toJSON made them {__bvzChannel: id}.
    const note = (key, value) => {
      if (value && typeof value === 'object' && typeof value.__bvzChannel === 'number') used.push(value.__bvzChannel);
      return value;
    };
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined || args === null ? {} : args }, note);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    // The backend sends a channel nothing after the call's answer: forget it then.
    const forget = () => { for (const c of used) channels.delete(c); };
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, {
        resolve: (v) => { forget(); resolve(v); },
        reject: (e) => { forget(); reject(e); },
      });
      document.dispatchEvent(new CustomEvent('bvz:call', { detail: JSON.stringify({ id, message }) }));
    });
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

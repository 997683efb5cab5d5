// The page tools: one expression whose value holds read, click, type and scroll. Each
// answers with JSON text; an exception inside a tool becomes {"error": message}.
//
// The program is evaluated afresh for every call, in a script world of its own where
// the shell allows it, so the page's scripts cannot replace what it uses. It keeps
// nothing in the page between calls but the reference attributes a read leaves behind,
// and it never reads the value of a password field.
(() => {
  'use strict';
  const INTERACTIVE = [
    'a[href]', 'button', 'input', 'textarea', 'select', 'summary', '[role=button]', '[role=link]', '[role=tab]',
    '[role=menuitem]', '[role=checkbox]', '[role=radio]', '[role=switch]', '[role=option]',
    '[contenteditable=""]', '[contenteditable=true]',
  ].join(',');
  const MAX_ELEMENTS = 150;
  const MAX_TEXT = 20000;
  const REF = 'data-bcq-ref';
  const SENSITIVE = 'Blocked: the agent never types into password, payment or one-time-code fields';

  const clean = (value, limit) =>
    String(value == null ? '' : value).replace(/\s+/g, ' ').trim().slice(0, limit === undefined ? 80 : limit);
  const attr = (el, name) => el.getAttribute(name) || '';
  const tagOf = (el) => String(el.tagName || '').toLowerCase();

  const hasLayout = () => !!document.body && document.body.getBoundingClientRect().height > 0;

  const visible = (el, layout) => {
    if (el.closest('[hidden],[aria-hidden="true"]')) return false;
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    if (!layout) return true;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };

  const sensitive = (el) => {
    const type = attr(el, 'type').toLowerCase();
    const auto = attr(el, 'autocomplete').toLowerCase();
    // Any token of the autocomplete list counts ("shipping cc-number" too).
    return type === 'password' || auto.includes('password') || auto.includes('one-time-code') ||
      auto.split(/\s+/).some((token) => token.startsWith('cc-'));
  };

  const disabled = (el) => typeof el.matches === 'function' && el.matches(':disabled');

  const labelOf = (el) => {
    if (el.labels && el.labels.length) return el.labels[0].textContent;
    const first = attr(el, 'aria-labelledby').trim().split(/\s+/)[0];
    if (first) {
      const named = document.getElementById(first);
      if (named) return named.textContent;
    }
    return '';
  };

  const nameOf = (el) => {
    const tag = tagOf(el);
    const candidates = [attr(el, 'aria-label'), labelOf(el)];
    if (tag === 'input' || tag === 'textarea' || tag === 'select') {
      candidates.push(attr(el, 'placeholder'), attr(el, 'name'));
      const type = attr(el, 'type').toLowerCase();
      if (type === 'submit' || type === 'button') candidates.push(el.value);
    } else {
      candidates.push(el.innerText || el.textContent);
    }
    candidates.push(attr(el, 'title'), attr(el, 'alt'));
    for (const candidate of candidates) {
      const name = clean(candidate, 80);
      if (name) return name;
    }
    const image = el.querySelector('img[alt]');
    return image ? clean(image.getAttribute('alt'), 80) : '';
  };

  const linkOf = (el) => {
    const href = el.href;
    // An SVG link's href is an animated value, not a string.
    return clean(href && typeof href === 'object' ? href.baseVal : href, 300);
  };

  const describe = (el) => ({ tag: tagOf(el), name: nameOf(el), ref: attr(el, REF) });

  const find = (target) => {
    const wanted = String(target).trim();
    if (!wanted) return null;
    // A reference names only what the last read marked: no fallback.
    if (/^e[0-9]+$/.test(wanted)) return document.querySelector('[' + REF + '="' + wanted + '"]');
    try {
      const match = document.querySelector(wanted);
      if (match) return match;
    } catch (_) {
      // Not a selector: try it as a name.
    }
    const lower = wanted.toLowerCase();
    let containing = null;
    for (const el of document.querySelectorAll(INTERACTIVE)) {
      const name = nameOf(el).toLowerCase();
      if (name === lower) return el;
      if (!containing && name.includes(lower)) containing = el;
    }
    return containing;
  };

  const read = () => {
    const layout = hasLayout();
    for (const old of document.querySelectorAll('[' + REF + ']')) old.removeAttribute(REF);
    const elements = [];
    for (const el of document.querySelectorAll(INTERACTIVE)) {
      if (elements.length >= MAX_ELEMENTS) break;
      if (!visible(el, layout)) continue;
      const ref = 'e' + (elements.length + 1);
      el.setAttribute(REF, ref);
      const tag = tagOf(el);
      const entry = { ref, tag, role: attr(el, 'role'), type: attr(el, 'type').toLowerCase(), name: nameOf(el) };
      if (tag === 'a') entry.href = linkOf(el);
      if (disabled(el)) entry.disabled = true;
      if (sensitive(el)) entry.sensitive = true;
      elements.push(entry);
    }
    const body = document.body;
    let text = body ? body.innerText || body.textContent || '' : '';
    text = text.replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
    return {
      url: location.href,
      title: document.title,
      text: text.slice(0, MAX_TEXT),
      truncated: text.length > MAX_TEXT,
      elements,
    };
  };

  const click = (target) => {
    const el = find(target);
    if (!el) throw new Error('Element not found: ' + target);
    if (disabled(el)) throw new Error('Element is disabled: ' + target);
    el.scrollIntoView({ block: 'center', inline: 'nearest' });
    if (typeof el.focus === 'function') el.focus();
    if (typeof el.click === 'function') el.click();
    else el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
    return { ok: true, element: describe(el) };
  };

  const enter = (el, kind) => {
    // Older listeners read the legacy numbers. They must be in the event's init: a
    // property added to the event here stays in this script world.
    const event = new KeyboardEvent(kind, {
      key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true,
    });
    if (event.keyCode !== 13) Object.defineProperty(event, 'keyCode', { get: () => 13 });
    if (event.which !== 13) Object.defineProperty(event, 'which', { get: () => 13 });
    el.dispatchEvent(event);
  };

  const type = (target, text, submit) => {
    const el = find(target);
    if (!el) throw new Error('Element not found: ' + target);
    if (sensitive(el)) throw new Error(SENSITIVE);
    const tag = tagOf(el);
    if (tag === 'input' || tag === 'textarea') {
      el.focus();
      // The class's own setter, so that frameworks wrapping the element's value property
      // still see the change.
      const proto = tag === 'input' ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    } else if (tag === 'select') {
      const lower = text.toLowerCase();
      const option = Array.from(el.options).find(
        (o) => o.value === text || clean(o.text, Infinity).toLowerCase() === lower);
      if (!option) throw new Error('No option "' + text + '" in ' + target);
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, option.value);
      el.dispatchEvent(new Event('change', { bubbles: true }));
    } else if (el.isContentEditable) {
      el.focus();
      el.textContent = text;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    } else {
      throw new Error('Element is not a text field: ' + target);
    }
    let submitted = false;
    if (submit) {
      enter(el, 'keydown');
      enter(el, 'keyup');
      const form = el.form || el.closest('form');
      if (form) {
        // Through the prototype: a field named "submit" shadows the form's own method.
        if (typeof HTMLFormElement.prototype.requestSubmit === 'function') HTMLFormElement.prototype.requestSubmit.call(form);
        else HTMLFormElement.prototype.submit.call(form);
        submitted = true;
      }
    }
    return { ok: true, element: describe(el), submitted };
  };

  const scroll = (direction) => {
    const amount = Math.round(window.innerHeight * 0.8) || 600;
    const to = (top) => window.scrollTo({ top, left: window.scrollX, behavior: 'instant' });
    if (direction === 'top') to(0);
    else if (direction === 'bottom') to(document.body ? document.body.scrollHeight : 0);
    else if (direction === 'up') to(window.scrollY - amount);
    else to(window.scrollY + amount);
    return { ok: true, y: Math.round(window.scrollY) };
  };

  const answer = (tool) => (...args) => {
    try {
      return JSON.stringify(tool(...args));
    } catch (e) {
      return JSON.stringify({ error: String(e && e.message !== undefined ? e.message : e) });
    }
  };
  return { read: answer(read), click: answer(click), type: answer(type), scroll: answer(scroll) };
})()

// One focus rule for the whole page. Every dialog, drawer, column and card registers its
// element here. When the control holding focus goes away (its part closed, or it became
// disabled), focus moves to the control that opened the part, or else to the part's next
// sensible control; never to <body>, where the next Tab would start again at the top.
// A modal part also keeps Tab inside itself and makes the rest of the page inert.
import { useLayoutEffect, type RefObject } from 'react'

const FOCUSABLE =
  'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable="true"]'

/** Whether `el` can take focus now: attached, enabled, shown and not inside an inert part. */
export function canFocus(el: Element | null | undefined): boolean {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false
  if ((el as HTMLButtonElement).disabled) return false
  if (el.closest('[inert]')) return false
  return el.getClientRects().length > 0
}

/** The controls inside `root` that Tab reaches, in document order. */
export function tabbables(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter(
    (el): el is HTMLElement => el instanceof HTMLElement && canFocus(el) && el.tabIndex >= 0,
  )
}

/** The composer: where focus goes when nothing nearer is left. */
export function composer(): HTMLElement | null {
  const el = document.getElementById('task')
  return el && canFocus(el) ? el : null
}

/** The first control of the first card still waiting in the timeline, else the composer. */
export function nextCardOrComposer(): HTMLElement | null {
  for (const card of Array.from(document.querySelectorAll('[data-focus-card]'))) {
    const first = tabbables(card)[0]
    if (first) return first
  }
  return composer()
}

interface Part {
  element: HTMLElement
  /** The control that held focus when the part appeared; cards have none. */
  opener: HTMLElement | null
  next: () => HTMLElement | null
}

const parts = new Set<Part>()
// The last element that held focus, and the parts it was inside (innermost first).
let last: HTMLElement | null = null
// The one before it: the opener of a part whose own control took focus as it appeared.
let prior: HTMLElement | null = null
let lastParts: Part[] = []
let installed = false
let checkQueued = false
// A control disabled while it held focus, and where focus waits for it.
let parked: { control: HTMLElement; at: HTMLElement } | null = null

function partsOf(el: Element): Part[] {
  const found = [...parts].filter((p) => p.element.contains(el))
  return found.sort((a, b) => (a.element.contains(b.element) ? 1 : b.element.contains(a.element) ? -1 : 0))
}

function lost(): boolean {
  const active = document.activeElement
  return active === null || active === document.body || active === document.documentElement || !active.isConnected
}

/** The control after `el` inside `root`, or the one before it, or none. */
function neighbour(root: HTMLElement, el: HTMLElement): HTMLElement | null {
  const all = Array.from(root.querySelectorAll(FOCUSABLE)) as HTMLElement[]
  const at = all.indexOf(el)
  if (at < 0) return null
  const able = (c: HTMLElement) => canFocus(c) && c.tabIndex >= 0
  return all.slice(at + 1).find(able) ?? all.slice(0, at).reverse().find(able) ?? null
}

function restore() {
  checkQueued = false
  if (!lost() || !last) return
  const gone = last
  const chain = lastParts
  // Still attached and able to take focus: the user put focus elsewhere, as a click on plain text does.
  if (canFocus(gone)) return
  const candidates: (HTMLElement | null)[] = []
  if (gone.isConnected) {
    // Disabled in place, mostly while its own action runs: the part holds focus (or else its
    // next control) and hands it back when the control is enabled again.
    const home = chain.find((p) => p.element.isConnected)
    if (home) {
      const at = [home.element.hasAttribute('tabindex') ? home.element : null, neighbour(home.element, gone)].find((c) => c && canFocus(c))
      if (at) {
        at.focus()
        parked = { control: gone, at }
        return
      }
    }
  }
  for (const p of chain) {
    if (p.element.isConnected) {
      candidates.push(tabbables(p.element)[0] ?? null)
      break
    }
    candidates.push(p.opener, p.next())
  }
  candidates.push(composer())
  candidates.find((c) => c && canFocus(c))?.focus()
}

function queueCheck() {
  if (checkQueued) return
  checkQueued = true
  // After the commit that removed or disabled the control, and after any autofocus it brought.
  queueMicrotask(() => setTimeout(restore, 0))
}

function install() {
  if (installed) return
  installed = true
  document.addEventListener(
    'focusin',
    (e) => {
      const el = e.target
      if (el instanceof HTMLElement && el !== document.body) {
        if (el !== last) prior = last
        last = el
        lastParts = partsOf(el)
      }
    },
    true,
  )
  document.addEventListener('focusout', (e) => {
    if (e.relatedTarget === null) queueCheck()
  }, true)
  // A focused button that becomes disabled loses focus without an event in some engines.
  new MutationObserver(() => {
    if (parked && document.activeElement !== parked.at) parked = null
    if (parked && canFocus(parked.control)) {
      const { control } = parked
      parked = null
      control.focus()
    }
    if (last && lost()) queueCheck()
  }).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['disabled'] })
  const active = document.activeElement
  if (active instanceof HTMLElement && active !== document.body) last = active
}

export interface FocusPartOptions {
  /** Where focus goes when the part goes away and its opener cannot take it. */
  next?: () => HTMLElement | null
  /** Cards appear on their own: the control that held focus did not open them. */
  noOpener?: boolean
}

/** Registers a dialog, drawer, column or card under the page's focus rule while it is shown. */
export function useFocusPart(ref: RefObject<HTMLElement | null>, options: FocusPartOptions = {}) {
  const { next, noOpener } = options
  useLayoutEffect(() => {
    const element = ref.current
    if (!element) return
    install()
    const active = document.activeElement
    let opener: HTMLElement | null = null
    if (!noOpener && active instanceof HTMLElement && active !== document.body) {
      // A field of the part that took focus as it appeared: the control focused before it opened the part.
      opener = element.contains(active) ? (prior && !element.contains(prior) ? prior : null) : active
    }
    const part: Part = { element, opener, next: () => next?.() ?? null }
    parts.add(part)
    if (last && element.contains(last)) lastParts = partsOf(last)
    return () => {
      parts.delete(part)
      if (last && element.contains(last)) {
        // Still attached here (cleanup runs before the removal); the check runs after it.
        if (!lastParts.includes(part)) lastParts = [...lastParts, part]
        queueCheck()
      }
    }
    // The options are read when the part goes away; a new function each render changes nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ref])
}

const announcerLive = 'data-announcer'

/**
 * A modal part: Tab and Shift+Tab cycle inside it, and everything else on the page is inert
 * until it goes away. Registers the part under the focus rule as well.
 */
export function useModal(ref: RefObject<HTMLElement | null>, options: FocusPartOptions = {}) {
  useFocusPart(ref, options)
  useLayoutEffect(() => {
    const element = ref.current
    if (!element) return
    const made: Element[] = []
    for (let node: Element = element; node.parentElement && node !== document.body; node = node.parentElement) {
      for (const sibling of Array.from(node.parentElement.children)) {
        if (sibling === node || sibling.hasAttribute('inert') || sibling.hasAttribute(announcerLive)) continue
        if (sibling.tagName === 'SCRIPT' || sibling.tagName === 'STYLE') continue
        sibling.setAttribute('inert', '')
        made.push(sibling)
      }
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return
      const all = tabbables(element)
      if (all.length === 0) {
        e.preventDefault()
        element.focus()
        return
      }
      const first = all[0]
      const lastOne = all[all.length - 1]
      const active = document.activeElement
      const inside = active instanceof Node && element.contains(active)
      if (e.shiftKey && (!inside || active === first || active === element)) {
        e.preventDefault()
        lastOne.focus()
      } else if (!e.shiftKey && (!inside || active === lastOne)) {
        e.preventDefault()
        first.focus()
      }
    }
    document.addEventListener('keydown', onKey, true)
    return () => {
      document.removeEventListener('keydown', onKey, true)
      for (const el of made) el.removeAttribute('inert')
    }
  }, [ref])
}

// Installed with the page, so the control that opens the first part is already known.
if (typeof document !== 'undefined') install()

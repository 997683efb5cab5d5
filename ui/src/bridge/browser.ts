// The browser panel's bridge: commands of the second web view and its events.
import { invoke, listen } from './shell'
import { isObject } from './validate'

export interface PanelState {
  open: boolean
  visible: boolean
  loading: boolean
  canScreenshot: boolean
  url: string
  title: string
}

export interface SiteApproval {
  id: string
  origin: string
  action: string
  detail: string
}

export interface Screenshot {
  path: string
  dataUrl: string
}

export interface Bounds {
  x: number
  y: number
  width: number
  height: number
}

export const CLOSED_STATE: PanelState = Object.freeze({
  open: false,
  visible: false,
  loading: false,
  canScreenshot: false,
  url: '',
  title: '',
})

export function normalizeState(v: unknown): PanelState {
  if (!isObject(v)) return { ...CLOSED_STATE }
  const text = (x: unknown) => (typeof x === 'string' ? x : '')
  const url = text(v.url)
  return {
    open: v.open === true,
    visible: v.visible === true,
    loading: v.loading === true,
    canScreenshot: v.canScreenshot === true,
    url: displayAddress(url),
    title: text(v.title),
  }
}

export function normalizeApproval(v: unknown): SiteApproval | null {
  if (!isObject(v) || typeof v.id !== 'string' || typeof v.origin !== 'string') return null
  return {
    id: v.id,
    origin: v.origin,
    action: typeof v.action === 'string' ? v.action : 'use',
    detail: typeof v.detail === 'string' ? v.detail : '',
  }
}

export function normalizeScreenshot(v: unknown): Screenshot | null {
  if (!isObject(v) || typeof v.path !== 'string' || typeof v.dataUrl !== 'string') return null
  if (!v.dataUrl.startsWith('data:image/png;base64,')) return null
  return { path: v.path, dataUrl: v.dataUrl }
}

/** A dialog a page in the panel opened; the panel answered it at once. */
export interface PageDialog {
  kind: string
  message: string
  url: string
}

export function normalizeDialog(v: unknown): PageDialog | null {
  if (!isObject(v) || typeof v.kind !== 'string' || typeof v.message !== 'string') return null
  return { kind: v.kind, message: v.message, url: typeof v.url === 'string' ? v.url : '' }
}

const DIALOG_WORDS: Record<string, string> = {
  alert: 'The page showed an alert (dismissed)',
  confirm: 'The page asked to confirm (cancelled)',
  prompt: 'The page asked for text (cancelled)',
  beforeunload: 'The page asked to stay (left)',
}

/** The activity line's words for a dialog the panel answered. */
export function dialogText(kind: string): string {
  return Object.hasOwn(DIALOG_WORDS, kind) ? DIALOG_WORDS[kind] : 'The page opened a dialog (dismissed)'
}

const ACTION_WORDS: Record<string, string> = {
  open: 'open this site',
  read: 'read this page',
  click: 'click on this site',
  type: 'type on this site',
  scroll: 'scroll this page',
  screenshot: 'take a screenshot of this page',
}

/** The user's wording of an approval action; an action it does not know reads "use this site". */
export function approvalActionText(action: string): string {
  return Object.hasOwn(ACTION_WORDS, action) ? ACTION_WORDS[action] : 'use this site'
}

/** The address as the panel shows it: nothing for an empty page. */
export function displayAddress(url: string): string {
  return url === 'about:blank' ? '' : url
}

let visibility: Promise<unknown> = Promise.resolve()

export const browserBridge = {
  open: async (url: string, bounds: Bounds | null) => normalizeState(await invoke('browser_open', { url, bounds })),
  history: async (action: string) => normalizeState(await invoke('browser_history', { action })),
  setBounds: (bounds: Bounds) => invoke('browser_set_bounds', { bounds }),
  // In the order asked: two calls on their way at once could otherwise arrive swapped, and
  // the older one would decide whether the page shows.
  setVisible: (visible: boolean) => {
    const call = visibility.then(() => invoke('browser_set_visible', { visible })).then(normalizeState)
    visibility = call.catch(() => {})
    return call
  },
  close: async () => normalizeState(await invoke('browser_close')),
  status: async (): Promise<[PanelState, SiteApproval[]]> => {
    const result = await invoke('browser_status')
    if (!Array.isArray(result)) return [{ ...CLOSED_STATE }, []]
    const [state, approvals] = result
    const list = Array.isArray(approvals) ? approvals.map(normalizeApproval).filter((a) => a !== null) : []
    return [normalizeState(state), list as SiteApproval[]]
  },
  screenshot: async () => normalizeScreenshot(await invoke('browser_screenshot')),
  decideSite: (id: string, decision: string) => invoke('browser_site_decision', { id, decision }),
  onState: (handler: (s: PanelState) => void) => listen('browser://state', (p) => handler(normalizeState(p))),
  onApproval: (handler: (a: SiteApproval) => void) =>
    listen('browser://site-approval', (p) => {
      const a = normalizeApproval(p)
      if (a) handler(a)
    }),
  onDialog: (handler: (d: PageDialog) => void) =>
    listen('browser://dialog', (p) => {
      const d = normalizeDialog(p)
      if (d) handler(d)
    }),
  onScreenshot: (handler: (s: Screenshot) => void) =>
    listen('browser://screenshot', (p) => {
      const s = normalizeScreenshot(p)
      if (s) handler(s)
    }),
}

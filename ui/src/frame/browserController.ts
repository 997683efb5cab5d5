// The browser column's state, held by the application component so that events arriving
// while the column is hidden (an approval, a screenshot the agent took) are kept. The
// column itself (panels/BrowserPanel) loads when first shown.
import { useCallback, useEffect, useState } from 'react'
import {
  CLOSED_STATE,
  browserBridge,
  displayAddress,
  type PageDialog,
  type PanelState,
  type Screenshot,
  type SiteApproval,
} from '../bridge/browser'
import { errorText } from '../bridge/shell'
import { MIN_BROWSER_WIDTH, readBrowserWidth, writeBrowserWidth } from '../common/storage'
import { CONVERSATION_MIN_WIDTH, SIDEBAR_WIDTH } from './columns'

export const SCREENSHOT_LIMIT = 6
/** What the sidebar and the conversation keep beside the column. */
export const RESERVED_WIDTH = SIDEBAR_WIDTH + CONVERSATION_MIN_WIDTH

export type SiteDecision = 'deny' | 'once' | 'always'

/** Adds a request unless one with its id is already listed (the backend may announce it twice). */
export function withApproval(list: SiteApproval[], request: SiteApproval): SiteApproval[] {
  return list.some((a) => a.id === request.id) ? list : [...list, request]
}

/** Newest first, the six newest kept. */
export function withScreenshot(list: Screenshot[], shot: Screenshot): Screenshot[] {
  return [shot, ...list].slice(0, SCREENSHOT_LIMIT)
}

/** The column's width while its left edge is dragged to `pointerX`. */
export function draggedWidth(windowWidth: number, pointerX: number): number {
  return Math.min(windowWidth - RESERVED_WIDTH, Math.max(MIN_BROWSER_WIDTH, windowWidth - pointerX))
}

/** The footer line: the title, else the address while a page is open (empty for a blank page), else "Not loaded". */
export function footerText(status: PanelState): string {
  if (status.title) return status.title
  return status.open ? displayAddress(status.url) : 'Not loaded'
}

export interface BrowserController {
  status: PanelState
  setStatus(status: PanelState): void
  panelOpen: boolean
  setPanelOpen(open: boolean | ((open: boolean) => boolean)): void
  approvals: SiteApproval[]
  decide(id: string, decision: SiteDecision): void
  screenshots: Screenshot[]
  addScreenshot(shot: Screenshot): void
  width: number
  setWidth(width: number): void
  closePanel(): void
  error: string
  setError(text: string): void
  /** The last dialog a page opened, which the panel answered at once. */
  dialog: PageDialog | null
}

export function useBrowserController(inShell: boolean): BrowserController {
  const [status, setStatus] = useState<PanelState>(CLOSED_STATE)
  const [panelOpen, setPanelOpen] = useState(false)
  const [approvals, setApprovals] = useState<SiteApproval[]>([])
  const [screenshots, setScreenshots] = useState<Screenshot[]>([])
  const [width, setWidthState] = useState(() => readBrowserWidth())
  const [error, setError] = useState('')
  const [dialog, setDialog] = useState<PageDialog | null>(null)

  useEffect(() => {
    if (!inShell) return
    let live = true
    const subscriptions = [
      browserBridge.onState((s) => {
        if (!live) return
        setStatus(s)
        // A page shown by an open call brings the column back. Hiding the page (as taking
        // the column off does) is announced as open too, and must not bring it back.
        if (s.open && s.visible) setPanelOpen(true)
      }),
      browserBridge.onApproval((a) => {
        if (!live) return
        setApprovals((list) => withApproval(list, a))
        setPanelOpen(true)
      }),
      browserBridge.onScreenshot((shot) => {
        if (live) setScreenshots((list) => withScreenshot(list, shot))
      }),
      browserBridge.onDialog((d) => {
        if (live) setDialog(d)
      }),
    ]
    browserBridge.status().then(
      ([s, pending]) => {
        if (!live) return
        setStatus(s)
        setApprovals((list) => pending.reduce(withApproval, list))
        if (s.open || pending.length > 0) setPanelOpen(true)
      },
      () => {},
    )
    return () => {
      live = false
      for (const s of subscriptions) s.then((off) => off(), () => {})
    }
  }, [inShell])

  const decide = useCallback((id: string, decision: SiteDecision) => {
    // The card goes at once; a late or failed answer only shows its sentence.
    setApprovals((list) => list.filter((a) => a.id !== id))
    browserBridge.decideSite(id, decision).catch((e: unknown) => setError(errorText(e)))
  }, [])

  const addScreenshot = useCallback((shot: Screenshot) => setScreenshots((list) => withScreenshot(list, shot)), [])

  const setWidth = useCallback((next: number) => {
    setWidthState(next)
    writeBrowserWidth(next)
  }, [])

  const closePanel = useCallback(() => {
    setPanelOpen(false)
    setDialog(null)
    browserBridge.close().then(setStatus, (e: unknown) => setError(errorText(e)))
  }, [])

  return {
    status,
    setStatus,
    panelOpen,
    setPanelOpen,
    approvals,
    decide,
    screenshots,
    addScreenshot,
    width,
    setWidth,
    closePanel,
    error,
    setError,
    dialog,
  }
}

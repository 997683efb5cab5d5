// Which of the columns beside the conversation (the details inspector and the browser) are
// shown, which stands in front when the window has room for only one, and the toggles.
import { useEffect, useRef, type Dispatch, type SetStateAction } from 'react'
import { browserBridge } from '../bridge/browser'
import type { BrowserController } from './browserController'
import { shownColumns, useColumnRoom, useFrontColumn } from './columns'

export function useFrameColumns(
  browser: BrowserController,
  details: { wanted: boolean; setOpen: Dispatch<SetStateAction<boolean>> },
) {
  const wanted = { details: details.wanted, browser: browser.panelOpen }
  const [front, bringForward] = useFrontColumn(wanted)
  const room = useColumnRoom()
  const shown = shownColumns(wanted, front, room)
  // The page view is a native view drawn over the column's place, shown only while its
  // column is. One the shell shows (an open call of the agent) while its column is not shown
  // brings the column forward when the window has room for it; any other view shown without
  // its column is hidden again, whichever order the column's hide and the shell's show came
  // in. Only a view that turns visible counts as shown by the shell, so an answer still on
  // its way from before the column went does not bring it back.
  const viewShown = browser.status.open && browser.status.visible
  const viewWasShown = useRef(false)
  useEffect(() => {
    const appeared = viewShown && !viewWasShown.current
    viewWasShown.current = viewShown
    if (!viewShown || shown.browser) return
    if (appeared && room.browser) bringForward('browser')
    else browserBridge.setVisible(false).catch(() => {})
    // Followed on the view's changes only; the columns are read as they are then.
  }, [browser.status])
  // A site the agent asks about is decided on a card in the column, which comes forward for it.
  const approvalCount = browser.approvals.length
  const approvalsBefore = useRef(approvalCount)
  useEffect(() => {
    if (approvalCount > approvalsBefore.current && !shown.browser && room.browser) bringForward('browser')
    approvalsBefore.current = approvalCount
  }, [approvalCount])
  // A toggle whose column waits behind the other brings it forward; otherwise it turns it on or off.
  const toggleDetails = () => (wanted.details && !shown.details ? bringForward('details') : details.setOpen((v) => !v))
  const toggleBrowser = () =>
    wanted.browser && !shown.browser && room.browser ? bringForward('browser') : browser.setPanelOpen((v) => !v)

  return { wanted, shown, room, toggleDetails, toggleBrowser }
}

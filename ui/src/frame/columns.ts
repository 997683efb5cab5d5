// Which of the two optional right-hand columns, the details drawer and the browser, the
// frame shows. The conversation between them keeps room for the composer with its buttons
// on one row; when the window cannot hold everything, the column opened last is shown
// and the other waits, wanted still, until the window is wide enough again.
import { useEffect, useState } from 'react'
import { MIN_BROWSER_WIDTH } from '../common/storage'

export const SIDEBAR_WIDTH = 250
/** The conversation's least width: the composer (buttons on one row) and its two gutters. */
export const CONVERSATION_MIN_WIDTH = 310
/** The details drawer's column (the drawer itself is 310 px with its margins around it). */
export const DRAWER_COLUMN_WIDTH = 340
/** Below this width the sidebar narrows and the conversation may, too, for the browser column. */
export const NARROW_SIDEBAR_WIDTH = 220
/** The conversation's least width beside the browser column in the narrowest windows. */
export const NARROW_CONVERSATION_MIN_WIDTH = 280
/** The window's own least width (the shell's): the browser column opens in every window. */
export const BROWSER_WINDOW_MIN = NARROW_SIDEBAR_WIDTH + NARROW_CONVERSATION_MIN_WIDTH + MIN_BROWSER_WIDTH
/** Narrower windows cannot hold the drawer beside the browser column as well. */
export const ALL_COLUMNS_WINDOW_MIN = SIDEBAR_WIDTH + CONVERSATION_MIN_WIDTH + MIN_BROWSER_WIDTH + DRAWER_COLUMN_WIDTH

export type SideColumn = 'details' | 'browser'

/** What is wanted: the drawer (Details on and a task on screen) and the browser column. */
export interface ColumnWishes {
  details: boolean
  browser: boolean
}

/** What the window can hold beside the sidebar and the conversation. */
export interface ColumnRoom {
  browser: boolean
  both: boolean
}

/** The columns shown: `front`, the one opened last, wins when both are wanted and do not fit. */
export function shownColumns(wish: ColumnWishes, front: SideColumn, room: ColumnRoom): ColumnWishes {
  const browser = wish.browser && room.browser && !(wish.details && !room.both && front === 'details')
  return { details: wish.details && !(browser && !room.both), browser }
}

/** The column opened last: a wish that turns on comes to the front. */
export function nextFront(front: SideColumn, before: ColumnWishes, now: ColumnWishes): SideColumn {
  if (now.browser && !before.browser) return 'browser'
  if (now.details && !before.details) return 'details'
  return front
}

const BROWSER_QUERY = `(min-width: ${BROWSER_WINDOW_MIN}px)`
const BOTH_QUERY = `(min-width: ${ALL_COLUMNS_WINDOW_MIN}px)`

function readRoom(): ColumnRoom {
  // The first screen is also rendered at build time, with neither column wanted.
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return { browser: true, both: true }
  return { browser: window.matchMedia(BROWSER_QUERY).matches, both: window.matchMedia(BOTH_QUERY).matches }
}

/** The room of the window, followed as it crosses the two widths. */
export function useColumnRoom(): ColumnRoom {
  const [room, setRoom] = useState(readRoom)
  useEffect(() => {
    const queries = [window.matchMedia(BROWSER_QUERY), window.matchMedia(BOTH_QUERY)]
    const changed = () => {
      const next = readRoom()
      setRoom((room) => (room.browser === next.browser && room.both === next.both ? room : next))
    }
    for (const q of queries) q.addEventListener('change', changed)
    changed()
    return () => {
      for (const q of queries) q.removeEventListener('change', changed)
    }
  }, [])
  return room
}

/** The column opened last, followed from the wishes as they change; `bringForward` for a toggle. */
export function useFrontColumn(wish: ColumnWishes): [SideColumn, (column: SideColumn) => void] {
  const [seen, setSeen] = useState({ wish, front: 'details' as SideColumn })
  let front = seen.front
  if (seen.wish.details !== wish.details || seen.wish.browser !== wish.browser) {
    // Adjusted while rendering, so no frame shows the columns of the old choice.
    front = nextFront(seen.front, seen.wish, wish)
    setSeen({ wish, front })
  }
  const bringForward = (column: SideColumn) => setSeen((s) => ({ ...s, front: column }))
  return [front, bringForward]
}

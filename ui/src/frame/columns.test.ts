import { describe, expect, it } from 'vitest'
import { ALL_COLUMNS_WINDOW_MIN, BROWSER_WINDOW_MIN, nextFront, shownColumns, type ColumnRoom, type SideColumn } from './columns'

const NARROW: ColumnRoom = { browser: false, both: false }
const ONE: ColumnRoom = { browser: true, both: false }
const WIDE: ColumnRoom = { browser: true, both: true }

describe('shownColumns', () => {
  it('the window widths: the browser column in the least window the shell allows; the drawer beside it from 1220 px', () => {
    expect([BROWSER_WINDOW_MIN, ALL_COLUMNS_WINDOW_MIN]).toEqual([820, 1220])
  })

  it.each<[string, boolean, boolean, SideColumn, ColumnRoom, string]>([
    // wanted: drawer, browser; the one opened last; the room; shown
    ['nothing wanted', false, false, 'details', WIDE, ''],
    ['the drawer alone fits anywhere', true, false, 'details', NARROW, 'D'],
    ['the browser column needs its room', false, true, 'browser', NARROW, ''],
    ['the browser column alone', false, true, 'browser', ONE, 'B'],
    ['both fit', true, true, 'details', WIDE, 'DB'],
    ['one fits: the browser opened last', true, true, 'browser', ONE, 'B'],
    ['one fits: the drawer opened last', true, true, 'details', ONE, 'D'],
    ['no room for the browser: the drawer, whichever came last', true, true, 'browser', NARROW, 'D'],
  ])('%s', (_, details, browser, front, room, shown) => {
    const s = shownColumns({ details, browser }, front, room)
    expect(`${s.details ? 'D' : ''}${s.browser ? 'B' : ''}`).toBe(shown)
  })
})

describe('nextFront', () => {
  it.each<[string, [boolean, boolean], [boolean, boolean], SideColumn, SideColumn]>([
    ['the browser opened', [true, false], [true, true], 'details', 'browser'],
    ['the drawer opened', [false, true], [true, true], 'browser', 'details'],
    ['one closed: the other stays in front', [true, true], [false, true], 'details', 'details'],
    ['nothing changed', [true, true], [true, true], 'browser', 'browser'],
  ])('%s', (_, [d0, b0], [d1, b1], front, next) => {
    expect(nextFront(front, { details: d0, browser: b0 }, { details: d1, browser: b1 })).toBe(next)
  })
})

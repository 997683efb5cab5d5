import { describe, expect, it } from 'vitest'
import { CLOSED_STATE, approvalActionText, type SiteApproval } from '../bridge/browser'
import { BROWSER_WIDTH_KEY, readBrowserWidth, writeBrowserWidth, type KeyValueStore } from '../common/storage'
import { draggedWidth, footerText, withApproval, withScreenshot } from './browserController'

const request = (id: string, origin = 'https://docs.example'): SiteApproval => ({ id, origin, action: 'read', detail: '' })

describe('approval labels', () => {
  it.each([
    ['open', 'open this site'],
    ['read', 'read this page'],
    ['click', 'click on this site'],
    ['type', 'type on this site'],
    ['scroll', 'scroll this page'],
    ['screenshot', 'take a screenshot of this page'],
    ['use', 'use this site'],
    ['download everything', 'use this site'],
    ['', 'use this site'],
    // Names every object has must not read as labels.
    ['toString', 'use this site'],
    ['__proto__', 'use this site'],
  ])('%j reads "%s"', (action, label) => expect(approvalActionText(action)).toBe(label))
})

describe('approval list', () => {
  it('keeps one card per id, in arrival order', () => {
    let list: SiteApproval[] = []
    for (const r of [request('a'), request('b'), request('a', 'https://other.example'), request('c')]) list = withApproval(list, r)
    expect(list.map((r) => [r.id, r.origin])).toEqual([
      ['a', 'https://docs.example'],
      ['b', 'https://docs.example'],
      ['c', 'https://docs.example'],
    ])
  })
})

describe('screenshot strip', () => {
  it('puts the newest first and drops the oldest past six', () => {
    let list: { path: string; dataUrl: string }[] = []
    for (let i = 1; i <= 7; i++) list = withScreenshot(list, { path: `/a/browser-${i}.png`, dataUrl: 'data:image/png;base64,' })
    expect(list.map((s) => s.path)).toEqual([7, 6, 5, 4, 3, 2].map((i) => `/a/browser-${i}.png`))
  })
})

describe('column width', () => {
  it.each([
    // window, pointer x, width
    [1400, 900, 500],
    [1400, 1300, 320], // dragged right past the minimum
    [1400, 1400, 320],
    [1400, 100, 840], // dragged left past the room the conversation keeps
    [1400, -50, 840],
    [1200, 700, 500],
  ])('in a %d px window with the pointer at %d the column is %d px', (win, x, width) => expect(draggedWidth(win, x)).toBe(width))

  const memory = () => {
    const kept = new Map<string, string>()
    const store: KeyValueStore = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => void kept.set(k, v) }
    return { kept, store }
  }

  it.each([
    [512.4, '512'],
    [512.5, '513'],
    [320, '320'],
    [319.6, '320'],
    [200, '320'],
    [-40, '320'],
  ])('a width of %d is stored as %s and read back', (width, stored) => {
    const { kept, store } = memory()
    writeBrowserWidth(width, store)
    expect(kept.get(BROWSER_WIDTH_KEY)).toBe(stored)
    expect(readBrowserWidth(store)).toBe(Number(stored))
  })

  it('stores nothing for a width that is not a number', () => {
    const { kept, store } = memory()
    writeBrowserWidth(NaN, store)
    expect(kept.size).toBe(0)
  })

  it('ignores a storage that refuses writes', () => {
    const refusing: KeyValueStore = {
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError')
      },
    }
    expect(() => writeBrowserWidth(600, refusing)).not.toThrow()
  })
})

describe('footer', () => {
  const open = { ...CLOSED_STATE, open: true }
  it.each([
    [{ ...open, url: 'http://localhost:5173/', title: 'Vite App' }, 'Vite App'],
    [{ ...open, url: 'http://localhost:5173/', title: '' }, 'http://localhost:5173/'],
    [{ ...open, url: '', title: '' }, ''],
    [{ ...CLOSED_STATE }, 'Not loaded'],
    [{ ...CLOSED_STATE, url: 'http://localhost:5173/' }, 'Not loaded'],
  ])('%j shows %j', (status, text) => expect(footerText(status)).toBe(text))
})

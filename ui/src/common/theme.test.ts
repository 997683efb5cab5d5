import { afterEach, describe, expect, it, vi } from 'vitest'
import { applyTheme, readTheme, resolveTheme, setTheme, THEME_KEY, type ThemeChoice } from './theme'
import { readBrowserWidth, type KeyValueStore } from './storage'

const store = (value: string | null): KeyValueStore => ({
  getItem: (key) => (key === THEME_KEY ? value : null),
  setItem: () => {},
})
const broken: KeyValueStore = {
  getItem: () => {
    throw new Error('denied')
  },
  setItem: () => {
    throw new Error('denied')
  },
}

function fakePage(prefersLight: boolean) {
  const attrs: Record<string, string> = {}
  vi.stubGlobal('window', { matchMedia: () => ({ matches: prefersLight }) })
  vi.stubGlobal('document', { documentElement: { setAttribute: (k: string, v: string) => (attrs[k] = v) } })
  return attrs
}

afterEach(() => vi.unstubAllGlobals())

describe('theme', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['system', 'system'],
    ['Light', 'dark'],
    ['', 'dark'],
    [null, 'dark'],
  ])('stored %j reads as %s', (stored, choice) => expect(readTheme(store(stored))).toBe(choice))

  it('reads dark when storage cannot be read', () => expect(readTheme(broken)).toBe('dark'))

  it.each([
    ['dark', false, 'dark'],
    ['dark', true, 'dark'],
    ['light', false, 'light'],
    ['system', true, 'light'],
    ['system', false, 'dark'],
  ] as [ThemeChoice, boolean, string][])('%s with light system %s → %s', (choice, light, applied) =>
    expect(resolveTheme(choice, light)).toBe(applied),
  )

  it('writes the resolved theme, never "system", to the root', () => {
    const attrs = fakePage(true)
    applyTheme('system')
    expect(attrs['data-theme']).toBe('light')
  })

  it('still applies a theme that cannot be stored', () => {
    const attrs = fakePage(false)
    expect(setTheme('light', broken)).toBe('light')
    expect(attrs['data-theme']).toBe('light')
  })
})

describe('browser column width', () => {
  it.each([
    ['600', 600],
    ['320', 320],
    ['319', 480],
    ['wide', 480],
    ['', 480],
    ['Infinity', 480],
    [null, 480],
  ])('stored %j reads as %d', (stored, width) =>
    expect(readBrowserWidth({ getItem: () => stored, setItem: () => {} })).toBe(width),
  )
})

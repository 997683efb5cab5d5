// Local storage that may be missing or refuse access; reads then give null and writes do nothing.
export interface KeyValueStore {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
}

export function pageStorage(): KeyValueStore | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage
  } catch {
    return null
  }
}

export function readKey(key: string, store: KeyValueStore | null = pageStorage()): string | null {
  try {
    return store ? store.getItem(key) : null
  } catch {
    return null
  }
}

export function writeKey(key: string, value: string, store: KeyValueStore | null = pageStorage()): void {
  try {
    store?.setItem(key, value)
  } catch {
    // A full or blocked storage only loses the preference.
  }
}

export const BROWSER_WIDTH_KEY = 'brindlecot.browserWidth'
const DEFAULT_BROWSER_WIDTH = 480
export const MIN_BROWSER_WIDTH = 320

/** Width of the browser column; values below 320 or not numbers read as 480. */
export function readBrowserWidth(store: KeyValueStore | null = pageStorage()): number {
  const raw = readKey(BROWSER_WIDTH_KEY, store)
  const width = raw === null || raw.trim() === '' ? NaN : Number(raw)
  return Number.isFinite(width) && width >= MIN_BROWSER_WIDTH ? width : DEFAULT_BROWSER_WIDTH
}

/** Stores the width as a whole number, never below the column's minimum. */
export function writeBrowserWidth(width: number, store: KeyValueStore | null = pageStorage()): void {
  if (!Number.isFinite(width)) return
  writeKey(BROWSER_WIDTH_KEY, String(Math.max(MIN_BROWSER_WIDTH, Math.round(width))), store)
}

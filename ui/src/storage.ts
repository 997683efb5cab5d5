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

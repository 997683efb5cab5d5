import { api } from '../bridge/api'
import { isDesktopShell } from '../bridge/shell'
import { readKey, writeKey, type KeyValueStore, pageStorage } from './storage'

export type ThemeChoice = 'dark' | 'light' | 'system'
export type AppliedTheme = 'dark' | 'light'

export const THEME_KEY = 'brindlecot.theme'

export const THEME_LABELS: Record<ThemeChoice, string> = { dark: 'Dark', light: 'Light', system: 'Match system' }
export const LIGHT_QUERY = '(prefers-color-scheme: light)'

/** The stored choice; anything else, or no storage, reads as dark. */
export function readTheme(store: KeyValueStore | null = pageStorage()): ThemeChoice {
  const value = readKey(THEME_KEY, store)
  return value === 'light' || value === 'system' || value === 'dark' ? value : 'dark'
}

export function resolveTheme(choice: ThemeChoice, prefersLight: boolean): AppliedTheme {
  if (choice === 'system') return prefersLight ? 'light' : 'dark'
  return choice === 'light' ? 'light' : 'dark'
}

function prefersLight(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia(LIGHT_QUERY).matches
}

/** The desktop's own dialogs (a confirmation, say) take the page's theme. */
function followInWindow(applied: AppliedTheme): void {
  if (!isDesktopShell()) return
  api.setWindowTheme(applied).catch((error: unknown) => console.warn('The window did not take the theme:', error))
}

export function applyTheme(choice: ThemeChoice, root: HTMLElement = document.documentElement): AppliedTheme {
  const applied = resolveTheme(choice, prefersLight())
  root.setAttribute('data-theme', applied)
  followInWindow(applied)
  return applied
}

export function setTheme(choice: ThemeChoice, store: KeyValueStore | null = pageStorage()): AppliedTheme {
  writeKey(THEME_KEY, choice, store)
  return applyTheme(choice)
}

let subscribed = false

/** Applies the stored theme and follows the system appearance while "system" is chosen. */
export function startTheme(): void {
  applyTheme(readTheme())
  if (subscribed || typeof window.matchMedia !== 'function') return
  subscribed = true
  window.matchMedia(LIGHT_QUERY).addEventListener('change', () => {
    if (readTheme() === 'system') applyTheme('system')
  })
}

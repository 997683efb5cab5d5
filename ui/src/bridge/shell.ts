// The one binding to the desktop shell's page object. Every backend call of the
// interface goes through here; nothing else touches window.__BVZ__.

export interface ShellChannel<T = unknown> {
  onmessage: ((value: T) => void) | null
  toJSON(): unknown
}

export interface ShellEvent<T = unknown> {
  event: string
  payload: T
}

export interface ShellObject {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>
  Channel: new () => ShellChannel
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>
}

declare global {
  interface Window {
    __BVZ__?: ShellObject
  }
}

export const NOT_IN_SHELL = 'The desktop app is not available here.'

function shellObject(): ShellObject | undefined {
  return typeof window === 'undefined' ? undefined : window.__BVZ__
}

/** True when the page runs inside the desktop shell. */
export function isDesktopShell(): boolean {
  return typeof window !== 'undefined' && typeof window.__BVZ__ !== 'undefined'
}

/** Calls a backend command; rejects with the backend's sentence. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = shellObject()
  if (!shell) return Promise.reject(NOT_IN_SHELL)
  return shell.invoke(name, args) as Promise<T>
}

/** A new channel whose messages go to `handler`, in order. */
export function channel<T>(handler: (value: T) => void): ShellChannel<T> {
  const shell = shellObject()
  if (!shell) throw NOT_IN_SHELL
  const ch = new shell.Channel() as ShellChannel<T>
  ch.onmessage = handler
  return ch
}

/** Subscribes to a broadcast event of the main window; resolves with the unsubscribe function. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const shell = shellObject()
  if (!shell) return () => {}
  return shell.listen(event, (e) => handler(e.payload as T))
}

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface DialogOptions {
  title?: string
  directory?: boolean
  multiple?: boolean
  defaultPath?: string
  filters?: DialogFilter[]
}

function frozen(options: DialogOptions): DialogOptions {
  const copy: DialogOptions = { ...options }
  if (copy.filters) copy.filters = copy.filters.map((f) => Object.freeze({ ...f, extensions: [...f.extensions] }))
  return Object.freeze(copy)
}

/** Native open dialog: a path, a list of paths, or null when cancelled. */
export function openDialog(options: DialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options: frozen(options) })
}

/** Native save dialog: a path, or null when cancelled. */
export function saveDialog(options: DialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options: frozen(options) })
}

/** Turns a rejected call into the text a view shows in its alert line. */
export function errorText(error: unknown): string {
  return String(error)
}

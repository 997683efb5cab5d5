import type { Language } from '../../common/i18n'

/** The engine settings record as the backend sends it (all keys, in its order). */
export type EngineSettings = Record<string, unknown>

/** What the panel frame hands to its sections. */
export interface PanelFrame {
  language: Language
  settings: EngineSettings
  /** Counts settings loads; fields drop local edits when it moves. */
  settingsLoads: number
  busy: boolean
  /** Runs an operation with the busy mark and the message and error lines; never rejects. */
  act<T>(operation: () => Promise<T>, success?: (result: T) => string): Promise<T | undefined>
  /** Saves the loaded record with `change` applied, then reloads it. */
  update(change: EngineSettings): Promise<void>
  /** Loads the record again without saving anything (after a change made elsewhere). */
  reload(): Promise<void>
  showError(text: string): void
}

export const flag = (s: EngineSettings, key: string) => s[key] === true
export const numberOf = (s: EngineSettings, key: string) => (typeof s[key] === 'number' ? (s[key] as number) : 0)
export const textOf = (s: EngineSettings, key: string) => (typeof s[key] === 'string' ? (s[key] as string) : '')

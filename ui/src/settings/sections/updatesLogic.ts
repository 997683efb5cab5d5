// What the updates section reads from the backend, the texts it draws from it, and which
// package file its Install button may act on. Texts are English in every language except
// the heading (and the launch toggle's On/Off, from texts.ts).
import type { Language } from '../../common/i18n'

export const UPDATES_HEADINGS: Record<Language, string> = {
  en: 'Updates',
  es: 'Actualizaciones',
  da: 'Opdateringer',
  de: 'Aktualisierungen',
  fr: 'Mises à jour',
  pt: 'Atualizações',
  it: 'Aggiornamenti',
}

export const updatesHeading = (language: string) => UPDATES_HEADINGS[language as Language] ?? UPDATES_HEADINGS.en

/** The file dialogs' filter for update packages. */
export const PACKAGE_FILTERS = [{ name: 'Brindlecot update', extensions: ['bcq'] }]

export const packageFileName = (version: string) => `brindlecot-${version}.bcq`

export interface TrustedKey {
  keyId: string
  label: string
  createdAt: string
}

export interface PackageComponent {
  kind: string
  name: string
  version: string
}

export interface VerifiedView {
  keyId: string
  keyLabel: string
  packageVersion: string
  notes: string
  components: PackageComponent[]
}

export interface AppUpdate {
  version: string
  notes: string
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const text = (v: unknown) => (typeof v === 'string' ? v : '')
const list = (v: unknown) => (Array.isArray(v) ? v : [])
const texts = (v: unknown) => list(v).filter((t): t is string => typeof t === 'string')

/** The trusted keys in the listing's order; each entry is sent as [key id, label, created]. */
export function readTrustedKeys(value: unknown): TrustedKey[] {
  return list(value).flatMap((k): TrustedKey[] => {
    if (Array.isArray(k)) return [{ keyId: text(k[0]), label: text(k[1]), createdAt: text(k[2]) }]
    if (isObject(k)) return [{ keyId: text(k.keyId), label: text(k.label), createdAt: text(k.createdAt) }]
    return []
  })
}

export function readVerified(value: unknown): VerifiedView | null {
  if (!isObject(value) || !isObject(value.manifest)) return null
  const m = value.manifest
  return {
    keyId: text(value.keyId),
    keyLabel: text(value.keyLabel),
    packageVersion: text(m.packageVersion),
    notes: text(m.notes),
    components: list(m.components)
      .filter(isObject)
      .map((c) => ({ kind: text(c.kind), name: text(c.name), version: text(c.version) })),
  }
}

/** The announced release, or null when the check found none. */
export function readAppUpdate(value: unknown): AppUpdate | null {
  if (!isObject(value) || typeof value.version !== 'string') return null
  return { version: value.version, notes: text(value.notes) }
}

export const verifiedLine = (v: VerifiedView) => `Verified ${v.packageVersion} · signed by ${v.keyLabel} (${v.keyId})`
export const componentLine = (c: PackageComponent) => `${c.kind} ${c.name} v${c.version}`
export const onlineMessage = (result: unknown) => {
  const v = readVerified(result)
  return `Verified ${v?.packageVersion ?? ''} from ${v?.keyLabel ?? ''}`
}

/** Installed, then staged, then each skipped component, in one line. */
export function installMessage(report: unknown): string {
  const r = isObject(report) ? report : {}
  return [...texts(r.installed), ...texts(r.staged), ...texts(r.skipped).map((s) => `skipped ${s}`)].join(' · ')
}

export const rollbackMessage = (label: unknown) => `Rolled back (${text(label)})`

export function appCheckMessage(result: unknown): string {
  const update = readAppUpdate(result)
  return update ? `Brindlecot Vuzi ${update.version} is available.` : 'You are running the latest application version.'
}

export const appReadyLine = (u: AppUpdate) => `Brindlecot Vuzi ${u.version} is ready`
export const appInstallQuestion = (u: AppUpdate) => `Download signed Brindlecot Vuzi ${u.version} and restart the app?`
export const revokeQuestion = (k: TrustedKey) => `Stop trusting ${k.label}?`
export const trustedTitle = (keys: TrustedKey[] | undefined) => `Trusted owner keys · ${keys?.length ?? 0}`
export const keyLine = (k: TrustedKey) => `${k.keyId} · ${k.createdAt}`

export const canTrust = (key: string, label: string) => key.trim() !== '' && label.trim() !== ''

export const channelOptions = (owner: boolean) => (owner ? ['stable', 'owner-lab'] : ['stable'])

/**
 * The package in the verification panel and the file it came from (null for an online
 * check, whose download is not kept). Install acts on `file` and nothing else.
 */
export interface ShownPackage {
  view: VerifiedView
  file: string | null
}

export type PackageEvent =
  | { kind: 'online'; result: unknown }
  | { kind: 'imported'; file: string; result: unknown }
  | { kind: 'importFailed' }

export function shownAfter(shown: ShownPackage | null, event: PackageEvent): ShownPackage | null {
  switch (event.kind) {
    case 'online': {
      const view = readVerified(event.result)
      return view ? { view, file: null } : shown
    }
    case 'imported': {
      const view = readVerified(event.result)
      return view ? { view, file: event.file } : null
    }
    case 'importFailed':
      // The earlier package goes too: its Install would name a file other than the one just chosen.
      return null
  }
}

/** The path an open dialog chose, or null when it was closed without a choice. */
export function chosenPath(answer: unknown): string | null {
  if (typeof answer === 'string' && answer !== '') return answer
  if (Array.isArray(answer) && typeof answer[0] === 'string' && answer[0] !== '') return answer[0]
  return null
}

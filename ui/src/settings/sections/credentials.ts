// Texts of the web search and Vercel settings sections.
import type { Language } from '../../common/i18n'
import type { BraveKeyTest, SecretStatus, VercelTokenTest } from '../../bridge/validate'
import { counted } from '../../common/text'

export const WEB_SEARCH_EVENT = 'web-search-status-changed'
export const BRAVE_SIGNUP_URL = 'https://brave.com/search/api/'
export const VERCEL_TOKENS_URL = 'https://vercel.com/account/tokens'

const WEB_SEARCH_HEADINGS: Record<Language, string> = {
  en: 'Web search',
  es: 'Búsqueda web',
  da: 'Websøgning',
  de: 'Websuche',
  fr: 'Recherche web',
  pt: 'Pesquisa na web',
  it: 'Ricerca web',
}
export const webSearchHeading = (language: Language) => WEB_SEARCH_HEADINGS[language] ?? WEB_SEARCH_HEADINGS.en

export const CHECKING = 'Checking…'

/** The "Current provider" row; null while the status is not loaded. */
export function providerText(status: SecretStatus | null): string {
  if (!status) return CHECKING
  if (status.source === 'keychain') return `Brave Search (credential store) ••••${status.last4}`
  if (status.source === 'env') return 'Brave Search (BRAVE_SEARCH_API_KEY environment variable)'
  return 'DuckDuckGo (no key)'
}

/** The "Token status" row. */
export function tokenText(status: SecretStatus | null): string {
  if (!status) return CHECKING
  if (status.source === 'keychain') return `Vercel token (credential store) ••••${status.last4}`
  if (status.source === 'env') return 'Vercel token (VERCEL_TOKEN environment variable)'
  return 'No token'
}

export const braveTestText = (t: BraveKeyTest) =>
  `Brave Search OK · ${t.latencyMs} ms · ${counted(t.resultCount, 'result', 'results')}`
export const vercelTestText = (t: VercelTokenTest) => `Vercel token OK · ${t.latencyMs} ms`

/** The last non-empty component of a workspace path. */
export function folderName(path: string): string {
  const parts = path.split('/').filter((p) => p !== '')
  return parts.length ? parts[parts.length - 1] : ''
}

export function previewRowText(workspace: string): string {
  if (!workspace.trim()) return 'Select a workspace folder to deploy a preview of your project.'
  return (
    `Upload “${folderName(workspace)}” as a Vercel preview. You will see every file first; ` +
    '.env files, keys and anything in .gitignore/.vercelignore are never uploaded.'
  )
}

/** The line shown once a plan is prepared. */
export function planReadyText(plan: { files: unknown[]; blocked: unknown[] }): string {
  if (plan.blocked.length > 0)
    return plan.blocked.length === 1
      ? 'Blocked: 1 file contains secrets'
      : `Blocked: ${String(plan.blocked.length)} files contain secrets`
  return `Plan ready: ${counted(plan.files.length, 'file', 'files')}`
}

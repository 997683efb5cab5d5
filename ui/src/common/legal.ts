import { readKey, writeKey, type KeyValueStore, pageStorage } from './storage'

export const LEGAL_VERSION = '2026-12-15.2'
export const LEGAL_KEY = 'brindlecot.legal.accepted'

export const SITE_URL = __BV_SITE_URL__.replace(/\/+$/, '')
export const EULA_URL = `${SITE_URL}/legal/eula`
export const PRIVACY_URL = `${SITE_URL}/legal/privacy`

export const LEGAL_NOTICES = [
  'Brindlecot Vuzi is an AI system. Answers, plans, code, reviews and images are produced by AI models that run on this computer; you are interacting with software, not with a person.',
  'AI output can be wrong, incomplete or insecure. Review it before you rely on it, publish it or run it. Edits, commands and deployments always wait for your approval.',
  'Images created with ✦ Image are marked as AI-generated inside the PNG file (IPTC “trainedAlgorithmicMedia” and a text notice). If you publish an image that looks like a real person, place or event, you must disclose that it is AI-generated.',
  'Prompts, files and images stay on this computer. The agent’s internet tools (web search and reading web pages) are on by default and can be turned off in Settings › Agent › Internet tools; website checks, Vercel previews, model downloads and application update checks contact the internet when you use them, and opening Settings › Models checks each installed model for updates with the Ollama model registry. Every request is listed under Settings › Permissions › Network activity.',
] as const

export function isLegalAccepted(store: KeyValueStore | null = pageStorage()): boolean {
  return readKey(LEGAL_KEY, store) === LEGAL_VERSION
}

export function recordLegalAcceptance(store: KeyValueStore | null = pageStorage()): void {
  writeKey(LEGAL_KEY, LEGAL_VERSION, store)
}

export const CONTACT_EMAIL = __BV_CONTACT_EMAIL__
export const SECURITY_EMAIL = __BV_SECURITY_EMAIL__
export const APP_VERSION = __BV_VERSION__

/** The documents on the maker's website listed under About & legal. */
export const LEGAL_DOCUMENTS = [
  ['End-user license agreement', `${SITE_URL}/legal/eula`],
  ['Terms of sale', `${SITE_URL}/legal/terms`],
  ['Privacy policy', `${SITE_URL}/legal/privacy`],
  ['AI transparency notice', `${SITE_URL}/legal/ai`],
  ['Security and vulnerability disclosure', `${SITE_URL}/security`],
] as const

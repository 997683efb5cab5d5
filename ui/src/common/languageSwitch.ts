// Detects a chat message that asks to change the interface language.
import type { Language } from './i18n'

// Whole words in any script: JavaScript's \b only knows ASCII letters.
const words = (list: string[]) =>
  new RegExp(`(?<![\\p{L}\\p{N}_])(?:${list.join('|')})(?![\\p{L}\\p{N}_])`, 'iu')

const CHANGE = words([
  'cambia el idioma',
  'change',
  'switch',
  'set',
  'cambia',
  'cambiar',
  'pon',
  'poner',
  'sprache',
  'langue',
  'lingua',
])
const LANGUAGE_WORD = words(['interface', 'idioma', 'language', 'sprache', 'langue', 'lingua'])

const TARGETS: [Language, RegExp][] = [
  ['en', words(['english', 'inglés', 'ingles'])],
  ['es', words(['spanish', 'español', 'espanol'])],
  ['da', words(['danish', 'danés', 'danes'])],
  ['de', words(['german', 'alemán', 'aleman', 'deutsch'])],
  ['fr', words(['french', 'francés', 'frances', 'français', 'francais'])],
  ['pt', words(['portuguese', 'português', 'portugues'])],
  ['it', words(['italian', 'italiano'])],
]

/** The language a message asks the interface to switch to, or null for an ordinary message. */
export function detectLanguageSwitch(message: string): Language | null {
  const text = message.trim()
  if (!CHANGE.test(text) || !LANGUAGE_WORD.test(text)) return null
  for (const [language, pattern] of TARGETS) if (pattern.test(text)) return language
  return null
}

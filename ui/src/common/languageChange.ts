import { api } from '../bridge/api'
import { errorText } from '../bridge/shell'
import { LANGUAGE_EVENT, LANGUAGE_NAMES, applyLanguage, type Language } from './i18n'

export type LanguageChangeOutcome =
  | { kind: 'declined' }
  | { kind: 'changed'; answer: string; activity: { label: string; detail: string } }
  | { kind: 'failed'; answer: string }

export const languageQuestion = (language: Language) =>
  `Change the interface language to ${LANGUAGE_NAMES[language]}?`

/** Asks, then stores the new language in the engine settings and applies it. */
export async function changeInterfaceLanguage(
  language: Language,
  confirm: (question: string) => boolean = (q) => window.confirm(q),
): Promise<LanguageChangeOutcome> {
  if (!confirm(languageQuestion(language))) return { kind: 'declined' }
  const name = LANGUAGE_NAMES[language]
  try {
    const current = await api.settings()
    await api.saveSettings({ ...(current ?? {}), interfaceLanguage: language })
  } catch (error) {
    return { kind: 'failed', answer: `Could not change the interface language: ${errorText(error)}` }
  }
  applyLanguage(language)
  window.dispatchEvent(new CustomEvent(LANGUAGE_EVENT, { detail: language }))
  return {
    kind: 'changed',
    answer: `Interface language changed to ${name}.`,
    activity: { label: 'Interface language', detail: name },
  }
}

// The interface language: set from the stored settings at start-up and by a language change
// anywhere in the page, mirrored on the document root.
import { useCallback, useEffect, useState } from 'react'
import { LANGUAGE_EVENT, applyLanguage, isLanguage, translate, type Language, type TextKey } from '../common/i18n'

export function useLanguage() {
  const [language, setLanguage] = useState<Language>('en')
  const t = useCallback((key: TextKey) => translate(language, key), [language])

  useEffect(() => applyLanguage(language), [language])
  useEffect(() => {
    const onLanguage = (e: Event) => {
      const code = (e as CustomEvent).detail
      if (isLanguage(code)) setLanguage(code)
    }
    window.addEventListener(LANGUAGE_EVENT, onLanguage)
    return () => window.removeEventListener(LANGUAGE_EVENT, onLanguage)
  }, [])

  return { language, setLanguage, t }
}

import { describe, expect, it } from 'vitest'
import { LANGUAGES, TABLES, translate } from './i18n'

describe('translation lookup', () => {
  const tables = { ...TABLES, de: { settings: 'Einstellungen' } } as typeof TABLES
  it.each([
    ['de', 'settings', 'Einstellungen'],
    ['de', 'newTask', 'New task'], // missing in the chosen table → English
    ['xx', 'newTask', 'New task'], // unknown language → English
    ['de', 'noSuchKey', 'noSuchKey'], // in no table → the key
  ])('%s / %s → %s', (language, key, text) => expect(translate(language, key, tables)).toBe(text))

  it('has every English key in every language', () => {
    const keys = Object.keys(TABLES.en).sort()
    expect(keys).toHaveLength(48)
    for (const language of LANGUAGES) expect(Object.keys(TABLES[language]).sort()).toEqual(keys)
  })

  it.each([
    ['es', 'settings', 'Configuración'],
    ['da', 'newTask', 'Ny opgave'],
    ['pt', 'noWorkspace', 'nenhum espaço de trabalho'],
    ['fr', 'whatShouldWeBuild', 'Que devons-nous créer ?'],
    ['it', 'offline', 'Non in linea'],
  ])('%s / %s', (language, key, text) => expect(translate(language, key)).toBe(text))

  it('keeps the product name untranslated', () => {
    for (const language of LANGUAGES) {
      expect(translate(language, 'whatBrindlecotDid')).toContain('Brindlecot')
      expect(translate(language, 'languageHint')).toContain('Brindlecot')
    }
  })
})

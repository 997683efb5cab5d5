import { describe, expect, it } from 'vitest'
import { detectLanguageSwitch } from './languageSwitch'

describe('language switch detector', () => {
  it.each([
    ['Switch the interface language to German', 'de'],
    ['Schalte die Sprache auf Deutsch', 'de'],
    ['  CHANGE THE LANGUAGE TO ENGLISH  ', 'en'],
    ['Cambia el idioma a español', 'es'],
    ['Pon la interfaz en idioma inglés', 'en'],
    ['set interface language to danish', 'da'],
    ['Change la langue en français', 'fr'],
    ['Changer la langue: francais', 'fr'],
    ['Set the language to Portuguese', 'pt'],
    ['Cambiar idioma a português', 'pt'],
    ['Imposta la lingua in italiano', 'it'],
    // The first of the seven in table order wins, not the first mentioned.
    ['Change the language from German to English', 'en'],
  ])('%s → %s', (text, language) => expect(detectLanguageSwitch(text)).toBe(language))

  it.each([
    'switch to German',
    'Please write the README in German',
    'Change the interface language to Swedish',
    'What language is this code written in? English?',
    'Change the interfaces of the English module', // "interfaces" is not the word interface
    'changelanguage to german',
    'Reset the language to German', // "reset" is not "set"
    '',
  ])('not a switch: %s', (text) => expect(detectLanguageSwitch(text)).toBeNull())
})

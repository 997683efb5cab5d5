import { describe, expect, it } from 'vitest'
import { escapedText, hiddenNote, shellLine, shellWord, showStranger, withoutFormat } from './strangerText'

describe('hidden characters', () => {
  it.each([
    ['C0 control', 'a\u0007b', 'a⟨U+0007⟩b'],
    ['NUL', 'a\u0000b', 'a⟨U+0000⟩b'],
    ['escape of a terminal sequence', '\u001b[2Jx', '⟨U+001B⟩[2Jx'],
    ['carriage return', 'safe\rrm -rf', 'safe⟨U+000D⟩rm -rf'],
    ['DEL', 'a\u007fb', 'a⟨U+007F⟩b'],
    ['C1 control', 'a\u0085b\u009bc', 'a⟨U+0085⟩b⟨U+009B⟩c'],
    ['right-to-left override', 'guide\u202Edm.js', 'guide⟨U+202E⟩dm.js'],
    ['embeddings and pop', '\u202A\u202B\u202C\u202D', '⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩'],
    ['isolates', '\u2066x\u2067y\u2068z\u2069', '⟨U+2066⟩x⟨U+2067⟩y⟨U+2068⟩z⟨U+2069⟩'],
    ['marks', 'a\u200Eb\u200Fc\u061Cd', 'a⟨U+200E⟩b⟨U+200F⟩c⟨U+061C⟩d'],
    ['zero-width', 'a\u200Bb\u200Cc\u200Dd\u2060e', 'a⟨U+200B⟩b⟨U+200C⟩c⟨U+200D⟩d⟨U+2060⟩e'],
    ['byte order mark', '\uFEFFx', '⟨U+FEFF⟩x'],
    ['soft hyphen', 'is\u00ADAdmin', 'is⟨U+00AD⟩Admin'],
    ['tag characters', 'a\u{E0001}\u{E0041}\u{E007F}', 'a⟨U+E0001⟩⟨U+E0041⟩⟨U+E007F⟩'],
    ['line and paragraph separators', 'a\u2028b\u2029c', 'a⟨U+2028⟩b⟨U+2029⟩c'],
    ['Hangul filler', 'x\u3164y', 'x⟨U+3164⟩y'],
    ['lone surrogate', 'a\uD800b', 'a⟨U+D800⟩b'],
    ['a run of variation selectors', 'a\uFE0F\uFE0F\u{E0100}', 'a\uFE0F⟨U+FE0F⟩⟨U+E0100⟩'],
    ['joiner outside an emoji', 'a\u200D😀', 'a⟨U+200D⟩😀'],
  ])('%s is escaped', (_name, text, shown) => {
    expect(escapedText(text)).toBe(shown)
    expect(showStranger(text).hidden).toBeGreaterThan(0)
  })

  it.each([
    ['ASCII', 'npm test && echo "done" # ok'],
    ['accents', 'café naïve Ærø Łódź'],
    ['combining marks', 'e\u0301 a\u0308 \u0915\u094D\u0937'],
    ['CJK', '漢字かなカナ한국어'],
    ['Arabic and Hebrew', 'مرحبا بالعالم שלום עולם'],
    ['Cyrillic and Greek', 'Привет Γειά'],
    ['emoji with selector and tone', '❤️ 👍🏽 😀'],
    ['emoji joined into one picture', '👨‍👩‍👧 🧑🏽‍💻'],
    ['ideographic variation', '葛\u{E0100}'],
    ['tab and blanks', 'a\tb  c'],
    ['empty', ''],
  ])('%s shows as written', (_name, text) => {
    expect(showStranger(text).hidden).toBe(0)
    expect(escapedText(text)).toBe(text)
  })

  it('keeps line feeds in contents and escapes them elsewhere', () => {
    expect(escapedText('a\nb', { lines: true })).toBe('a\nb')
    expect(escapedText('a\nb')).toBe('a⟨U+000A⟩b')
    expect(escapedText('a\r\nb', { lines: true })).toBe('a⟨U+000D⟩\nb')
  })

  it('marks each escape as its own piece', () => {
    expect(showStranger('x\u202Ey')).toEqual({
      pieces: [
        { text: 'x', escape: false },
        { text: '⟨U+202E⟩', escape: true },
        { text: 'y', escape: false },
      ],
      hidden: 1,
    })
  })

  it('drops format characters for judging', () => {
    expect(withoutFormat('\u202Egro.elpmaxe//:sptth\u200B')).toBe('gro.elpmaxe//:sptth')
  })

  it('says how many it holds', () => {
    expect(hiddenNote(1, 'The command')).toBe('The command holds 1 invisible or direction-changing character, shown as ⟨U+…⟩.')
    expect(hiddenNote(3, 'The file')).toBe('The file holds 3 invisible or direction-changing characters, shown as ⟨U+…⟩.')
  })
})

describe('argument quoting', () => {
  it.each([
    ['build.js', 'build.js'],
    ['--dry-run', '--dry-run'],
    ['a=b,c:d@e%f+g/h.i', 'a=b,c:d@e%f+g/h.i'],
    ['café.js', 'café.js'],
    ['', "''"],
    ['build.js --dry-run', "'build.js --dry-run'"],
    ['a\tb', "'a\tb'"],
    ['no\u00A0break', "'no\u00A0break'"],
    ["it's", "'it'\\''s'"],
    ['say "hi"', `'say "hi"'`],
    ['#comment', "'#comment'"],
    ['&&', "'&&'"],
    ['$HOME', "'$HOME'"],
    ['a;b', "'a;b'"],
    ['`id`', "'`id`'"],
  ])('%j is written %s', (arg, shown) => expect(shellWord(arg)).toBe(shown))

  it('keeps each argument one word on the line', () => {
    expect(shellLine('node', ['build.js --dry-run'])).toBe("node 'build.js --dry-run'")
    expect(shellLine('npm', ['test'])).toBe('npm test')
    expect(shellLine('echo', ['', 'a # b'])).toBe("echo '' 'a # b'")
  })
})

import { describe, expect, it } from 'vitest'
import {
  countHidden,
  escapedText,
  hiddenNote,
  inBlocks,
  markedRuns,
  marksAtMost,
  shellLine,
  shellWord,
  showStranger,
  withoutFormat,
  type ShownPiece,
} from './strangerText'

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
    expect(escapedText('a\r\nb', { lines: true })).toBe('a\r\nb')
    expect(escapedText('a\r\nb')).toBe('a⟨U+000D⟩⟨U+000A⟩b')
  })

  // Files and commands as people write them: nothing in them is escaped or counted.
  it.each([
    ['Windows line endings', Array.from({ length: 10 }, (_, i) => `line ${String(i)}\r\n`).join('')],
    ['a line of a Windows file shown on its own', 'const a = 1\r'],
    ['a byte order mark opening the file', '\uFEFF{"name": "x"}\r\n'],
    ['a commit message with a blank line', "git commit -m 'fix: the thing\n\nLonger body.'"],
    ['flags written as tag sequences', '🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F} 🏴\u{E0067}\u{E0062}\u{E0077}\u{E006C}\u{E0073}\u{E007F}'],
    ['emoji sequences', '👩🏽‍🔬 🏳️‍🌈 ❤️‍🔥 1️⃣ 🇬🇧'],
    ['CJK', '// 漢字の説明\n函数名 = "한국어"\n'],
    ['Hebrew', 'שלום, עולם! (גרסה 2)\n'],
    ['Arabic', 'مرحبا بالعالم، هذا نص تجريبي.\n'],
    ['Persian and Hindi with their non-joiner', 'می\u200Cخواهم\nक्\u200Dष\n'],
  ])('%s show as written', (_name, text) => {
    expect(showStranger(text, { lines: true }).hidden).toBe(0)
    expect(escapedText(text, { lines: true })).toBe(text)
  })

  // What a stranger can hide in multi-line text is still shown.
  it.each([
    ['a carriage return inside a line', 'safe\rrm -rf /\r\n', 'safe⟨U+000D⟩rm -rf /\r\n'],
    ['a carriage return before another', 'a\r\r\nb', 'a⟨U+000D⟩\r\nb'],
    ['a byte order mark after the start', 'a\n\uFEFFb', 'a\n⟨U+FEFF⟩b'],
    ['a bidi override', 'x = 1 \u202E// ;\r\n', 'x = 1 ⟨U+202E⟩// ;\r\n'],
    ['a zero-width space', 'is\u200BAdmin\n', 'is⟨U+200B⟩Admin\n'],
    ['a non-joiner between Latin letters', 'a\u200Cb', 'a⟨U+200C⟩b'],
    ['tags spelling text after a flag', '🏴\u{E0069}\u{E0067}\u{E006E}\u{E007F}', '🏴⟨U+E0069⟩⟨U+E0067⟩⟨U+E006E⟩⟨U+E007F⟩'],
    ['a flag with more tags before its end', '🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E0078}\u{E007F}', '🏴⟨U+E0067⟩⟨U+E0062⟩⟨U+E0073⟩⟨U+E0063⟩⟨U+E0074⟩⟨U+E0078⟩⟨U+E007F⟩'],
    ['tags without their end', '🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}', '🏴⟨U+E0067⟩⟨U+E0062⟩⟨U+E0073⟩⟨U+E0063⟩⟨U+E0074⟩'],
  ])('%s is escaped', (_name, text, shown) => {
    expect(escapedText(text, { lines: true })).toBe(shown)
  })

  it('counts only what it shows as escapes', () => {
    const crlf = Array.from({ length: 10 }, () => 'x = 1\r\n').join('')
    expect(showStranger(crlf, { lines: true }).hidden).toBe(0)
    expect(showStranger(`${crlf}a\u202Eb\r\n`, { lines: true }).hidden).toBe(1)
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

const joined = (pieces: readonly ShownPiece[]) => pieces.map((p) => p.text).join('')
const marks = (pieces: readonly ShownPiece[]) => pieces.filter((p) => p.escape).map((p) => p.text)

describe('long texts as cards draw them', () => {
  it.each([
    ['neighbours joined into one run', 'a\u202E\u2066b\u200Bc', 9, ['⟨U+202E⟩⟨U+2066⟩', '⟨U+200B⟩']],
    ['past the bound as text among the letters', 'a\u200Bb\u200Cc\u200Bd', 2, ['⟨U+200B⟩', '⟨U+200C⟩']],
    ['a run begun before the bound kept whole', '\u200Ba\u200B\u200B\u200Bb\u200B', 2, ['⟨U+200B⟩', '⟨U+200B⟩⟨U+200B⟩⟨U+200B⟩']],
    ['none marked with a bound of none', 'a\u200Bb', 0, []],
  ])('escapes: %s', (_name, text, bound, marked) => {
    const shown = markedRuns(text, { lines: true }, bound)
    expect(marks(shown.pieces)).toEqual(marked)
    expect(joined(shown.pieces)).toBe(escapedText(text, { lines: true }))
    expect(shown.hidden).toBe(showStranger(text, { lines: true }).hidden)
  })

  // A megabyte line with an escape every four characters, and the cases whose context
  // decides: each kept as it is, found the same in a long text as in a short one.
  it('finds in a long text what it finds in a short one', () => {
    const line = 'abc\u200B'.repeat(250_000)
    const shown = markedRuns(line, { lines: true }, 1000)
    expect(shown.hidden).toBe(250_000)
    expect(countHidden(line, { lines: true })).toBe(250_000)
    expect(marks(shown.pieces)).toHaveLength(1000)
    expect(joined(shown.pieces)).toBe('abc⟨U+200B⟩'.repeat(250_000))
    const tricky = 'x\r\n\uFE0F👨\u200D👩 می\u200Cخواهم 🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F} a\uD800b \u{E0041}\n'
    const long = tricky.repeat(500)
    expect(long.length).toBeGreaterThan(4096)
    expect(escapedText(long, { lines: true })).toBe(escapedText(tricky, { lines: true }).repeat(500))
    expect(countHidden(long, { lines: true })).toBe(500 * countHidden(tricky, { lines: true }))
  })

  it('cuts blocks after a line, else between graphemes and never inside an escape or a marked run', () => {
    const lines = Array.from({ length: 40 }, (_, i) => `line ${String(i)}\n`).join('')
    for (const block of inBlocks([{ text: lines, escape: false }], 64)) expect(joined(block)).toMatch(/\n$/)
    const text = `${'e\u0301'.repeat(30)}👨‍👩‍👧${'x\r\n'.repeat(10)}⟨U+200B⟩${'y'.repeat(50)}`
    for (let size = 8; size < 80; size++) {
      const pieces: ShownPiece[] = [
        { text, escape: false },
        { text: '⟨U+202E⟩'.repeat(20), escape: true },
        { text, escape: false },
      ]
      const blocks = inBlocks(pieces, size)
      expect(joined(blocks.flat())).toBe(joined(pieces))
      expect(marks(blocks.flat())).toEqual(['⟨U+202E⟩'.repeat(20)])
      for (const block of blocks.slice(1)) expect(joined(block)).toMatch(/^(?![\u0301\u200D\n]|U\+|[0-9A-F]+⟩)/u)
    }
  })

  it('draws at most so many marks a block and joins the rest into its text', () => {
    const block: ShownPiece[] = [
      { text: 'a', escape: false },
      { text: '⟨U+200B⟩', escape: true },
      { text: 'b', escape: false },
      { text: '⟨U+200C⟩', escape: true },
      { text: 'c', escape: false },
    ]
    expect(marksAtMost(block, 1)).toEqual([
      { text: 'a', escape: false },
      { text: '⟨U+200B⟩', escape: true },
      { text: 'b⟨U+200C⟩c', escape: false },
    ])
    expect(marksAtMost(block, 2)).toEqual(block)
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
    ['a\u0085b', "'a\u0085b'"],
    ['a\u0007b', "'a\u0007b'"],
    ['zero\u200Bwidth', 'zero\u200Bwidth'],
  ])('%j is written %s', (arg, shown) => expect(shellWord(arg)).toBe(shown))

  it('keeps each argument one word on the line', () => {
    expect(shellLine('node', ['build.js --dry-run'])).toBe("node 'build.js --dry-run'")
    expect(shellLine('npm', ['test'])).toBe('npm test')
    expect(shellLine('echo', ['', 'a # b'])).toBe("echo '' 'a # b'")
  })
})

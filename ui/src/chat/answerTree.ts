// An answer's Markdown turned into the tree the page draws, piece by piece. It runs in the
// answer worker (answer.worker.ts), which the page ends when it runs out of time, so no
// construct a model finds costs the page more than its budget. What the parse cannot bound
// by time is what the page must then draw: a piece whose tree is far larger or deeper than
// its text, or that holds a word too long to lay out, is drawn as plain text instead.
import type { Element, ElementContent, Root, RootContent, Text } from 'hast'
import type { Definition, FootnoteDefinition, Nodes as MdastNodes, Root as MdastRoot, RootContent as MdastContent } from 'mdast'
import { urlAttributes } from 'html-url-attributes'
import remarkGfm from 'remark-gfm'
import remarkParse from 'remark-parse'
import remarkRehype from 'remark-rehype'
import { unified } from 'unified'
import { blockDirection } from './blockDirection'
import { hasFootnoteDefinition, hasNestedFootnoteDefinition, markdownCuts } from './logic'
import { MAX_WORD_LENGTH, PART_LENGTH, longWordOutsideCode, longestWord, textParts } from './markdownBounds'

/**
 * Elements and text nodes one piece may draw. Ordinary Markdown draws about a third of one a
 * character, and drawing time follows the count; denser pieces (a table of one-digit cells
 * draws 1.5 a character, footnotes 0.6 with their list) are let through up to about 15 KB.
 */
const maxNodes = (text: string) => 0.4 * text.length + 16_000
/** Nesting of elements in one piece: a few dozen lists and quotes inside each other. */
export const MAX_TREE_DEPTH = 100

const SAFE_URL = /^(https?:|mailto:)/i

/** Keeps http(s) and mailto addresses and in-page anchors; everything else becomes empty. */
export function safeUrl(url: string): string {
  const trimmed = url.trim()
  if (SAFE_URL.test(trimmed)) return trimmed
  return trimmed.startsWith('#') ? trimmed : ''
}

/** One piece of the answer: its tree, or null when it is drawn as plain text. */
export interface AnswerPiece {
  text: string
  tree: Root | null
}

// The pipeline the chat view has always rendered answers with: GitHub-style Markdown,
// raw HTML kept as text.
const processor = unified().use(remarkParse).use(remarkGfm).use(remarkRehype, { allowDangerousHtml: true }).use(blockDirection)

// The blocks alone: with every inline construct off, a parse costs what the text's size
// costs, so it can say where code stands before a crafted run costs the full parse the square.
const INLINE = ['attention', 'autolink', 'characterEscape', 'characterReference', 'codeText', 'hardBreakEscape', 'htmlText', 'labelEnd', 'labelStartImage', 'labelStartLink']
const blockParser = unified().use(remarkParse).data('micromarkExtensions', [{ disable: { null: INLINE } }])

/** The texts of a piece outside code and definitions, as its blocks' parse finds them. */
function blockTexts(markdown: string): string[] {
  const texts: string[] = []
  // A stack, not recursion: quotes may nest thousands deep.
  const stack: MdastNodes[] = [blockParser.parse(markdown)]
  for (let node = stack.pop(); node; node = stack.pop()) {
    if (node.type === 'code' || node.type === 'definition') continue
    if ('value' in node) texts.push(node.value)
    if ('children' in node) for (let i = node.children.length - 1; i >= 0; i--) stack.push(node.children[i])
  }
  return texts
}

// Asked twice of a piece holding a definition: once for the answer's labels, once for its tree.
let lastPlain = { text: '', plain: false }
/** Whether a piece is drawn as plain text whatever its parse gives (see longWordOutsideCode). */
export function plainAnyway(text: string): boolean {
  if (lastPlain.text !== text) {
    let plain: boolean
    try {
      plain = longWordOutsideCode(text, blockTexts)
    } catch {
      plain = false
    }
    lastPlain = { text, plain }
  }
  return lastPlain.plain
}

/**
 * Raw HTML becomes text and unsafe addresses empty, as the page's renderer did, and source
 * positions go; returns false once the tree is past what its text may draw.
 */
function settle(root: Root, text: string): boolean {
  let nodes = 0
  const most = maxNodes(text)
  const visit = (children: (RootContent | ElementContent)[], depth: number, code: boolean): boolean => {
    if (depth > MAX_TREE_DEPTH) return false
    for (let i = 0; i < children.length; i++) {
      let node = children[i]
      if (++nodes > most) return false
      // Nothing on the page reads where a node came from; it would double what is sent.
      delete node.position
      if (node.type === 'raw') {
        node = { type: 'text', value: node.value }
        children[i] = node
      }
      if (node.type === 'text') {
        if (code || node.value.length <= PART_LENGTH) continue
        if (node.value.length > MAX_WORD_LENGTH && longestWord(node.value) > MAX_WORD_LENGTH) return false
        // Laid out in parts, a long text costs their sum (see textParts).
        const parts = textParts(node.value)
        children.splice(i, 1, ...parts.map((value): Text => ({ type: 'text', value })))
        i += parts.length - 1
        nodes += parts.length - 1
        continue
      }
      if (node.type !== 'element') continue
      settleUrls(node)
      if (!visit(node.children, depth + 1, code || node.tagName === 'pre')) return false
    }
    return true
  }
  delete root.position
  return visit(root.children, 0, false)
}

function settleUrls(element: Element) {
  for (const key of Object.keys(urlAttributes)) {
    if (!Object.hasOwn(element.properties, key)) continue
    const test = urlAttributes[key]
    if (test === null || test.includes(element.tagName)) element.properties[key] = safeUrl(String(element.properties[key] ?? ''))
  }
}

/**
 * The tree of one piece of Markdown, or null when it is drawn as plain text. `parsed` is the
 * text's Markdown tree, or what makes it, when it is not to be parsed here.
 */
export function pieceTree(text: string, parsed?: MdastRoot | (() => MdastRoot)): Root | null {
  // Plain whatever the parse would give, so not parsed: its runs may cost the square.
  if (plainAnyway(text)) return null
  const markdown = typeof parsed === 'function' ? parsed() : (parsed ?? processor.parse(text))
  // Every row of a table gets as many cells as its header: counted before they are made.
  let cells = 0
  const count = (node: MdastNodes, depth: number): boolean => {
    if (node.type === 'table') cells += node.children.length * (node.align?.length ?? 0)
    if (cells > maxNodes(text) || depth > MAX_TREE_DEPTH) return false
    return !('children' in node) || node.children.every((child) => count(child, depth + 1))
  }
  if (!count(markdown, 0)) return null
  const tree = processor.runSync(markdown) as Root
  return settle(tree, text) ? tree : null
}

/** One piece of an answer as the worker parses it. */
export interface PieceInput {
  /** The answer's text the piece covers: what is drawn when the piece is plain. */
  text: string
  /** What is parsed: the text, after the definitions of the link labels it uses that stand elsewhere in the answer. */
  source: string
  /** The source's Markdown tree, when it has been made already. */
  parsed?: MdastRoot
  /**
   * For an answer with footnotes, drawn as one piece (their numbers and list span it): the
   * parts its Markdown tree is made of, parsed one by one, since a whole parse may cost the
   * square of the answer's size.
   */
  parts?: PieceInput[]
}

// A label as the parser matches it: blanks collapsed, case folded.
const normalLabel = (label: string) =>
  label
    .replace(/[\t\n\r ]+/g, ' ')
    .replace(/^ | $/g, '')
    .toLowerCase()
    .toUpperCase()
    .toLowerCase()
// Text in brackets, where a link may name its label.
const BRACKETED = /\[((?:[^[\]\\]|\\[^])+)\]/g
const LINE_START_MARKS = /([\n\r])[ \t>]*/g

/** The labels a piece may refer to: some are not references, which costs nothing. */
function labelsIn(text: string): Set<string> {
  const labels = new Set<string>()
  for (const [, inside] of text.matchAll(BRACKETED)) {
    labels.add(normalLabel(inside))
    // A label running over lines of a quote holds its marks in the source, not in the label.
    if (/[\n\r]/.test(inside)) labels.add(normalLabel(inside.replace(LINE_START_MARKS, '$1')))
  }
  return labels
}

const PUNCTUATION = /[!-/:-@[-`{-~]/g
const escaped = (text: string) => text.replace(PUNCTUATION, '\\$&')

/** A definition written out again, on one line; its label is the one it matches by. */
function definitionText(definition: Definition): string {
  // "[^x]:" would make a footnote.
  const label = definition.identifier.startsWith('^') ? ` ${definition.identifier}` : definition.identifier
  const title = definition.title == null ? '' : ` "${escaped(definition.title)}"`
  return `[${label}]: <${escaped(definition.url)}>${title}`
}

/** The link reference and footnote definitions in a piece's tree, in order. */
function definitionsOf(root: MdastRoot): (Definition | FootnoteDefinition)[] {
  const found: (Definition | FootnoteDefinition)[] = []
  const stack: MdastNodes[] = [root]
  while (stack.length) {
    const node = stack.pop()!
    if (node.type === 'definition') found.push(node)
    if (node.type === 'footnoteDefinition') found.push(node)
    // Definitions stand among blocks: in quotes, list items and footnotes, not in paragraphs.
    if (node.type === 'root' || node.type === 'blockquote' || node.type === 'list' || node.type === 'listItem' || node.type === 'footnoteDefinition') {
      for (let i = node.children.length - 1; i >= 0; i--) stack.push(node.children[i])
    }
  }
  return found
}

/** Characters of definitions the pieces of a short answer may add in all, whatever its size. */
const DEFINITIONS_SLACK = 8_000

// The definitions found in the pieces of the last answer, by the piece's text: a streaming
// answer asks again and again, and its pieces holding definitions seldom change.
let definitionsByPiece = new Map<string, (Definition | FootnoteDefinition)[]>()

/**
 * An answer's pieces (see markdownBlocks), each given for its parse the link reference
 * definitions it uses from elsewhere in the answer, so that it renders as it does in the
 * whole answer: definitions draw nothing, and the first definition of a label is the one
 * that counts, which is why they go before the piece's own. An answer with footnotes is
 * one piece made of such parts, each also given the footnotes it calls, since the parser
 * takes "[^x]" for a call only where "x" is defined; one defined inside a quote or list
 * has the answer parsed whole.
 */
export function answerInputs(answer: string, partChars = PART_CHARS): PieceInput[] {
  if (!hasFootnoteDefinition(answer)) return withDefinitions(answer)
  const whole = { text: answer, source: answer }
  if (hasNestedFootnoteDefinition(answer)) return [whole]
  const parts = withDefinitions(answer, joinedCuts(markdownCuts(answer), partChars), true)
  return [parts.length > 1 ? { ...whole, parts } : whole]
}

/**
 * Characters of an answer with footnotes parsed at a time: each parse costs a fixed time
 * besides its text, and a long one more than its size (500 to 4,000 measured alike).
 */
export const PART_CHARS = 2_000

/** Neighbouring pieces run together up to `most` characters. */
function joinedCuts(cuts: string[], most: number): string[] {
  const joined: string[] = []
  let run: string | null = null
  for (const cut of cuts) {
    if (run === null) run = cut
    else if (run.length + cut.length < most) run += `\n${cut}`
    else {
      joined.push(run)
      run = cut
    }
  }
  if (run !== null) joined.push(run)
  return joined
}

// Lines that look like footnote definitions at the top, and their labels: some are not
// (in code, say), which the parse tells.
const FOOTNOTE_LINE = /(?:^|[\n\r]) {0,3}\[\^((?:[^\]\\\s]|\\[^\s])+)\]:/g

/** The footnote labels a piece seems to define. */
const footnotesIn = (text: string) => new Set(Array.from(text.matchAll(FOOTNOTE_LINE), (m) => normalLabel(m[1])))

/** The blocks of a part's tree that come from its own text, not from what was put before it. */
function ownBlocks({ text, source }: PieceInput, root: MdastRoot): MdastContent[] {
  const from = source.length - text.length
  return from ? root.children.filter((node) => (node.position?.start.offset ?? from) >= from) : root.children
}

/**
 * Definitions put before a piece's text, for its parse only: footnotes by label (only it
 * counts, the parser taking "[^x]" for a call once "x" is defined), each apart, then lines
 * of link definitions.
 */
function withSource(input: PieceInput, labels: Iterable<string>, lines: string[]) {
  const notes = Array.from(labels, (label) => `[^${label}]: x`)
  // A footnote runs on over indented lines after a blank: a line at the margin ends it,
  // before a first piece that starts indented.
  if (notes.length && !lines.length && /^\s/.test(input.text)) lines.push('***')
  if (notes.length || lines.length) input.source = `${[...notes, ...(lines.length ? [lines.join('\n')] : [])].join('\n\n')}\n\n${input.text}`
}

/**
 * The pieces of an answer, each given the definitions it uses from the others. With `notes`,
 * the footnotes a piece calls are given before its first parse as its text tells them, and
 * the piece is parsed again only where that differs from what the parse finds.
 */
function withDefinitions(answer: string, texts = markdownCuts(answer), notes = false): PieceInput[] {
  const inputs: PieceInput[] = texts.map((text) => ({ text, source: text }))
  if (inputs.length === 1) return inputs
  const guessed = new Map<string, number>()
  const given: Set<string>[] = []
  if (notes) {
    const own = inputs.map((input, piece) => {
      const labels = footnotesIn(input.text)
      for (const label of labels) if (!guessed.has(label)) guessed.set(label, piece)
      return labels
    })
    inputs.forEach((input, piece) => {
      const calls = new Set<string>()
      for (const label of labelsIn(input.text)) {
        const note = label.slice(1)
        if (label.startsWith('^') && guessed.has(note) && !own[piece].has(note)) calls.add(note)
      }
      given[piece] = calls
      withSource(input, calls, [])
    })
  }
  const known = definitionsByPiece
  definitionsByPiece = new Map()
  // The first definition of each label, and the piece it stands in; footnotes apart, since
  // "[^x]" may call footnote "x" or name a link labelled "^x".
  const first = new Map<string, { text: string; piece: number }>()
  const firstNote = new Map<string, number>()
  inputs.forEach((input, piece) => {
    // A definition holds "]:"; a piece drawn plain anyway is not parsed for one.
    if (!input.text.includes(']:') || plainAnyway(input.text)) return
    let definitions = known.get(input.source)
    if (!definitions) {
      try {
        input.parsed = processor.parse(input.source)
        definitions = definitionsOf({ type: 'root', children: ownBlocks(input, input.parsed) })
      } catch {
        // Its own parse fails the same way, and the piece is drawn plain.
        definitions = []
      }
    }
    definitionsByPiece.set(input.source, definitions)
    for (const definition of definitions) {
      const label = definition.identifier
      if (definition.type === 'footnoteDefinition') {
        if (!firstNote.has(label)) firstNote.set(label, piece)
      } else if (!first.has(label)) first.set(label, { text: definitionText(definition), piece })
    }
  })
  if (!first.size && !firstNote.size) return inputs
  let added = 0
  inputs.forEach((input, piece) => {
    const calls: string[] = []
    const lines: string[] = []
    for (const label of labelsIn(input.text)) {
      const definition = first.get(label)
      if (definition && definition.piece !== piece) lines.push(definition.text)
      const note = label.startsWith('^') ? firstNote.get(label.slice(1)) : undefined
      if (note !== undefined && note !== piece) calls.push(label.slice(1))
    }
    // Given before as the text told: right if each footnote it calls was given, and each
    // given is one.
    const right =
      !lines.length &&
      calls.every((call) => given[piece]?.has(call)) &&
      Array.from(given[piece] ?? [], (note) => firstNote.has(note)).every(Boolean)
    if (!right) {
      input.source = input.text
      input.parsed = undefined
      withSource(input, calls, lines)
    }
    added += input.source.length - input.text.length
  })
  // Long definitions used all over would be parsed over and over: past about the answer's
  // own size, it is parsed whole instead.
  return added > answer.length + DEFINITIONS_SLACK ? [{ text: answer, source: answer }] : inputs
}

/**
 * The Markdown tree of an answer from its parts: each part's blocks, without those of the
 * definitions put before it. Blocks a part ends with end there in the whole answer too.
 */
function joinedTree(parts: PieceInput[]): MdastRoot {
  const children: MdastContent[] = []
  for (const part of parts) {
    for (const node of ownBlocks(part, part.parsed ?? processor.parse(part.source))) children.push(node)
  }
  return { type: 'root', children }
}

/** The tree of one piece, or null when it is drawn as plain text (also when the parse fails). */
export function answerPiece({ text, source, parsed, parts }: PieceInput): AnswerPiece {
  try {
    return { text, tree: pieceTree(source, parts ? () => joinedTree(parts) : parsed) }
  } catch {
    // A stack overflow on deep nesting, say.
    return { text, tree: null }
  }
}

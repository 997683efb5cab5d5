// An answer's Markdown turned into the tree the page draws, piece by piece. It runs in the
// answer worker (answer.worker.ts), which the page ends when it runs out of time, so no
// construct a model finds costs the page more than its budget. What the parse cannot bound
// by time is what the page must then draw: a piece whose tree is far larger or deeper than
// its text, or that holds a word too long to lay out, is drawn as plain text instead.
import type { Element, ElementContent, Root, RootContent, Text } from 'hast'
import type { Nodes as MdastNodes } from 'mdast'
import { urlAttributes } from 'html-url-attributes'
import remarkGfm from 'remark-gfm'
import remarkParse from 'remark-parse'
import remarkRehype from 'remark-rehype'
import { unified } from 'unified'
import { blockDirection } from './blockDirection'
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

/** The tree of one piece of Markdown, or null when it is drawn as plain text. */
export function pieceTree(text: string): Root | null {
  // Plain whatever the parse would give, so not parsed: its runs may cost the square.
  if (longWordOutsideCode(text)) return null
  const markdown = processor.parse(text)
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

/** The tree of one piece, or null when it is drawn as plain text (also when the parse fails). */
export function answerPiece(text: string): AnswerPiece {
  try {
    return { text, tree: pieceTree(text) }
  } catch {
    // A stack overflow on deep nesting, say.
    return { text, tree: null }
  }
}

// Each block of an answer takes the direction of its own text, as `dir="auto"` would, so a
// Hebrew or Arabic paragraph keeps its punctuation and mixed phrases in reading order. The
// direction is that of the first letter outside code; a list, quote or table takes its
// first item's, so its markers and borders sit on that side. One pass over the tree.
import type { Element, Root, RootContent } from 'hast'

type Direction = 'ltr' | 'rtl'

const BLOCKS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'ul', 'ol', 'blockquote', 'table', 'th', 'td', 'dl', 'dt', 'dd'])
const LETTER = /\p{L}/u
const RIGHT_TO_LEFT =
  /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}\p{Script=Hanifi_Rohingya}]/u

function textDirection(text: string): Direction | null {
  const letter = LETTER.exec(text)
  if (!letter) return null
  return RIGHT_TO_LEFT.test(letter[0]) ? 'rtl' : 'ltr'
}

/** Marks the blocks under `node` and says the direction of its first letter outside code. */
function mark(node: Root | RootContent): Direction | null {
  if (node.type === 'text') return textDirection(node.value)
  if (node.type !== 'element' && node.type !== 'root') return null
  if (node.type === 'element' && node.tagName === 'pre') return null
  let first: Direction | null = null
  for (const child of node.children) {
    const found = mark(child)
    first ??= found
  }
  if (node.type !== 'element') return first
  if (node.tagName === 'code') return null
  if (first && BLOCKS.has(node.tagName)) (node as Element).properties.dir = first
  return first
}

/** A rehype plugin: every block gets the direction of its text. */
export function blockDirection() {
  return (tree: Root) => {
    mark(tree)
  }
}

// A unified diff split into numbered lines, with review findings placed on them.
import type { Finding } from '../bridge/runRecords'

export const DIFF_LINES_SHOWN = 400

export interface DiffLine {
  kind: 'meta' | 'hunk' | 'add' | 'del' | 'context'
  text: string
  /** The new file's line number (additions and context only). */
  number: number | null
}

const HUNK = /^@@ -\d+(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/

/**
 * Lines of a unified diff. "+++" and "---" are file headers only outside a hunk: the hunk
 * header's counts say where a hunk ends, and inside one they are an addition or a deletion.
 */
export function parseDiff(diff: string): DiffLine[] {
  if (diff === '') return []
  const lines = diff.split('\n')
  if (lines[lines.length - 1] === '') lines.pop()
  const out: DiffLine[] = []
  let next = 0
  let oldLeft = 0
  let newLeft = 0
  for (const line of lines) {
    const inHunk = oldLeft > 0 || newLeft > 0
    const hunk = HUNK.exec(line)
    if (!inHunk && hunk) {
      oldLeft = hunk[1] === undefined ? 1 : Number(hunk[1])
      next = Number(hunk[2])
      newLeft = hunk[3] === undefined ? 1 : Number(hunk[3])
      out.push({ kind: 'hunk', text: line, number: null })
    } else if (inHunk && line.startsWith('+')) {
      out.push({ kind: 'add', text: line, number: next++ })
      newLeft--
    } else if (inHunk && line.startsWith('-')) {
      out.push({ kind: 'del', text: line, number: null })
      oldLeft--
    } else if (inHunk && (line.startsWith(' ') || line === '')) {
      out.push({ kind: 'context', text: line, number: next++ })
      oldLeft--
      newLeft--
    } else {
      // File headers, "\ No newline at end of file", and anything outside a hunk.
      out.push({ kind: 'meta', text: line, number: null })
    }
  }
  return out
}

export function diffCounts(diff: string): { added: number; removed: number } {
  let added = 0
  let removed = 0
  for (const l of parseDiff(diff)) {
    if (l.kind === 'add') added++
    if (l.kind === 'del') removed++
  }
  return { added, removed }
}

/** Findings on a shown line's new number, and those listed above the diff. */
export function placeFindings(
  lines: DiffLine[],
  findings: Finding[],
): { byLine: Map<number, Finding[]>; above: Finding[] } {
  const numbers = new Set(lines.map((l) => l.number).filter((n): n is number => n !== null))
  const byLine = new Map<number, Finding[]>()
  const above: Finding[] = []
  for (const f of findings) {
    if (f.line !== null && numbers.has(f.line)) byLine.set(f.line, [...(byLine.get(f.line) ?? []), f])
    else above.push(f)
  }
  return { byLine, above }
}

// Turns answers' Markdown into trees away from the page's thread: a crafted answer can cost
// the parser the square of its size, and a worker past its time can simply be ended.
import { answerInputs, answerPiece, pieceTree, type AnswerPiece } from './answerTree'

export interface AnswerRequest {
  id: number
  /** The answer view asking; the worker remembers the pieces it last sent it. */
  view: number
  /** The request whose pieces the view holds, 0 for none. */
  base: number
  text: string
}

/**
 * Some of an answer's pieces, in order. A piece equal to the one at its place in what the
 * view was sent last is given as that index, since the page holds its tree already.
 */
export interface AnswerReply {
  id: number
  pieces: (AnswerPiece | number)[]
  done: boolean
}

// The texts of the pieces last sent to each view, what was parsed of each (a text can be
// given definitions from elsewhere in the answer), and the request they answered.
const sent = new Map<number, { id: number; texts: string[]; sources: string[] }>()
// Text of the pieces in one message: the page reads a long answer's trees in several tasks.
const MESSAGE_CHARS = 8_000

self.onmessage = (event: MessageEvent<AnswerRequest | { forget: number }>) => {
  if ('forget' in event.data) {
    sent.delete(event.data.forget)
    return
  }
  const { id, view, base, text } = event.data
  const held = sent.get(view)
  const previous = held && held.id === base ? held : { texts: [], sources: [] }
  const inputs = answerInputs(text)
  let batch: (AnswerPiece | number)[] = []
  let chars = 0
  for (let i = 0; i < inputs.length; i++) {
    if (previous.texts[i] === inputs[i].text && previous.sources[i] === inputs[i].source) {
      batch.push(i)
      continue
    }
    batch.push(answerPiece(inputs[i]))
    chars += inputs[i].source.length
    if (chars < MESSAGE_CHARS) continue
    self.postMessage({ id, pieces: batch, done: false } satisfies AnswerReply)
    batch = []
    chars = 0
  }
  sent.set(view, { id, texts: inputs.map((p) => p.text), sources: inputs.map((p) => p.source) })
  self.postMessage({ id, pieces: batch, done: true } satisfies AnswerReply)
}

// How fast this worker, on this machine and under its load now, turns ordinary Markdown into
// trees: the page sets each answer's budget from it.
const SAMPLE = [
  '## Parser notes\n\nThe **parser** lives in `src/parse.ts`; see [the guide](https://example.com/guide) and _notes_.\n',
  '1. **Keep** the recursive descent.\n2. Switch to a table:\n   - one *item*\n   - two ~~old~~\n\n> A quote\n> > nested\n',
  '| Option | Cost |\n|:---|---:|\n| keep | none |\n| table | a day |\n\n```ts\nexport const answer = 42\n```\n',
].join('\n').repeat(8)
// The first round warms the parser up and is not counted.
pieceTree(SAMPLE)
const started = performance.now()
for (let i = 0; i < 3; i++) pieceTree(SAMPLE)
self.postMessage({ ready: true, msPerChar: (performance.now() - started) / (3 * SAMPLE.length) })

// Pure rules of the chat view: saved transcripts, the hidden question marker, the
// history excerpt sent with follow-ups, request texts and progress messages.
import { LANGUAGE_NAMES, type Language } from '../common/i18n'
import { detectLanguageSwitch } from '../common/languageSwitch'
import { firstCharacters } from '../common/text'
import type { ActivityIconKind } from '../components/icons'

export interface Turn {
  task: string
  answer: string
}

export interface ActivityEntry {
  label: string
  detail: string
  tone?: string
}

export interface UserQuestion {
  question: string
  choices: string[]
}

/** Counts code points, so an emoji is one character, not two UTF-16 units. */
export const characterCount = (text: string) => Array.from(text).length

// Transcript of a saved conversation

const TURN_SEPARATOR = '\n\n---\n\n**You:** '

/** A later turn's task on one line, so it cannot break the separator. */
const oneLine = (task: string) => task.replace(/\s*[\r\n]+\s*/g, ' ').trim()

// An answer (a model's words, a command's output) may hold a line that starts like the
// separator's "**You:**": it gets one more backslash when saved and loses it when read, so
// only the user's own messages become turns.
const escapeTurnMark = (answer: string) => answer.replace(/^(\\*)\*\*You:\*\*/gm, '\\$1**You:**')
const unescapeTurnMark = (answer: string) => answer.replace(/^\\(\\*\*\*You:\*\*)/gm, '$1')

/** The answer text saved for a conversation: the first turn's answer, then each later turn. */
export function joinTranscript(turns: Turn[]): string {
  return turns
    .map((turn, i) => {
      const answer = escapeTurnMark(turn.answer)
      return i === 0 ? answer : `${TURN_SEPARATOR}${oneLine(turn.task)}\n\n${answer}`
    })
    .join('')
}

/** The turns of a saved answer text; the first turn's task is the conversation's own. */
export function splitTranscript(task: string, saved: string): Turn[] {
  const [first, ...rest] = saved.split(TURN_SEPARATOR)
  return [
    { task, answer: unescapeTurnMark(first) },
    ...rest.map((piece) => {
      const at = piece.indexOf('\n\n')
      return at < 0
        ? { task: piece.trim(), answer: '' }
        : { task: piece.slice(0, at).trim(), answer: unescapeTurnMark(piece.slice(at + 2)) }
    }),
  ]
}

// Question marker

const MARKER_START = '<!--BRINDLECOT_QUESTION:'
// Only a marker that ends the text counts: one inside an answer (a model or a quoted
// page could write one) stays ordinary text and never becomes a question card.
const MARKER_END = '-->'

/**
 * Where the trailing marker starts and its payload, or null. The marker is the first
 * "<!--BRINDLECOT_QUESTION:" after the last ">" before the closing "-->" that ends the text
 * (trailing white space aside): its payload holds no ">". Found with plain searches, so a
 * text of many marker starts costs its length.
 */
function trailingMarker(saved: string): { index: number; payload: string } | null {
  const trimmed = saved.trimEnd()
  if (!trimmed.endsWith(MARKER_END)) return null
  const end = trimmed.length - MARKER_END.length
  const lastClose = trimmed.lastIndexOf('>', end - 1)
  const index = trimmed.indexOf(MARKER_START, lastClose + 1)
  if (index < 0 || index + MARKER_START.length > end) return null
  return { index, payload: trimmed.slice(index + MARKER_START.length, end) }
}

export function withQuestionMarker(answer: string, question: UserQuestion): string {
  return `${answer}\n\n${MARKER_START}${encodeURIComponent(JSON.stringify(question))}-->`
}

/** A question read back from a payload, or null unless it has a question and exactly three choices. */
export function questionOf(value: unknown): UserQuestion | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null
  const v = value as Record<string, unknown>
  if (typeof v.question !== 'string') return null
  if (!Array.isArray(v.choices) || v.choices.length !== 3 || !v.choices.every((c) => typeof c === 'string')) return null
  return { question: v.question, choices: [...v.choices] as string[] }
}

/** The saved answer without its trailing marker, and the question the marker holds (if valid). */
export function readQuestionMarker(saved: string): { text: string; question: UserQuestion | null } {
  const marker = trailingMarker(saved)
  if (!marker) return { text: saved, question: null }
  const text = saved.slice(0, marker.index).trimEnd()
  let payload: unknown
  try {
    payload = JSON.parse(decodeURIComponent(marker.payload))
  } catch {
    return { text, question: null }
  }
  return { text, question: questionOf(payload) }
}

// History excerpt

export const DEFAULT_EXCERPT_BUDGET = 8_000

// Lines of an earlier answer or of task activity that would read as the request's own
// ("User:", "Assistant:", "The user answered …", the agent's "User task:" and tool
// headers) get a leading backslash, so an answer cannot speak for the user.
const REQUEST_LINE =
  /^(?=[ \t\u00a0\u00ad\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]*(?:user\b|assistant\b|the user\b|earlier in this conversation|prior (?:assistant|task)|continue the same conversation|this is a follow-up|conversation so far|tool [a-z_]+(?:\(|:| returned)|current local date|call (?:a|another) function|<<<|>>>))/gim

/** A stranger's text inside a request: no line of it starts like one of the request's own. */
export const quotedInRequest = (text: string) => text.replace(REQUEST_LINE, '\\')

/** Earlier turns for the model, newest kept first, within `budget` characters. */
export function historyExcerpt(turns: Turn[], budget = DEFAULT_EXCERPT_BUDGET): string {
  const kept: string[] = []
  let total = 0
  for (let i = turns.length - 1; i >= 0; i--) {
    const { task, answer } = turns[i]
    const shownAnswer = !answer
      ? '(no answer)'
      : characterCount(answer) > 1_500
        ? `${firstCharacters(answer, 1_500)}… [truncated]`
        : answer
    const entry = `User: ${firstCharacters(task, 1_000)}\nAssistant: ${quotedInRequest(shownAnswer)}`
    const length = characterCount(entry)
    if (total + length > budget) break
    total += length
    kept.unshift(entry)
  }
  const omitted = turns.length - kept.length
  const body = kept.join('\n\n')
  return omitted > 0 ? `(${omitted} earlier turn${omitted > 1 ? 's' : ''} omitted)\n\n${body}` : body
}

/** The excerpt budget for a message: what is left of 15,000 characters, kept between 1,000 and 8,000. */
export const excerptBudget = (text: string) => Math.min(8_000, Math.max(1_000, 15_000 - characterCount(text)))

export function activityLines(activity: ActivityEntry[]): string {
  if (activity.length === 0) return '(none)'
  return quotedInRequest(activity.map((e) => (e.detail ? `${e.label}: ${e.detail}` : e.label)).join('\n'))
}

/** The request that carries the user's answer to a blocking question. */
export function answeringRequest(p: {
  previousTurns: Turn[]
  currentTask: string
  currentAnswer: string
  activity: ActivityEntry[]
  question: string
  text: string
}): string {
  const budget = excerptBudget(p.text)
  const earlier =
    p.previousTurns.length > 0 ? `Earlier in this conversation:\n${historyExcerpt(p.previousTurns, budget)}\n\n` : ''
  return (
    `${earlier}${p.currentTask}` +
    `\n\nPrior assistant response: ${p.currentAnswer.trim() ? quotedInRequest(p.currentAnswer) : '(the agent paused to ask a question)'}` +
    `\nPrior task activity (observations only; verify any state before relying on it):\n${activityLines(p.activity)}` +
    `\n\nThe user answered your blocking question “${p.question}” with: ${p.text}` +
    '\nContinue the same conversation and complete the original request. Do not ask the user to continue again unless another decision genuinely blocks progress.'
  )
}

/** The request of a follow-up: the conversation so far and the new message. */
export function followUpRequest(turns: Turn[], text: string): string {
  return (
    'This is a follow-up in an ongoing conversation. Conversation so far (context only; earlier results may be outdated, verify files before relying on them):\n' +
    historyExcerpt(turns, excerptBudget(text)) +
    `\n\nThe user's new message (respond to this now): ${text || '(see the attached images)'}`
  )
}

// Weather location

const wholeWords = (list: string[]) =>
  new RegExp(`(?<![\\p{L}\\p{N}_])(?:${list.join('|')})(?![\\p{L}\\p{N}_])`, 'iu')

const WEATHER = wholeWords(['weather', 'forecast', 'tiempo', 'clima', 'pronóstico'])

export const isWeatherQuestion = (text: string) => WEATHER.test(text)

export interface Geolocator {
  getCurrentPosition(
    ok: (p: { coords: { latitude: number; longitude: number } }) => void,
    fail?: (e: unknown) => void,
    options?: PositionOptions,
  ): void
}

const LOCATION_TIMEOUT_MS = 8_000

export const locationSuffix = (latitude: number, longitude: number) =>
  `\n\nCurrent device location for this weather request only: latitude ${latitude.toFixed(4)}, longitude ${longitude.toFixed(4)}. Do not store these coordinates.`

/** The device position for a weather question, or "" when it is not one or no position is given. */
export function weatherLocationSuffix(text: string, geo: Geolocator | undefined = defaultGeolocator()): Promise<string> {
  if (!isWeatherQuestion(text) || !geo) return Promise.resolve('')
  return new Promise((resolve) => {
    // The platform's own time-out does not count a permission prompt left unanswered.
    const guard = setTimeout(() => resolve(''), LOCATION_TIMEOUT_MS + 500)
    const done = (value: string) => {
      clearTimeout(guard)
      resolve(value)
    }
    try {
      geo.getCurrentPosition(
        (p) => {
          const { latitude, longitude } = p.coords
          done(Number.isFinite(latitude) && Number.isFinite(longitude) ? locationSuffix(latitude, longitude) : '')
        },
        () => done(''),
        { enableHighAccuracy: false, timeout: LOCATION_TIMEOUT_MS, maximumAge: 300_000 },
      )
    } catch {
      done('')
    }
  })
}

function defaultGeolocator(): Geolocator | undefined {
  return typeof navigator !== 'undefined' && navigator.geolocation ? navigator.geolocation : undefined
}

// Interface-language requests

/** The language a message asks the interface to use, with its display name; null for other messages. */
export function languageChangeRequest(text: string): { code: Language; name: string } | null {
  const code = detectLanguageSwitch(text)
  return code ? { code, name: LANGUAGE_NAMES[code] } : null
}

// Activity

export type { ActivityIconKind }

const ICON_RULES: [ActivityIconKind, string[]][] = [
  ['terminal', ['command', 'terminal', 'process', 'build', 'test', 'shell']],
  ['browser', ['browser', 'website', 'navigate', 'page']],
  ['search', ['search', 'index', 'read', 'inspect', 'discover']],
  ['edit', ['edit', 'write', 'create', 'file', 'patch']],
  ['git', ['git', 'branch', 'commit', 'diff']],
  ['check', ['complete', 'success', 'passed', 'ready']],
  ['thinking', ['think', 'plan', 'review', 'model']],
]

export function activityIconKind(label: string): ActivityIconKind {
  const lower = label.toLowerCase()
  return ICON_RULES.find(([, words]) => words.some((w) => lower.includes(w)))?.[0] ?? 'default'
}

const labelOf = (action: string) => action.replace(/_/g, ' ')

/** One progress message of a running task as an activity entry, or how it changes the answer. */
export function progressStep(
  message: unknown,
): { kind: 'delta'; text: string } | { kind: 'reset' } | { kind: 'entry'; entry: ActivityEntry } | null {
  if (typeof message !== 'object' || message === null) return null
  const m = message as Record<string, unknown>
  const action = typeof m.action === 'string' ? m.action : ''
  const result = typeof m.result === 'string' ? m.result : ''
  if (action === 'answer_delta') return { kind: 'delta', text: result }
  if (action === 'answer_reset') return { kind: 'reset' }
  if (!action) return null
  const path = typeof m.path === 'string' ? m.path : ''
  return { kind: 'entry', entry: { label: labelOf(action), detail: [path, result].filter(Boolean).join(' · ') } }
}

/** A planning progress message as an activity entry (its result is the detail). */
export function planningStep(message: unknown): ActivityEntry | null {
  if (typeof message !== 'object' || message === null) return null
  const m = message as Record<string, unknown>
  if (typeof m.action !== 'string' || !m.action) return null
  return { label: labelOf(m.action), detail: typeof m.result === 'string' ? m.result : '' }
}

export const WORK_LIST_LIMIT = 200
export const LIVE_STEPS = 5

/** The steps shown under the live line: up to five between the opening entry and the last one. */
export function liveSteps(activity: ActivityEntry[]): ActivityEntry[] {
  const between = activity.slice(1, -1)
  return between.slice(Math.max(0, between.length - LIVE_STEPS))
}

/** The finished run's work list: the steps after the opening entry, the last 200 of them. */
export function workList(activity: ActivityEntry[]): { total: number; shown: ActivityEntry[]; cut: boolean } {
  const steps = activity.slice(1)
  const shown = activity.length > WORK_LIST_LIMIT ? activity.slice(activity.length - WORK_LIST_LIMIT) : activity
  return { total: steps.length, shown, cut: activity.length > WORK_LIST_LIMIT }
}

// Turn texts

export type Mode = 'plan' | 'web' | 'image' | null

/** The task text shown for a turn: the message, or a word for images alone. */
export function turnTitle(text: string, imageCount: number): string {
  if (text) return text
  return imageCount === 1 ? '(image)' : `(${imageCount} images)`
}

export function openingEntry(mode: Mode, hasImages: boolean, provider: string): ActivityEntry {
  if (mode === 'image') return { label: 'Creating image', detail: 'Runs locally with Z-Image Turbo' }
  if (hasImages) return { label: 'Reading images', detail: 'With a local vision model; images stay on this computer' }
  if (mode === 'plan') return { label: 'Planning', detail: 'Creating a persistent task graph' }
  if (mode === 'web') return { label: 'Searching web', detail: `Sending only this question to ${provider}` }
  return { label: 'Thinking', detail: 'Choosing a response' }
}

export function composerNote(mode: Mode, hasImages: boolean, provider: string, internetTools = true): string {
  const tail =
    mode === 'image'
      ? 'Image mode: creates an image on this computer; nothing is uploaded'
      : hasImages
        ? 'Images are read by a local vision model and never leave this computer'
        : mode === 'plan'
          ? 'Plan mode: saves a task graph; does not edit files'
          : mode === 'web'
            ? `Web on: this question is sent to ${provider}; inference stays local`
            : internetTools
              ? 'The agent can search the web, read and audit sites and use the browser · edits, commands and new websites need your approval'
              : 'Internet tools are off: the agent does not search the web or read sites · the browser, edits, commands and new websites need your approval'
  return `Enter to send · Shift+Enter for a new line · ${tail}`
}

export function composerPlaceholder(mode: Mode, hasImages: boolean): string {
  if (mode === 'image') return 'Describe the image to create…'
  if (hasImages) return 'Ask about the image(s)…'
  return 'Ask Brindlecot Vuzi…'
}

export const STOP_SENTENCE = 'Task stopped by user'

/** The entry for a failed command: "Stopped" for the user's stop, else "Task failed". */
export function failureEntry(error: string): ActivityEntry {
  return { label: error.includes(STOP_SENTENCE) ? 'Stopped' : 'Task failed', detail: error, tone: 'neutral' }
}

// Images

export interface ImageInput {
  name: string
  data: string
}

export const MAX_ATTACHED_IMAGES = 4

/** Appends images and keeps the first four; `overflow` tells whether any were left out. */
export function addImages(current: ImageInput[], added: ImageInput[]): { images: ImageInput[]; overflow: boolean } {
  const all = [...current, ...added]
  return { images: all.slice(0, MAX_ATTACHED_IMAGES), overflow: all.length > MAX_ATTACHED_IMAGES }
}

const IMAGE_TYPES: [prefix: string, type: string][] = [
  ['iVBOR', 'image/png'],
  ['/9j/', 'image/jpeg'],
  ['R0lGOD', 'image/gif'],
  ['UklGR', 'image/webp'],
]

/** The image type its base64 data starts with; unknown data is taken as PNG. */
export function imageTypeOf(data: string): string {
  return IMAGE_TYPES.find(([prefix]) => data.startsWith(prefix))?.[1] ?? 'image/png'
}

/** Whether the page can draw the image itself (PNG, JPEG, GIF or WebP data). */
export function isPreviewable(data: string): boolean {
  return IMAGE_TYPES.some(([prefix]) => data.startsWith(prefix))
}

export function imageDataUrl(data: string): string {
  return `data:${imageTypeOf(data)};base64,${data}`
}

/** A tile's text for an image the page cannot draw: its extension in upper case. */
export function tileLabel(name: string): string {
  const dot = name.lastIndexOf('.')
  const tail = (dot < 0 ? name : name.slice(dot + 1)).toUpperCase()
  return tail || 'IMG'
}

export interface GenerationProgress {
  stage: string
  step: number | null
  total: number | null
}

export function generationProgressOf(value: unknown): GenerationProgress | null {
  if (typeof value !== 'object' || value === null) return null
  const { stage, step, total } = value as Record<string, unknown>
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null)
  return { stage: typeof stage === 'string' ? stage : '', step: count(step), total: count(total) }
}

/** The bar's value in per cent, or null for an indeterminate bar. */
export function progressPercent(step: number | null, total: number | null): number | null {
  if (step === null || total === null || total === 0) return null
  return Math.round((step / total) * 100)
}

/** The card's status line: the stage, with the step counter once both numbers are known. */
export function progressLine(progress: GenerationProgress | null): string {
  const stage = progress?.stage || 'Starting'
  return progress?.step && progress.total ? `${stage} · ${progress.step}/${progress.total}` : stage
}

export interface GeneratedImage {
  path: string
  data: string
  prompt: string
  title: string
  aspect: string
  width: number
  height: number
  seed: number
  durationMs: number
}

export function generatedImageOf(value: unknown): GeneratedImage | null {
  if (typeof value !== 'object' || value === null) return null
  const v = value as Record<string, unknown>
  const text = (k: string) => typeof v[k] === 'string'
  const num = (k: string) => typeof v[k] === 'number' && Number.isFinite(v[k])
  if (!text('path') || !text('data') || !text('prompt') || !text('title') || !num('width') || !num('height') || !num('seed')) {
    return null
  }
  return {
    ...(v as unknown as GeneratedImage),
    aspect: typeof v.aspect === 'string' ? v.aspect : '',
    durationMs: num('durationMs') ? (v.durationMs as number) : 0,
  }
}

/** The done card's eyebrow: size, seed and the time taken in whole seconds. */
export const imageEyebrow = (image: GeneratedImage) =>
  `LOCAL IMAGE · ${image.width}×${image.height} · SEED ${image.seed} · ${Math.round(image.durationMs / 1000)} s`

export const imageResultText = (image: GeneratedImage) =>
  `Generated image “${image.title}” (${image.width}×${image.height}, seed ${image.seed}) · saved at ${image.path}\n\nPrompt: ${image.prompt}`

export const imageFailureText = (error: string) => `The image could not be generated: ${error}`

// Rendering long answers

const isLineBreak = (code: number) => code === 10 || code === 13 || code === 0x2028 || code === 0x2029

/**
 * Whether a line starts, after at most three spaces, with "[label]:" (a reference link or
 * footnote definition; the label may run over lines but holds no "]"). One pass: the "]"
 * that closes a label is the next one after its "[", found once for every line that shares it.
 */
export function hasReferenceDefinition(text: string): boolean {
  return definitionLine(text, 'link')
}

/**
 * Whether a line starts with "[^label]:" after blanks, quote and list marks: a footnote
 * definition, maybe inside a quote or list item. A line taken for one wrongly costs only
 * speed (the answer is parsed whole).
 */
export function hasFootnoteDefinition(text: string): boolean {
  return definitionLine(text, 'footnote')
}

/**
 * Whether a line may hold a footnote definition inside a quote, list item or another
 * definition: "[^label]:" after a quote or list mark, a tab or four spaces.
 */
export function hasNestedFootnoteDefinition(text: string): boolean {
  return definitionLine(text, 'nested')
}

const CONTAINER_MARKS = ' \t>-*+.)0123456789'

function definitionLine(text: string, kind: 'link' | 'footnote' | 'nested'): boolean {
  const footnote = kind !== 'link'
  let close = -1
  for (let line = 0; line <= text.length; line++) {
    if (line > 0 && !isLineBreak(text.charCodeAt(line - 1))) continue
    let at = line
    if (footnote) {
      while (CONTAINER_MARKS.includes(text[at] ?? '[')) at++
      // At most three spaces: a definition at the top.
      if (kind === 'nested' && /^ {0,3}$/.test(text.slice(line, Math.min(at, line + 4)))) continue
    } else {
      while (at < line + 3 && text.charCodeAt(at) === 32) at++
    }
    if (text.charCodeAt(at) !== 91) continue
    if (close <= at) {
      close = text.indexOf(']', at + 1)
      if (close < 0) return false
    }
    if (footnote && text.charCodeAt(at + 1) !== 94) continue
    if (close > at + (footnote ? 2 : 1) && text.charCodeAt(close + 1) === 58) return true
  }
  return false
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/
const CONTINUES_BLOCK = /^(?:\s|>|[-*+](?:\s|$)|\d{1,9}[.)](?:\s|$))/
// HTML blocks that run on over blank lines, each with what ends it (on the same line or a
// later one). The opener is looked for past quote and list marks and any indent: taking a
// line for one wrongly only keeps more of the answer in one piece.
const HTML_OPENER =
  /^(?:[ \t]*(?:>|(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$)))*[ \t]*<(?:(?:pre|script|style|textarea)(?=[ \t>]|$)|(!--)|(\?)|(!\[CDATA\[)|(![A-Za-z]))/i
const HTML_ENDS = [/<\/(?:pre|script|style|textarea)>/i, /-->/, /\?>/, /\]\]>/, />/]

/** What ends the HTML block `line` opens and where to look for it, or null. */
function htmlBlockOpened(line: string): { end: RegExp; from: number } | null {
  const open = HTML_OPENER.exec(line)
  if (!open) return null
  const kind = [1, 2, 3, 4].find((group) => open[group] !== undefined) ?? 0
  return { end: HTML_ENDS[kind], from: open[0].length }
}

/**
 * Cuts an answer into top-level pieces that render the same one by one as together,
 * so a streamed answer re-renders only its growing last piece. A cut falls on a blank
 * line outside fenced code and outside HTML blocks that span blank lines, followed by a
 * line starting a new block (not an indented, quoted or list line). Footnotes number
 * across the whole answer, so an answer with footnote definitions stays one piece (made of
 * the parts markdownCuts gives, see answerTree.ts); link reference definitions are handed
 * to the pieces that use them.
 */
export function markdownBlocks(text: string): string[] {
  return hasFootnoteDefinition(text) ? [text] : markdownCuts(text)
}

/** The pieces of markdownBlocks, also where the answer holds footnote definitions. */
export function markdownCuts(text: string): string[] {
  const lines = text.split('\n')
  const blocks: string[] = []
  let start = 0
  let fence: { char: string; length: number } | null = null
  let html: RegExp | null = null
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    if (html) {
      if (html.test(line)) html = null
      continue
    }
    const mark = FENCE.exec(line)
    if (fence) {
      if (mark && mark[1][0] === fence.char && mark[1].length >= fence.length && line.trim() === mark[1]) fence = null
      continue
    }
    if (mark) {
      fence = { char: mark[1][0], length: mark[1].length }
      continue
    }
    const opened = htmlBlockOpened(line)
    if (opened && !opened.end.test(line.slice(opened.from))) {
      html = opened.end
      continue
    }
    const next = lines[i + 1]
    if (line.trim() === '' && next !== undefined && next.trim() !== '' && !CONTINUES_BLOCK.test(next) && i + 1 > start) {
      blocks.push(lines.slice(start, i + 1).join('\n'))
      start = i + 1
    }
  }
  blocks.push(lines.slice(start).join('\n'))
  return blocks
}

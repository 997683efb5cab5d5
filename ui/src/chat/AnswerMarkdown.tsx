// Answers rendered as Markdown. Model text can echo web pages, and this page holds the
// backend bridge: raw HTML is shown as text, only http(s) and mailto links survive, images
// are not loaded, and a link click goes to the system opener, never into this page. A link
// whose text reads as another address shows where it goes, and a link the opener refuses
// says so.
import { Component, cloneElement, isValidElement, memo, useEffect, useId, useReducer, useRef, useState, type ReactElement, type ReactNode } from 'react'
import type { Root } from 'hast'
import { toJsxRuntime, type Components } from 'hast-util-to-jsx-runtime'
import { Fragment, jsx, jsxs } from 'react/jsx-runtime'
import { api } from '../bridge/api'
import { errorText, isDesktopShell } from '../bridge/shell'
import { withoutFormat } from '../common/strangerText'
import { forgetView, newView, parseAnswer, startParser } from './answerParser'
import type { AnswerPiece } from './answerTree'
import { highlightedPart, highlightLater } from './highlighter'
import { hiddenTarget } from './links'
import { PlainText } from './PlainText'
import '../styles/answer.css'

/** The language of a fenced block from its class, "text" when it names none. */
export function codeLanguage(className: string | undefined): string {
  return /(?:^|\s)language-([A-Za-z0-9_+-]+)/.exec(className ?? '')?.[1] ?? 'text'
}

/**
 * The code, plain at first and highlighted once the worker answers. While a block streams,
 * the last highlighting stays and the code added since follows it plain.
 */
function useHighlighted(code: string, language: string): ReactNode {
  const [shown, setShown] = useState<{ code: string; node: ReactNode } | null>(null)
  useEffect(() => {
    const part = highlightedPart(code)
    return highlightLater(language, part, (tree) => {
      if (!tree) return
      try {
        setShown({ code: part, node: toJsxRuntime(tree, { Fragment, jsx, jsxs }) })
      } catch {
        // Shown as plain code.
      }
    })
  }, [code, language])
  if (!shown || !code.startsWith(shown.code)) return code
  return shown.code.length === code.length ? shown.node : [shown.node, code.slice(shown.code.length)]
}

export function CodeBlock({ children }: { children?: ReactNode }) {
  const child = Array.isArray(children) ? children[0] : children
  if (!isValidElement(child)) return <pre className="code-plain">{children}</pre>
  const props = (child as ReactElement<{ className?: string; children?: ReactNode }>).props
  const language = codeLanguage(props.className)
  const code = String(props.children ?? '').replace(/\n$/, '')
  return <HighlightedBlock language={language} code={code} />
}

function HighlightedBlock({ language, code }: { language: string; code: string }) {
  const [copied, setCopied] = useState(false)
  const body = useHighlighted(code, language)
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined)
  const languageId = useId()
  useEffect(() => () => clearTimeout(timer.current), [])
  const copy = () => {
    navigator.clipboard?.writeText(code).then(
      () => {
        setCopied(true)
        clearTimeout(timer.current)
        timer.current = setTimeout(() => setCopied(false), 2_000)
      },
      () => {},
    )
  }
  return (
    <div className="code-block">
      <div className="code-block-header">
        <span id={languageId}>{language}</span>
        {/* Named by its visible words, as voice control says them; the language describes it. */}
        <button type="button" className="ghost" aria-describedby={languageId} onClick={copy}>
          {copied ? 'Copied!' : 'Copy code'}
        </button>
      </div>
      <pre className="code-body">
        <code className={`hljs language-${language}`}>{body}</code>
      </pre>
    </div>
  )
}

/** The text a piece of rendered Markdown reads as. */
function plainText(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node)
  if (Array.isArray(node)) return node.map(plainText).join('')
  if (isValidElement(node)) return plainText((node as ReactElement<{ children?: ReactNode }>).props.children)
  return ''
}

/** Rendered Markdown with the format characters of its text taken out. */
function withoutFormatting(node: ReactNode): ReactNode {
  if (typeof node === 'string') return withoutFormat(node)
  if (Array.isArray(node)) return node.map(withoutFormatting)
  if (isValidElement(node)) {
    const element = node as ReactElement<{ children?: ReactNode }>
    if (element.props.children === undefined) return element
    return cloneElement(element, undefined, withoutFormatting(element.props.children))
  }
  return node
}

/**
 * Moves to an in-page target of the same answer: a footnote and its call back. Every answer
 * numbers its footnotes alike, so the target is looked for in the link's own answer.
 */
function goToAnchor(link: HTMLElement, href: string) {
  let id: string
  try {
    id = decodeURIComponent(href.slice(1))
  } catch {
    return
  }
  const answer = link.closest('.answer-content')
  const target = id && answer ? Array.from(answer.querySelectorAll<HTMLElement>('[id]')).find((e) => e.id === id) : undefined
  if (!target) return
  target.scrollIntoView({ block: 'center' })
  if (!target.hasAttribute('tabindex')) target.tabIndex = -1
  target.focus({ preventScroll: true })
}

function AnswerLink({ href, id, children, ...data }: { href?: string; id?: string; children?: ReactNode }) {
  const [refused, setRefused] = useState<string | null>(null)
  if (!href) return <span className="inert-link">{children}</span>
  const target = hiddenTarget(plainText(children), href)
  if (href.startsWith('#')) {
    // A footnote's number and its way back.
    const go = (event: React.MouseEvent<HTMLAnchorElement>) => {
      event.preventDefault()
      goToAnchor(event.currentTarget, href)
    }
    return (
      <a href={href} id={id} {...data} onClick={go}>
        {withoutFormatting(children)}
      </a>
    )
  }
  const onClick = (event: React.MouseEvent<HTMLAnchorElement>) => {
    if (!isDesktopShell()) return
    event.preventDefault()
    setRefused(null)
    api.openExternalUrl(href).catch((error) => setRefused(errorText(error)))
  }
  return (
    <>
      <a href={href} id={id} target="_blank" rel="noopener noreferrer" title={target ?? undefined} onClick={onClick}>
        {/* The text is a stranger's: isolated, so it cannot turn the words around it. */}
        <bdi>{withoutFormatting(children)}</bdi>
      </a>
      {target && <span className="link-target"> (goes to {target})</span>}
      {refused && (
        <span className="link-refused" role="alert">
          {' '}
          Link not opened: {refused}
        </span>
      )}
    </>
  )
}

/** The `data-*` and `aria-describedby` properties of an element's props. */
function dataOf(props: Record<string, unknown>): Record<string, string> {
  const kept: Record<string, string> = {}
  for (const [key, value] of Object.entries(props)) {
    if ((key.startsWith('data-') || key === 'aria-describedby') && (typeof value === 'string' || typeof value === 'boolean')) kept[key] = String(value)
  }
  return kept
}

const COMPONENTS: Partial<Components> = {
  pre: ({ children }) => <CodeBlock>{children}</CodeBlock>,
  // The id and data marks of a footnote's call and its way back (the sanitised tree has no others).
  a: ({ href, id, children, node: _node, ...rest }) => (
    <AnswerLink href={href} id={id} {...dataOf(rest)}>
      {children}
    </AnswerLink>
  ),
  img: ({ alt }) => (alt ? <span className="image-alt">[{alt}]</span> : null),
}

// Pieces that did not change keep their rendering while the answer streams.
const MarkdownPiece = memo(function MarkdownPiece({ tree }: { tree: Root }) {
  return toJsxRuntime(tree, { Fragment, components: COMPONENTS, ignoreInvalidStyle: true, jsx, jsxs, passKeys: true, passNode: true })
})

/** Text of the pieces drawn at once before the page draws again. */
const DRAW_CHARS = 8_000

/** What an answer view holds of its text's pieces. */
interface Held {
  /** The pieces of the last whole answer the worker sent, and that request. */
  pieces: AnswerPiece[]
  base: number
  /** The pieces of the request now arriving. */
  incoming: AnswerPiece[]
  /** Set when the answer ran out of time: from then on its text past `pieces` stays plain. */
  failed: boolean
  /** The text `pieces` were made of. */
  parsed: string
  /** How many of the shown pieces are drawn as Markdown; the rest wait as plain text. */
  drawn: number
}

/** The characters that `pieces` cover of a text that goes on after them (each ends in a line feed there). */
function covered(pieces: readonly AnswerPiece[]): number {
  return pieces.reduce((n, p) => n + p.text.length + 1, 0)
}

/** Marks the next few pieces drawn. */
function drawSome(h: Held, shown: AnswerPiece[]) {
  let chars = 0
  while (h.drawn < shown.length && chars < DRAW_CHARS) chars += shown[h.drawn++].text.length
}

/**
 * The answer's pieces, turned into trees by the worker. Past the pieces held when the answer
 * ran out of time the text shows as plain text; pieces are drawn a few at a time so that a
 * long answer never holds the page for long.
 */
function useAnswerPieces(text: string, plainStart: boolean): { pieces: AnswerPiece[]; drawn: number; rest: string; busy: boolean } {
  const [, redraw] = useReducer((n: number) => n + 1, 0)
  const view = useRef(0)
  const withdraw = useRef<() => void>(() => {})
  const held = useRef<Held>({ pieces: [], base: 0, incoming: [], failed: false, parsed: '', drawn: 0 })
  const h = held.current

  useEffect(() => {
    const v = (view.current = newView())
    return () => {
      withdraw.current()
      forgetView(v)
    }
  }, [])

  useEffect(() => {
    if (h.failed && text.startsWith(h.pieces.map((p) => p.text + '\n').join(''))) return
    h.failed = false
    // A request still waiting is replaced; one already running is let finish, since its
    // pieces are what the next one builds on.
    const sentText = text
    withdraw.current = parseAnswer(
      view.current,
      () => h.base,
      text,
      (id, pieces, done) => {
        if (!pieces) {
          // The last piece held may be the one that grew past the budget.
          h.pieces = h.pieces.slice(0, -1)
          h.incoming = []
          h.base = 0
          h.failed = true
          h.drawn = Math.min(h.drawn, h.pieces.length)
          redraw()
          return
        }
        for (const p of pieces) h.incoming.push(typeof p === 'number' ? h.pieces[p] : p)
        if (done) {
          h.pieces = h.incoming
          h.incoming = []
          h.base = id
          h.parsed = sentText
        }
        // The first pieces are drawn with this message: waiting a task for them would leave
        // the answer blank for a frame between its plain start and its Markdown.
        if (h.drawn === 0) drawSome(h, h.incoming.length > h.pieces.length ? h.incoming : h.pieces)
        redraw()
      },
    )
  }, [text])

  const shown = h.incoming.length > h.pieces.length ? h.incoming : h.pieces
  // Draws the next few pieces once the page has drawn these.
  useEffect(() => {
    if (h.drawn >= shown.length) return
    const timer = setTimeout(() => {
      drawSome(h, shown)
      redraw()
    }, 0)
    return () => clearTimeout(timer)
  })
  const drawn = Math.min(h.drawn, shown.length)
  // Text waits for its trees: Markdown source is never shown once this code is here, and
  // laying out the rest of a long answer as plain text again at every step would cost more
  // than drawing it. Only an answer already shown plain while this code loaded keeps its
  // plain start until its first trees are drawn.
  const rest = h.failed ? text.slice(covered(shown.slice(0, drawn))) : plainStart && drawn === 0 ? text.slice(0, DRAW_CHARS) : ''
  return { pieces: shown, drawn, rest, busy: (!h.failed && h.parsed !== text) || drawn < shown.length }
}

function AnswerMarkdownView({ text, plainStart }: { text: string; plainStart: boolean }) {
  const { pieces, drawn, rest, busy } = useAnswerPieces(text, plainStart)
  return (
    <div className="answer-content" aria-busy={busy || undefined}>
      {pieces.slice(0, drawn).map((piece, i) =>
        piece.tree ? <MarkdownPiece key={i} tree={piece.tree} /> : <PlainText key={i} className="answer-plain" text={piece.text} />,
      )}
      {rest && <PlainText className="answer-plain" text={rest} />}
    </div>
  )
}

/** An answer that fails to render shows as its plain text, in its own place. */
class AnswerBoundary extends Component<{ text: string; children: ReactNode }, { failed: boolean; text: string }> {
  state = { failed: false, text: this.props.text }
  // A new text (a streaming answer grows) gets another try.
  static getDerivedStateFromProps(props: { text: string }, state: { failed: boolean; text: string }) {
    return props.text === state.text ? null : { failed: false, text: props.text }
  }
  static getDerivedStateFromError() {
    return { failed: true }
  }
  render() {
    if (!this.state.failed) return this.props.children
    return <PlainText className="answer-content answer-plain" text={this.props.text} />
  }
}

export const AnswerMarkdown = memo(function AnswerMarkdown({ text, plainStart = false }: { text: string; plainStart?: boolean }) {
  return (
    <AnswerBoundary text={text}>
      <AnswerMarkdownView text={text} plainStart={plainStart} />
    </AnswerBoundary>
  )
})
export default AnswerMarkdown
export { startParser }

// Answers rendered as Markdown. Model text can echo web pages, and this page holds the
// backend bridge: raw HTML is shown as text, only http(s) and mailto links survive, images
// are not loaded, and a link click goes to the system opener, never into this page. A link
// whose text reads as another address shows where it goes, and a link the opener refuses
// says so.
import { Component, cloneElement, isValidElement, memo, useEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from 'react'
import Markdown, { type Components } from 'react-markdown'
import remarkGfm from 'remark-gfm'
import { toJsxRuntime } from 'hast-util-to-jsx-runtime'
import { Fragment, jsx, jsxs } from 'react/jsx-runtime'
import { api } from '../bridge/api'
import { errorText, isDesktopShell } from '../bridge/shell'
import { withoutFormat } from '../common/strangerText'
import { blockDirection } from './blockDirection'
import { highlightedPart, highlightLater } from './highlighter'
import { hiddenTarget } from './links'
import { markdownBlocks } from './logic'
import { markdownCut } from './markdownBounds'
import '../styles/answer.css'

const SAFE_URL = /^(https?:|mailto:)/i

/** Keeps http(s) and mailto addresses and in-page anchors; everything else becomes empty. */
export function safeUrl(url: string): string {
  const trimmed = url.trim()
  if (SAFE_URL.test(trimmed)) return trimmed
  return trimmed.startsWith('#') ? trimmed : ''
}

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
        <span>{language}</span>
        <button type="button" className="ghost" aria-label={`Copy ${language} code`} onClick={copy}>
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

function AnswerLink({ href, children }: { href?: string; children?: ReactNode }) {
  const [refused, setRefused] = useState<string | null>(null)
  if (!href) return <span className="inert-link">{children}</span>
  const target = hiddenTarget(plainText(children), href)
  const onClick = (event: React.MouseEvent<HTMLAnchorElement>) => {
    if (href.startsWith('#')) {
      event.preventDefault()
      return
    }
    if (!isDesktopShell()) return
    event.preventDefault()
    setRefused(null)
    api.openExternalUrl(href).catch((error) => setRefused(errorText(error)))
  }
  return (
    <>
      <a href={href} target="_blank" rel="noopener noreferrer" title={target ?? undefined} onClick={onClick}>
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

const COMPONENTS: Components = {
  pre: ({ children }) => <CodeBlock>{children}</CodeBlock>,
  a: ({ href, children }) => <AnswerLink href={href}>{children}</AnswerLink>,
  img: ({ alt }) => (alt ? <span className="image-alt">[{alt}]</span> : null),
}

const PLUGINS = [remarkGfm]
const REHYPE_PLUGINS = [blockDirection]

// Pieces that did not change keep their rendering while the answer streams.
const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return (
    <Markdown remarkPlugins={PLUGINS} rehypePlugins={REHYPE_PLUGINS} components={COMPONENTS} urlTransform={safeUrl}>
      {text}
    </Markdown>
  )
})

function AnswerMarkdownView({ text }: { text: string }) {
  const { blocks, rest } = useMemo(() => {
    const cut = markdownCut(text)
    return { blocks: markdownBlocks(text.slice(0, cut)), rest: text.slice(cut) }
  }, [text])
  return (
    <div className="answer-content">
      {blocks.map((block, i) => (
        <MarkdownBlock key={i} text={block} />
      ))}
      {rest && <div className="answer-plain">{rest}</div>}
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
    return <div className="answer-content answer-plain">{this.props.text}</div>
  }
}

export const AnswerMarkdown = memo(function AnswerMarkdown({ text }: { text: string }) {
  return (
    <AnswerBoundary text={text}>
      <AnswerMarkdownView text={text} />
    </AnswerBoundary>
  )
})
export default AnswerMarkdown

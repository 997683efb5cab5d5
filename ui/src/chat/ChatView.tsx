// The chat view: the timeline of the conversation and the composer below it.
import { Suspense, lazy, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react'
import type { TextKey } from '../common/i18n'
import { isImageFile, sourceFileOf } from '../bridge/image'
import { Icon } from '../components/icons'
import { StrangerText } from '../components/StrangerText'
import { useFollow } from './follow'
import { ImageJobCard } from './ImageJobCard'
import { PlainText } from './PlainText'
import {
  activityIconKind,
  composerNote,
  composerPlaceholder,
  imageDataUrl,
  isPreviewable,
  liveSteps,
  tileLabel,
  workList,
  type ActivityEntry,
  type ImageInput,
  type Mode,
  type UserQuestion,
} from './logic'
import type { AnswerStore, Chat } from './useChat'
import '../styles/chat.css'
import { counted } from '../common/text'

// The Markdown renderer is fetched after the first screen (see loadMarkdownSoon), not with it.
let markdownModule: typeof import('./AnswerMarkdown') | null = null
let markdownCode: Promise<typeof import('./AnswerMarkdown')> | null = null
function loadMarkdown(parser = true) {
  markdownCode ??= import('./AnswerMarkdown').then((m) => {
    markdownModule = m
    return m
  })
  return parser ? markdownCode.then((m) => (m.startParser(), m)) : markdownCode
}
const LazyAnswer = lazy(() => loadMarkdown())

/**
 * Starts the parser's worker (which times its sample) as a question goes out, while the model
 * reads it: a worker standing from start-up would cost its own script engine all the time.
 */
const parserForAnswer = () => void loadMarkdown().catch(() => {})

/**
 * Fetches the Markdown code once the first screen has been painted and the page is idle, so
 * the first answer draws as Markdown and never as its source.
 */
export function loadMarkdownSoon() {
  const load = () => void loadMarkdown(false).catch(() => {})
  requestAnimationFrame(() =>
    setTimeout(() => (typeof requestIdleCallback === 'function' ? requestIdleCallback(load, { timeout: 1_000 }) : load()), 0),
  )
}

type T = (key: TextKey) => string

export function AnswerText({ text }: { text: string }) {
  // An answer shown as plain text while the code loads stays plain until its first Markdown is
  // drawn; once the code is here, it is used directly (even a loaded lazy component suspends
  // for a frame) and no Markdown source is ever shown.
  const [Answer] = useState(() => markdownModule?.default ?? LazyAnswer)
  const plainStart = Answer === LazyAnswer
  return (
    // Only the start of a long answer: laying all of it out as plain text would hold the page.
    <Suspense fallback={<PlainText className="answer-content answer-plain" text={text.slice(0, 16_000)} />}>
      <Answer text={text} plainStart={plainStart} />
    </Suspense>
  )
}

export function AttachmentTray({
  images,
  label = 'Attached images',
  onRemove,
  large,
}: {
  images: ImageInput[]
  label?: string
  onRemove?: (index: number) => void
  /** The larger tiles under a sent message. */
  large?: boolean
}) {
  if (images.length === 0) return null
  return (
    <div className={`attachment-tray${large ? ' sent' : ''}`} role="group" aria-label={label}>
      {images.map((image, i) => (
        <figure key={i} className="attachment" title={image.name}>
          {isPreviewable(image.data) ? (
            <TilePicture image={image} />
          ) : (
            <span className="attachment-label">{tileLabel(image.name)}</span>
          )}
          {onRemove && (
            <button type="button" className="attachment-remove" aria-label={`Remove ${image.name}`} onClick={() => onRemove(i)}>
              ×
            </button>
          )}
        </figure>
      ))}
    </div>
  )
}

function TilePicture({ image }: { image: ImageInput }) {
  const file = sourceFileOf(image)
  const [address, setAddress] = useState<string | null>(null)
  useEffect(() => {
    if (!file) return
    const url = URL.createObjectURL(file)
    setAddress(url)
    return () => URL.revokeObjectURL(url)
  }, [file])
  return <img src={file ? (address ?? undefined) : imageDataUrl(image.data)} alt={image.name} />
}

function UserMessage({ t, task, current, children }: { t: T; task: string; current?: boolean; children?: ReactNode }) {
  const ref = useRef<HTMLLIElement>(null)
  return (
    <li ref={ref} className={`you${current ? ' current-turn' : ''}`}>
      <span className="who">
        <span className="avatar" aria-hidden="true" />
        {t('you')}
      </span>
      <p>{task}</p>
      {children}
    </li>
  )
}

function AgentMessage({ text, footer, busy }: { text: string; footer?: string; busy?: boolean }) {
  return (
    // While it streams the answer is busy: the timeline announces it once, when it ends.
    <li className="app" aria-busy={busy || undefined}>
      <span className="who">
        <img className="agent-mark" src="/branding/brindlecot-mark.png" alt="" width={18} height={18} />
        Brindlecot Vuzi
      </span>
      <AnswerText text={text} />
      {footer && <p className="muted small prompt-set">{footer}</p>}
    </li>
  )
}

const noStore = () => () => {}

/**
 * An answer of the conversation. The current one follows the stream without re-rendering the
 * rest of the window; when it becomes a past turn, the same element goes on with the same text,
 * so what it has drawn stays.
 */
function TurnAnswer({
  store,
  text,
  footer,
  busy,
}: {
  store?: AnswerStore
  text?: string
  footer?: string
  busy?: boolean
}) {
  const live = useSyncExternalStore(store?.subscribe ?? noStore, store?.get ?? (() => text ?? ''))
  return live ? <AgentMessage text={live} footer={footer} busy={busy} /> : null
}

function LiveBox({ t, activity }: { t: T; activity: ActivityEntry[] }) {
  const last = activity.at(-1)
  const steps = liveSteps(activity)
  return (
    <li className="live-box" role="status">
      <p className="live-line">
        <span className="strong">{last?.label || t('thinking')}</span>
        {last?.detail ? (
          <>
            {' · '}
            <StrangerText text={last.detail} />
          </>
        ) : (
          ''
        )}
        <span className="ellipsis" aria-hidden="true">
          <span>.</span>
          <span>.</span>
          <span>.</span>
        </span>
      </p>
      {steps.length > 0 && (
        <ol className="live-steps">
          {steps.map((e, i) => (
            <StepRow key={i} entry={e} />
          ))}
        </ol>
      )}
    </li>
  )
}

function StepRow({ entry, toned }: { entry: ActivityEntry; toned?: boolean }) {
  return (
    <li className={toned && entry.tone ? `tone-${entry.tone}` : undefined}>
      <Icon kind={activityIconKind(entry.label)} />
      <span>
        {entry.label}
        {entry.detail && (
          <span className="muted">
            {' · '}
            <StrangerText text={entry.detail} />
          </span>
        )}
      </span>
    </li>
  )
}

function WorkList({ t, activity }: { t: T; activity: ActivityEntry[] }) {
  const { total, shown, cut } = workList(activity)
  return (
    <li className="work-list">
      <details>
        <summary>
          {t('whatBrindlecotDid')} · {counted(total, 'step', 'steps')}
        </summary>
        {cut && <p className="muted small">Showing the last 200 steps.</p>}
        <ol>
          {shown.map((e, i) => (
            <StepRow key={i} entry={e} toned />
          ))}
        </ol>
      </details>
    </li>
  )
}

function QuestionCard({ question, onChoose }: { question: UserQuestion; onChoose: (choice: string | null) => void }) {
  return (
    <li className="user-question-card" role="group" aria-label="Brindlecot needs your decision">
      <p className="strong">{question.question}</p>
      <div className="choices">
        {question.choices.map((choice, i) => (
          <button key={i} type="button" onClick={() => onChoose(choice)}>
            {i + 1}. {choice}
          </button>
        ))}
        <button type="button" className="ghost" onClick={() => onChoose(null)}>
          4. Something else — write my own response
        </button>
      </div>
      <p className="muted small">Press Enter to continue this conversation.</p>
    </li>
  )
}

export interface TimelineProps {
  t: T
  chat: Chat
  intro: ReactNode
  planBlock: ReactNode
  promptVersion: string | null
}

export function Timeline({ t, chat, intro, planBlock, promptVersion }: TimelineProps) {
  const current = useRef<HTMLDivElement>(null)
  const { previousTurns, currentTask, hasAnswer, activity, busy, question, imageJob } = chat
  useFollow(current, `${previousTurns.length}\n${currentTask}`, busy)

  // One flat list, with a key per turn's question and answer: the current turn's elements are
  // the same ones when it becomes a past turn, so nothing it drew is built again.
  const items: ReactNode[] = []
  previousTurns.forEach((turn, i) => {
    if (turn.task) items.push(<UserMessage key={`q${i}`} t={t} task={turn.task} />)
    if (turn.answer) items.push(<TurnAnswer key={`a${i}`} text={turn.answer} />)
  })
  const now = previousTurns.length
  if (currentTask) {
    items.push(
      <UserMessage key={`q${now}`} t={t} task={currentTask} current>
        <AttachmentTray images={chat.imagesSent} label="Images you sent" large />
      </UserMessage>,
    )
  }
  if (busy) items.push(<LiveBox key="live" t={t} activity={activity} />)
  if (!busy && activity.length >= 2) items.push(<WorkList key="work" t={t} activity={activity} />)
  if (chat.flow.editedFiles) {
    items.push(
      <li key="edited" className="flow-slot">
        {chat.flow.editedFiles}
      </li>,
    )
  }
  if (hasAnswer) {
    const footer = promptVersion ? `Prompt set ${promptVersion}` : undefined
    items.push(<TurnAnswer key={`a${now}`} store={chat.answerStore} footer={footer} busy={busy} />)
  }
  if (imageJob) {
    items.push(
      <li key="image" className="flow-slot">
        <ImageJobCard
          job={imageJob}
          busy={busy}
          workspace={chat.workspace}
          onCancel={chat.cancelImageJob}
          onVariation={chat.newVariation}
          onRetry={chat.tryImageAgain}
        />
      </li>,
    )
  }
  if (question) items.push(<QuestionCard key="question" question={question} onChoose={chat.chooseAnswer} />)

  return (
    <div className="timeline" aria-live="polite" ref={current}>
      {!currentTask && intro}
      {(currentTask || hasAnswer) && <ol className="conversation">{items}</ol>}
      {planBlock}
      {chat.flow.cards && <div className="flow-cards">{chat.flow.cards}</div>}
    </div>
  )
}

const MODES: { mode: Exclude<Mode, null>; icon: string; label: string; title: (provider: string) => string }[] = [
  { mode: 'plan', icon: '◇', label: 'Plan', title: () => 'Create a saved engineering plan for the active workspace' },
  { mode: 'web', icon: '⌕', label: 'Web', title: (provider) => `Answer from a web search (${provider})` },
  { mode: 'image', icon: '✦', label: 'Image', title: () => 'Create an image on this computer (Z-Image Turbo)' },
]
/** Every mode and image state a hint is written for. */
const NOTE_STATES: [Mode, boolean][] = [
  [null, false],
  [null, true],
  ['plan', false],
  ['web', false],
  ['image', false],
]

const COMPOSER_MAX_HEIGHT = 180

export function Composer({ chat, webProvider, internetTools = true }: { chat: Chat; webProvider: string; internetTools?: boolean }) {
  const [dragging, setDragging] = useState(false)
  const { draft, attached, mode, busy, stopping, locked, composerRef } = chat
  const hasImages = attached.length > 0
  const canSend = (draft.trim() !== '' || hasImages) && !(mode === 'image' && !draft.trim()) && !locked

  // The text area grows with its content up to a limit.
  useLayoutEffect(() => {
    const area = composerRef.current
    if (!area) return
    area.style.height = 'auto'
    area.style.height = `${Math.min(area.scrollHeight, COMPOSER_MAX_HEIGHT)}px`
  }, [draft, composerRef])

  const filesOf = (list: FileList | null | undefined) => Array.from(list ?? [])
  const note = composerNote(mode, hasImages, webProvider, internetTools)
  const notes = [...new Set(NOTE_STATES.map(([m, images]) => composerNote(m, images, webProvider, internetTools)))]

  return (
    <form
      className={`composer chat-composer${dragging ? ' dragging' : ''}`}
      onSubmit={(e) => {
        e.preventDefault()
        parserForAnswer()
        void chat.send()
      }}
      onDragOver={(e) => {
        if (!e.dataTransfer.types.includes('Files')) return
        e.preventDefault()
        setDragging(true)
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false)
      }}
      onDrop={(e) => {
        e.preventDefault()
        setDragging(false)
        void chat.attachFiles(filesOf(e.dataTransfer?.files))
      }}
    >
      <AttachmentTray images={attached} onRemove={chat.removeImage} />
      <textarea
        id="task"
        ref={composerRef}
        aria-label="Ask Brindlecot Vuzi"
        value={draft}
        rows={1}
        placeholder={composerPlaceholder(mode, hasImages)}
        onChange={(e) => chat.setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault()
            e.currentTarget.form?.requestSubmit()
          }
        }}
        onPaste={(e) => {
          // Only a paste that brings an image is ours; text and other files paste as usual.
          const files = filesOf(e.clipboardData?.files).filter(isImageFile)
          if (files.length === 0) return
          e.preventDefault()
          void chat.attachFiles(files)
        }}
      />
      <div className="composer-bar">
        <div className="attach-wrap">
          <button
            type="button"
            className="ghost icon-button attach"
            aria-label="Add images"
            aria-expanded={chat.attachMenu}
            disabled={busy}
            onClick={() => chat.setAttachMenu(!chat.attachMenu)}
          >
            +
          </button>
          {chat.attachMenu && (
            <div className="composer-menu" role="menu">
              <button type="button" role="menuitem" className="ghost" onClick={() => void chat.attachFromDialog()}>
                Image or photo from a file…
              </button>
              <button type="button" role="menuitem" className="ghost" onClick={() => void chat.captureScreen()}>
                Capture part of the screen
              </button>
            </div>
          )}
        </div>
        <div className="mode-toggles">
          {MODES.map((m) => (
            <button
              key={m.mode}
              type="button"
              className={`chip mode-toggle${mode === m.mode ? ' on' : ''}`}
              aria-pressed={mode === m.mode}
              title={m.title(webProvider)}
              disabled={busy}
              onClick={() => chat.setMode(mode === m.mode ? null : m.mode)}
            >
              {m.icon}
              <span className="mode-label"> {m.label}</span>
            </button>
          ))}
        </div>
        <span className="spacer" />
        {busy ? (
          <button type="button" className="send stop" aria-label="Stop task" disabled={stopping} onClick={() => void chat.stop()}>
            ■
          </button>
        ) : (
          <button type="submit" className="primary send" aria-label="Send" disabled={!canSend}>
            ↑
          </button>
        )}
      </div>
      <p className="composer-note">
        {notes.map((text) => (
          <span key={text} aria-hidden={text !== note || undefined}>
            {text}
          </span>
        ))}
      </p>
    </form>
  )
}

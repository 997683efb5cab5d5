// Test page: the proposal flow in a small host that owns the answer, the activity
// and the busy flag, over the fake shell object; below it an objective run's approval
// card when a test hands one over. Backend answers come from
// window.__CARDS_FIXTURE__ (set before the page runs).
import { useRef, useState } from 'react'
import { createRoot } from 'react-dom/client'
import '../../src/styles/fonts.css'
import '../../src/styles/index.css'
import '../../src/styles/frame.css'
import { useProposalFlow, type TaskProposals } from '../../src/chat/proposals/flow'
import type { ActivityEntry, Turn } from '../../src/frame/logic'
import { installFakeBridge } from '../../src/testing/fakeBridge.js'
import { ApprovalCard } from '../../src/engineering/ApprovalCard'
import '../../src/engineering/runPanel.css'
import type { PendingAction } from '../../src/bridge/runRecords'

/** One answer of a command: a value, a failure sentence, or held until the test settles it. */
export type Answer = { value: unknown } | { error: string } | { hold: true }

export interface CardsFixture {
  theme?: 'dark' | 'light'
  currentTask?: string
  answer?: string
  previousTurns?: Turn[]
  savedConversationId?: string | null
  plannedTaskId?: string | null
  /** Answers per command, used in turn; the last one repeats. */
  answers?: Record<string, Answer[]>
  /** Progress messages review_edit sends before it answers. */
  reviewProgress?: unknown[]
}

interface Held {
  args: Record<string, unknown>
  resolve: (value: unknown) => void
  reject: (reason: unknown) => void
}

declare global {
  interface Window {
    __CARDS_FIXTURE__?: CardsFixture
    __held: Record<string, Held | undefined>
    __take: (result: TaskProposals) => void
    __reset: () => void
    __approval: (action: PendingAction) => void
  }
}

const fixture: CardsFixture = window.__CARDS_FIXTURE__ ?? {}
window.__held = {}
const used: Record<string, number> = {}

const DEFAULTS: Record<string, Answer[]> = {
  apply_edit: [{ value: 'Edited src/app.ts (2 lines)' }],
  reject_edit: [{ value: null }],
  suggest_verification: [{ value: null }],
  approve_command: [{ value: 'Exit code: 0\nok' }],
  reject_command: [{ value: null }],
  review_edit: [{ value: { review: 'Review verdict: Pass', repairProposal: null, repairNote: null, completionReady: true } }],
  update_session_answer: [{ value: null }],
}

const handlers: Record<string, (args: any, fake: any) => unknown> = {}
for (const name of new Set([...Object.keys(DEFAULTS), ...Object.keys(fixture.answers ?? {})])) {
  handlers[name] = (args, fake) => {
    const list = fixture.answers?.[name] ?? DEFAULTS[name]
    const answer = list[Math.min(used[name] ?? 0, list.length - 1)]
    used[name] = (used[name] ?? 0) + 1
    if (name === 'review_edit') for (const m of fixture.reviewProgress ?? []) fake.send(args.onProgress, m)
    if ('error' in answer) throw answer.error
    if ('hold' in answer)
      return new Promise((resolve, reject) => {
        window.__held[name] = { args, resolve, reject }
      })
    return structuredClone(answer.value)
  }
}

installFakeBridge(window, { handlers })
document.documentElement.setAttribute('data-theme', fixture.theme ?? 'dark')

function Host() {
  const [answer, setAnswer] = useState(fixture.answer ?? 'I changed the greeting.')
  const answerRef = useRef(answer)
  const [activity, setActivity] = useState<ActivityEntry[]>([])
  const [busy, setBusy] = useState(false)
  const [sessionSaved, setSessionSaved] = useState('')
  const [approval, setApproval] = useState<PendingAction | null>(null)
  const flow = useProposalFlow({
    modelName: 'qwen2.5-coder:7b',
    workspacePath: '/home/dev/shop',
    currentTask: fixture.currentTask ?? 'Change the greeting',
    previousTurns: fixture.previousTurns ?? [],
    savedConversationId: fixture.savedConversationId ?? null,
    plannedTaskId: fixture.plannedTaskId ?? null,
    busy,
    setBusy,
    getAnswer: () => answerRef.current,
    updateAnswer: (next) => {
      answerRef.current = next(answerRef.current)
      setAnswer(answerRef.current)
    },
    addActivity: (entry) => setActivity((list) => [...list, entry]),
    sessionSaved: (id, saved) => setSessionSaved(`${id}|${saved}`),
  })
  window.__take = flow.takeResult
  window.__reset = flow.resetForTurn
  window.__approval = setApproval
  return (
    <main
      className="timeline"
      data-locked={String(flow.locked)}
      data-busy={String(busy)}
      data-validated={flow.validatedCommand ?? ''}
      data-session-saved={sessionSaved}
      style={{ padding: '24px 20px', gap: 0 }}
    >
      {flow.editedFiles}
      <ol className="conversation" style={{ flex: 'none', marginBottom: 16 }}>
        <li className="app">
          <span className="who">Brindlecot Vuzi</span>
          <p className="answer">{answer}</p>
        </li>
      </ol>
      {flow.cards}
      {approval && <ApprovalCard action={approval} workspacePath="/home/dev/shop" disabled={false} onDecide={() => undefined} />}
      <ol className="activity-log" hidden>
        {activity.map((e, i) => (
          <li key={i}>{[e.label, e.detail, e.tone ?? ''].join(' | ')}</li>
        ))}
      </ol>
    </main>
  )
}

createRoot(document.getElementById('root')!).render(<Host />)

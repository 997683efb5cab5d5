// One turn of the conversation against the backend, without React: the request made ready
// (a weather location, images read for the agent), the backend answer the mode chooses, and
// the transcript saved. What it changes on screen goes through the callbacks it is handed.
import { chatApi } from '../bridge/chat'
import type { SessionEntry } from '../bridge/frame'
import {
  planningStep,
  progressStep,
  questionOf,
  weatherLocationSuffix,
  type ActivityEntry,
  type ImageInput,
  type Mode,
  type UserQuestion,
} from './logic'
import type { TaskProposals } from './proposals/flow'
import { deployPlanOf, planOf, type ShownPlan } from './records'
import type { ImageRequest } from './useImageJob'

const SESSION_LIST_LIMIT = 200

/** What a turn shows while it runs. */
export interface TurnScreen {
  selectedModel: string
  getAnswer(): string
  setAnswer(text: string): void
  appendAnswer(piece: string): void
  addActivity(entry: ActivityEntry): void
  runImageJob(req: ImageRequest): Promise<string>
  showPlan(plan: ShownPlan): void
  takeResult(result: TaskProposals): void
  setQuestion(question: UserQuestion | null): void
}

export interface TurnRoute {
  mode: Mode
  /** The message answers the agent's question. */
  answering: boolean
  images: ImageInput[]
  workspace: string
}

/** Streams a task's progress: answer pieces, a restart of the answer, and activity. */
export const taskProgress = (screen: Pick<TurnScreen, 'appendAnswer' | 'setAnswer' | 'addActivity'>) => (m: unknown) => {
  const step = progressStep(m)
  if (!step) return
  if (step.kind === 'delta') screen.appendAnswer(step.text)
  else if (step.kind === 'reset') screen.setAnswer('')
  else screen.addActivity(step.entry)
}

/** The request with the device location a weather question needs, and attached images read as text for the agent. */
export async function readyRequest(text: string, request: string, route: TurnRoute, screen: TurnScreen): Promise<string> {
  const suffix = await weatherLocationSuffix(text)
  if (suffix) {
    request += suffix
    screen.addActivity({ label: 'Device location', detail: 'Used only for this weather request' })
  }
  if (route.images.length > 0 && route.workspace && route.mode !== 'image') {
    const described = (await chatApi.describeImages(request, route.images)) as { text?: unknown; model?: unknown } | null
    if (typeof described?.text !== 'string') throw new Error('Invalid image description')
    screen.addActivity({ label: 'Images read', detail: `Transcribed by ${String(described.model ?? '')} for the agent` })
    request = described.text
  }
  return request
}

/** Asks the backend the mode chooses; answers the final text and the question the agent asked back, if any. */
export async function askBackend(
  text: string,
  request: string,
  route: TurnRoute,
  screen: TurnScreen,
): Promise<{ final: string; pending: UserQuestion | null }> {
  const { mode, answering, images, workspace } = route
  if (mode === 'image' && !answering) return { final: await screen.runImageJob({ request: text }), pending: null }
  if (images.length > 0 && !workspace && mode !== 'plan') {
    const result = (await chatApi.visionChat(request, images, (piece) => {
      if (typeof piece === 'string') screen.appendAnswer(piece)
    })) as { text?: unknown; model?: unknown } | null
    screen.addActivity({ label: 'Images read', detail: `Answered by ${String(result?.model ?? '')}` })
    return { final: typeof result?.text === 'string' ? result.text : screen.getAnswer(), pending: null }
  }
  if (mode === 'plan' && !answering) {
    const result = await chatApi.planObjective(screen.selectedModel, request, workspace, (m) => {
      const entry = planningStep(m)
      if (entry) screen.addActivity(entry)
    })
    const plan = planOf(result?.plan)
    if (plan) screen.showPlan(plan)
    return { final: typeof result?.summary === 'string' ? result.summary : '', pending: null }
  }
  if (mode === 'web' && !answering) {
    const result = await chatApi.webChat(screen.selectedModel, request, (piece) => {
      if (typeof piece === 'string') screen.appendAnswer(piece)
    })
    return { final: typeof result === 'string' ? result : screen.getAnswer(), pending: null }
  }
  const result = (await chatApi.runTask(screen.selectedModel, request, workspace, taskProgress(screen))) ?? {}
  const report = typeof result.report === 'string' && result.report.trim() ? result.report : ''
  let final = typeof result.answer === 'string' ? result.answer : screen.getAnswer()
  if (report) final = `${final}\n\n---\n\n${report}`
  const imageRequest = result.imageRequest as { prompt?: unknown; aspect?: unknown } | null | undefined
  if (imageRequest && typeof imageRequest.prompt === 'string' && imageRequest.prompt) {
    screen.setAnswer(final)
    const made = await screen.runImageJob({
      request: imageRequest.prompt,
      aspect: typeof imageRequest.aspect === 'string' ? imageRequest.aspect : null,
    })
    final = final.trim() ? `${final}\n\n${made}` : made
  }
  screen.takeResult({
    proposal: result.proposal ?? undefined,
    commandProposal: result.commandProposal ?? undefined,
    deployPlan: deployPlanOf(result.deployProposal),
  })
  const pending = questionOf(result.userQuestion)
  screen.setQuestion(pending)
  return { final, pending }
}

export interface SavedTurn {
  /** The saved conversation a follow-up updates, else null for a new one. */
  savedId: string | null
  workspace: string
  selectedModel: string
  title: string
  transcript: string
  projectId: string | null
}

/**
 * Saves the transcript: a follow-up updates its conversation, a first turn adds one. Answers
 * the id of a new conversation; the session list is updated through `setSessions`.
 */
export async function saveTranscript(
  turn: SavedTurn,
  setSessions: (update: (list: SessionEntry[]) => SessionEntry[]) => void,
): Promise<string | null> {
  if (turn.savedId) {
    const id = turn.savedId
    await chatApi.updateSessionAnswer(id, turn.transcript)
    setSessions((list) => list.map((s) => (s.id === id ? { ...s, answer: turn.transcript } : s)))
    return null
  }
  const entry = await chatApi.saveSession(turn.workspace, turn.selectedModel, turn.title, turn.transcript, turn.projectId)
  if (typeof entry?.id !== 'string') throw new Error('Invalid saved conversation')
  setSessions((list) => [entry, ...list.filter((s) => s.id !== entry.id)].slice(0, SESSION_LIST_LIMIT))
  return entry.id
}

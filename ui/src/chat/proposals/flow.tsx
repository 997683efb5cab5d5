// The cards that wait for the user's decision on a proposed edit or command, and the
// verification and independent review that follow an applied edit. The chat view
// hands in what it owns; the flow keeps the proposal state.
import type { ReactNode } from 'react'
import type { ActivityEntry, Turn } from '../../frame/logic'

export interface FlowHost {
  modelName: string
  workspacePath: string
  currentTask: string
  previousTurns: Turn[]
  savedConversationId: string | null
  plannedTaskId: string | null
  busy: boolean
  setBusy(busy: boolean): void
  /** Current answer text, read at call time (not a render snapshot). */
  getAnswer(): string
  updateAnswer(next: (answer: string) => string): void
  addActivity(entry: ActivityEntry): void
}

/** What a task result may carry for the cards (already read from the result). */
export interface TaskProposals {
  proposal?: unknown
  commandProposal?: unknown
  deployPlan?: unknown
}

export interface ProposalFlow {
  /** True while a proposal waits or an applied edit awaits review: the composer is locked. */
  locked: boolean
  /** Start of a new turn: clears proposals, edited files, review attempts and the validated command. */
  resetForTurn(): void
  /** A finished task's proposals become the pending ones. */
  takeResult(result: TaskProposals): void
  /** The edited-files summary, placed before the current answer (null when nothing was edited). */
  editedFiles: ReactNode
  /** The cards, placed below the engineering plan block. */
  cards: ReactNode
}

// Interim form until the cards land: nothing waits.
export function useProposalFlow(_host: FlowHost): ProposalFlow {
  return { locked: false, resetForTurn() {}, takeResult() {}, editedFiles: null, cards: null }
}

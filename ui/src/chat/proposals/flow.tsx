// The cards that wait for the user's decision on a proposed edit or command, and the
// verification and independent review that follow an applied edit. The chat view
// hands in what it owns; the flow keeps the proposal state.
import { useMemo, useReducer, useRef, type ReactNode } from 'react'
import { errorText } from '../../bridge/shell'
import { progressStep, type ActivityEntry, type Turn } from '../logic'
import type { DeploymentPlan } from '../../bridge/validate'
import { DeployPreviewCard } from '../DeployPreviewCard'
import { FocusCard } from '../../components/FocusCard'
import { resultActivity, type DeployResult } from '../deployCard'
import { CommandCard, EditCard, EditedFilesSummary, RecoveryCard } from './cards'
import * as backend from './commands'
import {
  answerWithReview,
  commandLine,
  commandOutputAnswer,
  joinTranscript,
  needsTypedConfirmation,
  readCommandProposal,
  readEditProposal,
  readReviewOutcome,
  stoppedBy,
  verificationPassed,
  withEditedFile,
  type CommandProposal,
  type EditedFile,
  type EditProposal,
} from './logic'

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
  /** Receives the index summary after an applied edit refreshed the project index. */
  indexRefreshed?(summary: unknown): void
  /** A saved conversation's answer was rewritten, so the host's list entry can follow. */
  sessionSaved?(id: string, answer: string): void
}

/** What a task result may carry for the cards (already read from the result). */
export interface TaskProposals {
  proposal?: unknown
  commandProposal?: unknown
  deployPlan?: DeploymentPlan
}

export interface ProposalFlow {
  /** True while a proposal waits or an applied edit awaits review: the composer is locked. */
  locked: boolean
  /** Start of a new turn: clears proposals, edited files, review attempts and the validated command. */
  resetForTurn(): void
  /** A finished task's proposals become the pending ones. */
  takeResult(result: TaskProposals): void
  /** A command still waiting in the backend (the page was loaded again) shows when nothing else waits. */
  showWaiting(commandProposal: unknown): void
  /** The edited-files summary, placed before the current answer (null when nothing was edited). */
  editedFiles: ReactNode
  /** The cards, placed below the engineering plan block. */
  cards: ReactNode
  /** A verification command that passed and whose review allows completing the planned task. */
  validatedCommand?: string | null
  /** Forgets the verified command and the completion evidence (another planned task is taken up). */
  clearEvidence(): void
}

interface FlowState {
  edit: EditProposal | null
  command: CommandProposal | null
  /** What the user typed into the command card's confirmation field. */
  typed: string
  /** The applied edit whose review has not finished. */
  reviewPending: string | null
  /** 1 once a review proposed a correction in this turn: its review may not propose another. */
  reviewAttempts: 0 | 1
  editedFiles: EditedFile[]
  verifiedCommand: string | null
  validatedCommand: string | null
  /** A prepared preview deploy plan waiting in its approval card. */
  deploy: DeploymentPlan | null
}

const INITIAL: FlowState = {
  edit: null,
  command: null,
  typed: '',
  reviewPending: null,
  reviewAttempts: 0,
  editedFiles: [],
  verifiedCommand: null,
  validatedCommand: null,
  deploy: null,
}

const neutral = (label: string, detail: string): ActivityEntry => ({ label, detail, tone: 'neutral' })

export function useProposalFlow(host: FlowHost): ProposalFlow {
  const hostRef = useRef(host)
  hostRef.current = host
  // The async flows read and write this directly, so a step always sees the previous step's result.
  const state = useRef<FlowState>(INITIAL)
  const [, rerender] = useReducer((n: number) => n + 1, 0)

  const actions = useMemo(() => {
    const h = () => hostRef.current
    const set = (patch: Partial<FlowState>) => {
      state.current = { ...state.current, ...patch }
      rerender()
    }
    const activity = (entry: ActivityEntry) => h().addActivity(entry)
    // A second click that lands before the host re-renders with busy set must not start a second flow.
    let running = false
    const exclusive = async (work: () => Promise<void>) => {
      if (running) return
      running = true
      h().setBusy(true)
      try {
        await work()
      } finally {
        running = false
        h().setBusy(false)
      }
    }

    /** The independent review of an applied edit; true when it allows completing the task, null when it did not finish. */
    async function review(editId: string): Promise<boolean | null> {
      activity({ label: 'Independent review', detail: h().modelName })
      const before = h().getAnswer()
      let raw: unknown
      try {
        raw = await backend.reviewEdit(editId, h().modelName, h().currentTask, state.current.reviewAttempts === 0, (message) => {
          const step = progressStep(message)
          if (step?.kind === 'delta') h().updateAnswer((answer) => answer + step.text)
          else if (step?.kind === 'reset') h().updateAnswer(() => '')
          else if (step?.kind === 'entry') activity(step.entry)
        })
      } catch (error) {
        const text = errorText(error)
        if (stoppedBy(text, 'Review stopped by user')) activity(neutral('Review stopped', text))
        else {
          activity(neutral('Review failed', text))
          h().updateAnswer((answer) => `${answer}\n\nReview could not finish: ${text}`)
        }
        return null
      }
      const outcome = readReviewOutcome(raw)
      if (!outcome) {
        const text = 'The review returned no result'
        activity(neutral('Review failed', text))
        h().updateAnswer((answer) => `${answer}\n\nReview could not finish: ${text}`)
        return null
      }
      const answer = answerWithReview(before, outcome)
      h().updateAnswer(() => answer)
      activity({ label: 'Review ready', detail: 'Evidence and findings available' })
      if (outcome.repairProposal) {
        set({ reviewAttempts: 1, edit: outcome.repairProposal })
        activity({ label: 'Correction proposed', detail: outcome.repairProposal.path })
      }
      const saved = h().savedConversationId
      if (saved) {
        const turns = [...h().previousTurns, { task: h().currentTask, answer }]
        try {
          const transcript = joinTranscript(turns)
          await backend.updateSessionAnswer(saved, transcript)
          h().sessionSaved?.(saved, transcript)
        } catch (error) {
          activity(neutral('Review not saved', errorText(error)))
        }
      }
      set({ reviewPending: null })
      return outcome.completionReady && !outcome.repairProposal
    }

    function approveEdit() {
      const edit = state.current.edit
      if (!edit || running) return
      set({ edit: null })
      void exclusive(async () => {
        let result: unknown
        try {
          result = await backend.applyEdit(edit.id)
        } catch (error) {
          activity(neutral('Edit not applied', errorText(error)))
          return
        }
        backend.refreshProjectIndex(h().workspacePath).then(
          (summary) => h().indexRefreshed?.(summary),
          () => {},
        )
        set({ editedFiles: withEditedFile(state.current.editedFiles, edit), reviewPending: edit.id })
        activity({ label: 'Edit applied', detail: typeof result === 'string' ? result : '' })
        let suggestion: unknown
        try {
          suggestion = await backend.suggestVerification(edit.id, h().plannedTaskId ?? null)
        } catch (error) {
          activity(neutral('Verification unavailable', errorText(error)))
          await review(edit.id)
          return
        }
        const command = readCommandProposal(suggestion)
        if (command) {
          // The review waits for the user's decision on the verification command.
          set({ command, typed: '' })
          activity({ label: 'Verification proposed', detail: commandLine(command) })
        } else {
          await review(edit.id)
        }
      })
    }

    function rejectEdit() {
      const edit = state.current.edit
      if (!edit || running) return
      set({ edit: null })
      backend.rejectEdit(edit.id).catch(() => {})
    }

    function approveCommand() {
      const command = state.current.command
      if (!command || running) return
      const typed = state.current.typed
      // The typed word is cleared with the card, so it never carries over to the next command.
      set({ command: null, typed: '' })
      void exclusive(async () => {
        const line = commandLine(command)
        let output: unknown
        try {
          output = await backend.approveCommand(command.id, needsTypedConfirmation(command) ? typed : undefined)
        } catch (error) {
          const text = errorText(error)
          if (stoppedBy(text, 'Command stopped by user')) {
            activity(neutral('Command stopped', text))
            set({ reviewPending: null })
          } else {
            activity(neutral('Command failed', text))
            const pending = state.current.reviewPending
            if (pending) await review(pending)
          }
          return
        }
        const text = typeof output === 'string' ? output : ''
        const pending = state.current.reviewPending
        if (!pending) {
          activity({ label: 'Command approved and executed', detail: line })
          h().updateAnswer(() => commandOutputAnswer(line, text))
          return
        }
        const passed = verificationPassed(text)
        activity(passed ? { label: 'Verification passed', detail: line, tone: 'success' } : neutral('Verification failed', line))
        if (passed && h().plannedTaskId) set({ verifiedCommand: command.id })
        const ready = await review(pending)
        if (passed && ready === true && h().plannedTaskId) set({ validatedCommand: command.id, verifiedCommand: null })
      })
    }

    function rejectCommand() {
      const command = state.current.command
      if (!command || running) return
      set({ command: null, typed: '' })
      const pending = state.current.reviewPending
      const decline = async () => {
        await backend.rejectCommand(command.id).catch(() => {})
        activity(neutral('Command rejected', 'Nothing was executed'))
        // The declined verification is part of the evidence the review reads.
        if (pending) await review(pending)
      }
      // Busy from the start, so the recovery card does not flash while the rejection is recorded.
      void (pending ? exclusive(decline) : decline())
    }

    function retryReview() {
      const pending = state.current.reviewPending
      if (!pending || running) return
      void exclusive(async () => {
        const ready = await review(pending)
        const verified = state.current.verifiedCommand
        if (ready === true && verified && h().plannedTaskId) set({ validatedCommand: verified, verifiedCommand: null })
      })
    }

    return {
      approveEdit,
      rejectEdit,
      approveCommand,
      rejectCommand,
      retryReview,
      type: (typed: string) => set({ typed }),
      resetForTurn: () =>
        set({
          edit: null,
          command: null,
          typed: '',
          editedFiles: [],
          reviewAttempts: 0,
          verifiedCommand: null,
          validatedCommand: null,
          deploy: null,
        }),
      clearEvidence: () => set({ verifiedCommand: null, validatedCommand: null }),
      takeResult: (result: TaskProposals) =>
        set({
          edit: readEditProposal(result.proposal),
          command: readCommandProposal(result.commandProposal),
          typed: '',
          deploy: result.deployPlan ?? null,
        }),
      showWaiting: (commandProposal: unknown) => {
        const s = state.current
        if (running || h().busy || s.edit || s.command || s.reviewPending || s.deploy) return
        const command = readCommandProposal(commandProposal)
        if (command) set({ command, typed: '' })
      },
      closeDeploy: (result?: DeployResult) => {
        set({ deploy: null })
        if (result) activity(neutral(resultActivity(result).label, resultActivity(result).detail))
      },
    }
  }, [])

  const s = state.current
  const locked = s.reviewPending !== null || s.edit !== null || s.command !== null
  const recovery = s.reviewPending !== null && !s.edit && !s.command && !host.busy
  const cards =
    s.edit || s.command || recovery || s.deploy ? (
      <div className="proposal-cards">
        {s.edit && (
          <FocusCard key={`edit-${s.edit.id}`}>
            <EditCard proposal={s.edit} disabled={host.busy} onApprove={actions.approveEdit} onReject={actions.rejectEdit} />
          </FocusCard>
        )}
        {s.command && (
          <FocusCard key={`command-${s.command.id}`}>
            <CommandCard
              proposal={s.command}
              typed={s.typed}
              disabled={host.busy}
              onType={actions.type}
              onApprove={actions.approveCommand}
              onReject={actions.rejectCommand}
            />
          </FocusCard>
        )}
        {recovery && (
          <FocusCard>
            <RecoveryCard disabled={host.busy} onRetry={actions.retryReview} />
          </FocusCard>
        )}
        {s.deploy && (
          <FocusCard key={s.deploy.id}>
            <DeployPreviewCard plan={s.deploy} onClose={actions.closeDeploy} />
          </FocusCard>
        )}
      </div>
    ) : null
  return {
    locked,
    resetForTurn: actions.resetForTurn,
    takeResult: actions.takeResult,
    showWaiting: actions.showWaiting,
    clearEvidence: actions.clearEvidence,
    editedFiles: s.editedFiles.length > 0 ? <EditedFilesSummary files={s.editedFiles} /> : null,
    cards,
    validatedCommand: s.validatedCommand,
  }
}

// The board's step-by-step runner: one planned task per click, run by the agent like any
// task of the chat view, its proposals left for the user to approve. A failed run gives the
// attempt back when the user stopped it and spends it otherwise.
import {
  cutObservedError,
  plannedTaskText,
  releasedStep,
  responseDetail,
  type BoardObjective,
  type BoardTask,
} from './board'

export const STOPPED_BY_USER = 'Task stopped by user'
export const NO_MODEL = 'No local model is selected'
const FALLBACK_FROM = 'deepcoder:14b'
const FALLBACK_TO = 'gpt-oss:20b'
const UNUSABLE = 'did not return a usable answer or action'

export interface Step {
  label: string
  detail: string
  tone?: string
}

export interface RunnerBackend {
  claimNext(objectiveId: string): Promise<BoardTask | null>
  runTask(
    modelName: string,
    task: string,
    workspacePath: string,
    engineeringTaskId: string,
  ): Promise<Record<string, unknown> | null>
  failTask(taskId: string, observedError: string): Promise<unknown>
  cancelRunning(taskId: string): Promise<unknown>
  listTasks(objectiveId: string): Promise<BoardTask[]>
}

export interface RunnerView {
  objective: BoardObjective
  tasks: BoardTask[]
  selectedModel: string
  installedModels: string[]
  startActivity(step: Step): void
  addActivity(step: Step): void
  setAnswer(text: string): void
  /** The title shown as the current request. */
  setRequest(text: string): void
  setWorkspace(path: string): void
  /** Whether the workspace may change to `path` (the terminal asks while a command runs in it). */
  mayChangeWorkspace?(path: string): Promise<boolean>
  /** The task as the backend returned it replaces the plan's entry of the same id. */
  putTask(task: BoardTask): void
  setTasks(tasks: BoardTask[]): void
  setPlannedTask(taskId: string | null): void
  /** Clears the completion evidence and the verified command. */
  clearEvidence(): void
  takeResult(result: Record<string, unknown>): void
}

const messageOf = (error: unknown): string =>
  typeof error === 'string' ? error : error instanceof Error ? error.message : String(error)

export async function workOnNextTask(backend: RunnerBackend, view: RunnerView, errorText = messageOf): Promise<void> {
  const { objective } = view
  // Staying where a command runs in the terminal starts nothing.
  if (view.mayChangeWorkspace && !(await view.mayChangeWorkspace(objective.workspacePath))) return
  view.setAnswer('')
  view.startActivity({ label: 'Starting planned task', detail: objective.request })

  let task: BoardTask | null = null
  try {
    task = view.tasks.find((t) => t.status === 'active') ?? (await backend.claimNext(objective.id))
    if (!task) {
      view.addActivity({
        label: 'No ready task',
        detail: 'Dependencies or retry limits prevent the next step',
        tone: 'neutral',
      })
      return
    }
    view.putTask(task)
    view.setPlannedTask(task.id)
    view.clearEvidence()
    if (!view.selectedModel) throw NO_MODEL

    const text = plannedTaskText(objective, task)
    view.setRequest(task.title ?? '')
    view.setWorkspace(objective.workspacePath)
    let result: Record<string, unknown> | null
    try {
      result = await backend.runTask(view.selectedModel, text, objective.workspacePath, task.id)
    } catch (error) {
      const fallback =
        view.selectedModel === FALLBACK_FROM &&
        view.installedModels.includes(FALLBACK_TO) &&
        errorText(error).includes(UNUSABLE)
      if (!fallback) throw error
      view.addActivity({
        label: 'Switching local model',
        detail: `${FALLBACK_FROM} could not produce a tool action; retrying with ${FALLBACK_TO}`,
      })
      result = await backend.runTask(FALLBACK_TO, text, objective.workspacePath, task.id)
    }
    const outcome = result ?? {}
    view.setAnswer(typeof outcome.answer === 'string' ? outcome.answer : '')
    view.takeResult(outcome)
    view.addActivity({ label: 'Task response ready', detail: responseDetail(outcome) })
  } catch (error) {
    const message = errorText(error)
    if (task) await release(backend, view, task, message, errorText)
    else view.addActivity({ label: 'Planned task stopped', detail: message, tone: 'neutral' })
    view.setAnswer(`I couldn't advance this planned task: ${message}`)
  }
}

async function release(
  backend: RunnerBackend,
  view: RunnerView,
  task: BoardTask,
  message: string,
  errorText: (error: unknown) => string,
) {
  const stopped = message.includes(STOPPED_BY_USER)
  try {
    let status: unknown = 'pending'
    if (stopped) await backend.cancelRunning(task.id)
    else status = await backend.failTask(task.id, cutObservedError(message))
    view.setTasks(await backend.listTasks(view.objective.id))
    view.setPlannedTask(null)
    view.addActivity(releasedStep(stopped, status, message))
  } catch (second) {
    view.addActivity({ label: 'Task needs recovery', detail: `${message} · ${errorText(second)}`, tone: 'neutral' })
  }
}

// The engineering board beside the conversation: the step-by-step runner, completing the
// planned task with approved evidence, resuming, reopening and opening saved plans. The plan on
// show lives in the host; updates go only to the plan they were made for, so an answer arriving
// after another plan was opened changes nothing.
import { useEffect, type Dispatch, type SetStateAction } from 'react'
import { engineeringApi, type BoardTask } from '../bridge/engineering'
import type { Objective } from '../bridge/frame'
import { errorText } from '../bridge/shell'
import { workOnNextTask, type RunnerView } from '../engineering/runner'
import type { ActivityEntry } from './logic'
import type { ProposalFlow } from './proposals/flow'
import { deployPlanOf, type ShownPlan } from './records'
import { taskProgress } from './turn'

export interface BoardHost {
  plan: ShownPlan | null
  setPlan: Dispatch<SetStateAction<ShownPlan | null>>
  selectedModel: string
  installedModels: string[]
  providerAvailable: boolean
  setWorkspace(path: string): void
  /** Whether the workspace may change to `path` (the terminal asks while a command runs in it). */
  mayChangeWorkspace?(path: string): Promise<boolean>
  setDetailsOpen(open: boolean): void
}

/** What the board changes in the conversation beside it. */
export interface BoardConversation {
  isBusy(): boolean
  setBusy(value: boolean): void
  setStopping(value: boolean): void
  flow: ProposalFlow
  setActivity(list: ActivityEntry[]): void
  addActivity(entry: ActivityEntry): void
  setAnswer(text: string): void
  appendAnswer(piece: string): void
  setRequest(text: string): void
  /** Shows a saved plan in place of the conversation, its request as the turn's title. */
  showSavedPlan(objective: Objective, tasks: BoardTask[]): void
}

export function usePlanBoard(
  host: BoardHost,
  [plannedTaskId, setPlannedTaskId]: [string | null, Dispatch<SetStateAction<string | null>>],
  chat: BoardConversation,
) {
  const { flow } = chat

  const updatePlanTasks = (objectiveId: string, next: (tasks: BoardTask[]) => BoardTask[]) =>
    host.setPlan((plan) => (plan && plan.objective.id === objectiveId ? { ...plan, tasks: next(plan.tasks) } : plan))

  const runnerView = (plan: ShownPlan): RunnerView => ({
    objective: plan.objective,
    tasks: plan.tasks,
    selectedModel: host.selectedModel,
    installedModels: host.installedModels,
    startActivity: (step) => chat.setActivity([step]),
    addActivity: chat.addActivity,
    setAnswer: chat.setAnswer,
    setRequest: chat.setRequest,
    setWorkspace: host.setWorkspace,
    mayChangeWorkspace: host.mayChangeWorkspace,
    putTask: (task) =>
      updatePlanTasks(plan.objective.id, (tasks) =>
        tasks.some((t) => t.id === task.id) ? tasks.map((t) => (t.id === task.id ? task : t)) : [...tasks, task],
      ),
    setTasks: (tasks) => updatePlanTasks(plan.objective.id, () => tasks),
    setPlannedTask: setPlannedTaskId,
    clearEvidence: flow.clearEvidence,
    takeResult: (result) =>
      flow.takeResult({
        proposal: result.proposal ?? undefined,
        commandProposal: result.commandProposal ?? undefined,
        deployPlan: deployPlanOf(result.deployProposal),
      }),
  })

  // A plan that goes (deleted, or replaced by a new message) takes its planned task and evidence along.
  const planShown = host.plan !== null
  const clearEvidence = flow.clearEvidence
  useEffect(() => {
    if (planShown) return
    setPlannedTaskId(null)
    clearEvidence()
  }, [planShown, clearEvidence])

  const workOnNext = async () => {
    const plan = host.plan
    if (!plan || chat.isBusy() || flow.locked || !host.providerAvailable) return
    chat.setBusy(true)
    chat.setStopping(false)
    host.setDetailsOpen(true)
    try {
      await workOnNextTask(
        {
          claimNext: engineeringApi.claimNext,
          runTask: (model, text, workspace, taskId) =>
            engineeringApi.runTask(model, text, workspace, taskId, taskProgress(chat)),
          failTask: engineeringApi.failTask,
          cancelRunning: engineeringApi.cancelRunning,
          listTasks: engineeringApi.listTasks,
        },
        runnerView(plan),
        errorText,
      )
    } finally {
      chat.setBusy(false)
      chat.setStopping(false)
    }
  }

  const completePlannedTask = async () => {
    const plan = host.plan
    const evidence = flow.validatedCommand
    if (!plan || !plannedTaskId || !evidence || chat.isBusy()) return
    chat.setBusy(true)
    try {
      await engineeringApi.completeTask(plannedTaskId, evidence)
      const tasks = await engineeringApi.listTasks(plan.objective.id)
      updatePlanTasks(plan.objective.id, () => tasks)
      chat.addActivity({ label: 'Planned task completed', detail: 'Approved validation evidence saved' })
      setPlannedTaskId(null)
      flow.clearEvidence()
    } catch (error) {
      chat.addActivity({ label: 'Task not complete', detail: errorText(error), tone: 'neutral' })
    } finally {
      chat.setBusy(false)
    }
  }

  const resumeTask = async (task: BoardTask) => {
    const plan = host.plan
    if (!plan || chat.isBusy()) return
    try {
      const summary = await engineeringApi.inspectWorkspace(plan.objective.workspacePath)
      const manifests = summary.manifests.length > 0 ? summary.manifests.join(', ') : 'none found'
      const question =
        `Resume “${task.title ?? task.id}”?\n\nWorkspace: ${summary.path}\nProject manifests: ${manifests}\n\n` +
        'Brindlecot will inspect the current files again. It will not replay any earlier edit or command. ' +
        'The next attempt still requires approval for new changes.'
      if (!window.confirm(question)) return
      const resumed = await engineeringApi.resumeTask(task.id)
      updatePlanTasks(plan.objective.id, (tasks) => tasks.map((t) => (t.id === resumed.id ? resumed : t)))
      chat.addActivity({ label: 'Task ready to resume', detail: resumed.title ?? task.title ?? '' })
    } catch (error) {
      chat.addActivity({ label: 'Could not resume task', detail: errorText(error), tone: 'neutral' })
    }
  }

  /** Replaces the plan's tasks when the same plan is still shown; a failure is the caller's to show. */
  const refreshPlan = async () => {
    const plan = host.plan
    if (!plan) return
    const tasks = await engineeringApi.listTasks(plan.objective.id)
    updatePlanTasks(plan.objective.id, () => tasks)
  }

  /** Throws what the sidebar alert shows. */
  const reopenTask = async (task: BoardTask) => {
    if (chat.isBusy()) return
    if (!window.confirm(`Reopen “${task.title ?? task.id}” with a fresh retry budget?`)) return
    await engineeringApi.reopenTask(task.id)
    await refreshPlan()
  }

  /** Opens a saved plan in place of the conversation. Throws what the sidebar alert shows. */
  const openPlan = async (objective: Objective) => {
    if (chat.isBusy()) return
    if (objective.workspacePath && host.mayChangeWorkspace && !(await host.mayChangeWorkspace(objective.workspacePath))) return
    const tasks = await engineeringApi.listTasks(objective.id)
    host.setPlan({ objective, tasks })
    chat.showSavedPlan(objective, tasks)
    setPlannedTaskId(tasks.find((t) => t.status === 'active')?.id ?? null)
    if (objective.workspacePath) host.setWorkspace(objective.workspacePath)
  }

  return {
    plannedTaskId,
    hasEvidence: !!flow.validatedCommand && plannedTaskId !== null,
    workOnNext,
    complete: completePlannedTask,
    resume: resumeTask,
    reopen: reopenTask,
    refresh: refreshPlan,
    open: openPlan,
  }
}

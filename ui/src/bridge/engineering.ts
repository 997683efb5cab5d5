// Commands of the engineering board: a saved plan's tasks, the step-by-step runner's claim,
// completion and release, and resuming an interrupted task. Lists that are not lists read
// as empty; a task that is not an object with an id reads as none.
import { channel, invoke } from './shell'
import { isObject, objectsOnly } from './validate'

/** A saved plan's task as the backend records it. */
export interface BoardTask {
  id: string
  title?: string
  status?: string
  module?: string
  preferredRole?: string
  complexity?: number
  risk?: string
  dependencies?: string[]
  acceptanceCriteria?: string[]
  lastError?: string | null
  attempts?: number
  maxAttempts?: number
  [key: string]: unknown
}

/** The objective a saved plan serves. */
export interface BoardObjective {
  id: string
  request: string
  workspacePath: string
  acceptanceCriteria?: unknown
  [key: string]: unknown
}

const taskOf = (v: unknown): BoardTask | null => (isObject(v) && typeof v.id === 'string' ? (v as BoardTask) : null)

export interface WorkspaceSummary {
  path: string
  manifests: string[]
}

export const engineeringApi = {
  listTasks: async (objectiveId: string) =>
    objectsOnly(await invoke('list_engineering_tasks', { objectiveId }), (o) => typeof o.id === 'string') as BoardTask[],
  claimNext: async (objectiveId: string) => taskOf(await invoke('claim_next_engineering_task', { objectiveId })),
  runTask: (
    modelName: string,
    task: string,
    workspacePath: string,
    engineeringTaskId: string,
    onProgress: (message: unknown) => void,
  ) => {
    let open = true
    const ch = channel<unknown>((message) => {
      if (open) onProgress(message)
    })
    return invoke<Record<string, unknown> | null>('run_task', {
      modelName,
      task,
      workspacePath,
      engineeringTaskId,
      onProgress: ch,
    }).finally(() => {
      open = false
    })
  },
  failTask: (taskId: string, observedError: string) => invoke<unknown>('fail_engineering_task', { taskId, observedError }),
  cancelRunning: (taskId: string) => invoke<unknown>('cancel_running_engineering_task', { taskId }),
  completeTask: (taskId: string, commandId: string) => invoke<unknown>('complete_engineering_task', { taskId, commandId }),
  reopenTask: (taskId: string) => invoke<unknown>('reopen_engineering_task', { taskId }),
  resumeTask: async (taskId: string) => {
    const task = taskOf(await invoke('resume_interrupted_engineering_task', { taskId }))
    if (!task) throw 'Invalid engineering task'
    return task
  },
  inspectWorkspace: async (path: string): Promise<WorkspaceSummary> => {
    const v = await invoke('inspect_workspace', { path })
    if (!isObject(v) || typeof v.path !== 'string') throw 'Invalid workspace summary'
    const manifests = Array.isArray(v.manifests) ? v.manifests.filter((m): m is string => typeof m === 'string') : []
    return { path: v.path, manifests }
  },
}

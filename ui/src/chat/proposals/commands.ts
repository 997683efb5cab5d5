// The backend commands behind the cards.
import { channel, invoke } from '../../bridge/shell'

export const applyEdit = (id: string) => invoke<unknown>('apply_edit', { id })
export const rejectEdit = (id: string) => invoke<unknown>('reject_edit', { id })
export const refreshProjectIndex = (workspacePath: string) => invoke<unknown>('refresh_project_index', { workspacePath })
export const suggestVerification = (id: string, engineeringTaskId: string | null) =>
  invoke<unknown>('suggest_verification', { id, engineeringTaskId })
/** The confirmation goes along only when the card asked for one. */
export const approveCommand = (id: string, confirmation?: string) =>
  invoke<unknown>('approve_command', confirmation === undefined ? { id } : { id, confirmation })
export const rejectCommand = (id: string) => invoke<unknown>('reject_command', { id })
/** The command previews still waiting for a decision, oldest first. */
export const waitingCommands = () => invoke<unknown>('list_waiting_commands')
export const reviewEdit = (id: string, modelName: string, task: string, allowRepair: boolean, onProgress: (message: unknown) => void) =>
  invoke<unknown>('review_edit', { id, modelName, task, allowRepair, onProgress: channel<unknown>(onProgress) })
export const updateSessionAnswer = (id: string, answer: string) => invoke<unknown>('update_session_answer', { id, answer })

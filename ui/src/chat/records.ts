// Readers of what the chat's commands answer: a value that fails its check reads as absent.
import type { BoardTask } from '../bridge/engineering'
import type { Objective } from '../bridge/frame'
import { checkDeploymentPlan } from '../bridge/validate'
import type { ImageInput } from './logic'

export interface ShownPlan {
  objective: Objective
  tasks: BoardTask[]
}

export const imageInputOf = (v: unknown): ImageInput | null => {
  if (typeof v !== 'object' || v === null) return null
  const { name, data } = v as Record<string, unknown>
  return typeof name === 'string' && typeof data === 'string' ? { name, data } : null
}

export const deployPlanOf = (v: unknown) => {
  if (v === null || v === undefined) return undefined
  try {
    return checkDeploymentPlan(v)
  } catch {
    return undefined
  }
}

export const planOf = (v: unknown): ShownPlan | null => {
  if (typeof v !== 'object' || v === null) return null
  const { objective, tasks } = v as Record<string, unknown>
  if (typeof objective !== 'object' || objective === null) return null
  const o = objective as Objective
  if (typeof o.id !== 'string' || typeof o.request !== 'string') return null
  return { objective: o, tasks: Array.isArray(tasks) ? (tasks.filter((t) => typeof t?.id === 'string') as BoardTask[]) : [] }
}

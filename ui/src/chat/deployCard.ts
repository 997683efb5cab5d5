// What the preview deploy card shows, apart from its markup.
import type { DeploymentPlan } from '../bridge/validate'
import { counted } from '../common/text'

export interface DeployResult {
  id: string
  url: string
  state: string
  inspectorUrl: string | null
  filesUploaded: number
  durationMs: number
}

const whole = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0

export function checkDeployResult(v: unknown): DeployResult {
  const r = v as Record<string, unknown> | null
  if (
    typeof r !== 'object' ||
    r === null ||
    typeof r.id !== 'string' ||
    typeof r.url !== 'string' ||
    typeof r.state !== 'string' ||
    (r.inspectorUrl !== null && typeof r.inspectorUrl !== 'string') ||
    !whole(r.filesUploaded) ||
    !whole(r.durationMs)
  ) {
    throw new Error('Invalid deployment result')
  }
  return r as unknown as DeployResult
}

/** Bytes below 1 KiB, one-decimal KB below 1 MiB, else one-decimal MB. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / 1048576).toFixed(1)} MB`
}

export interface SkippedEntry {
  path: string
  reason: string
}
export const skippedEntries = (list: unknown[]): SkippedEntry[] =>
  list.map((e) => {
    const o = (typeof e === 'object' && e !== null ? e : {}) as Record<string, unknown>
    return { path: String(o.path ?? ''), reason: String(o.reason ?? '') }
  })

/** "Approve and deploy preview" needs the box ticked, nothing blocked, a token, a file and no deployment running. */
export function canApprove(plan: DeploymentPlan, reviewed: boolean, deploying: boolean): boolean {
  return reviewed && plan.blocked.length === 0 && plan.tokenConfigured && plan.files.length > 0 && !deploying
}

/** The file list starts open for at most 25 files. */
export const filesOpen = (plan: DeploymentPlan) => plan.files.length <= 25

export function resultHeading(state: string): string {
  if (state === 'READY') return 'Preview is live'
  if (state === 'ERROR') return 'The build failed on Vercel'
  return 'Preview is still building'
}

export const resultFacts = (r: DeployResult) => `${counted(r.filesUploaded, 'file', 'files')} · ${(r.durationMs / 1000).toFixed(1)} s`

/** The chat's activity entry for a closed result. */
export const resultActivity = (r: DeployResult) => ({ label: 'Vercel preview', detail: `${r.state} · ${r.url}` })

// Pure rules of the Agent and Models sections: profile defaults, memory and
// download figures, the routing summary.
import type { CatalogueModel, DownloadProgress } from '../../bridge/validate'
import { isObject } from '../../bridge/validate'

/** Sent on the window when the installed models may have changed (a detect, a download's end). */
export const MODEL_SERVER_EVENT = 'model-server-changed'

export const ROLES = ['fast', 'smart', 'deep'] as const
export type Role = (typeof ROLES)[number]

export type ProviderId = 'ollama' | 'openai-compatible'

export interface ModelProfile {
  role: Role
  providerId: string
  baseUrl: string
  model: string
  contextWindow: number
  enabled: boolean
  minComplexity: number
  loadOnDemand: boolean
  strengths: string[]
  weaknesses: string[]
  memoryCostMb: number
  priority: number
  temperature: number | null
}

const ROLE_DEFAULTS: Record<Role, Pick<ModelProfile, 'contextWindow' | 'enabled' | 'minComplexity' | 'temperature'>> = {
  fast: { contextWindow: 8192, enabled: true, minComplexity: 1, temperature: 0.2 },
  smart: { contextWindow: 16384, enabled: true, minComplexity: 1, temperature: 0.1 },
  deep: { contextWindow: 16384, enabled: false, minComplexity: 5, temperature: 0.1 },
}

/** The profile shown for a role that has neither a draft nor a stored row. */
export function defaultProfile(role: Role): ModelProfile {
  return {
    role,
    providerId: 'ollama',
    baseUrl: '',
    model: '',
    loadOnDemand: true,
    strengths: [],
    weaknesses: [],
    memoryCostMb: 0,
    priority: 10,
    ...ROLE_DEFAULTS[role],
  }
}

export const ROLE_DESCRIPTIONS: Record<Role, string> = {
  fast: 'Fast worker (~7-9B): bounded edits, tests, CRUD, repairs',
  smart: 'Senior engineer (~14-20B): planning, cross-module work, review, security',
  deep: 'Deep engineer (30B+): optional escalation for exceptional tasks',
}

export const MODEL_PLACEHOLDERS: Record<Role, string> = {
  fast: 'qwen2.5-coder:7b',
  smart: 'gpt-oss:20b',
  deep: 'qwen3-coder:30b',
}

const isRole = (v: unknown): v is Role => v === 'fast' || v === 'smart' || v === 'deep'

/** The stored profiles as the backend lists them; anything not shaped like a profile is left out. */
export function profilesOf(value: unknown): ModelProfile[] {
  if (!Array.isArray(value)) return []
  return value.filter((p): p is ModelProfile => isObject(p) && isRole(p.role) && typeof p.model === 'string')
}

/** The draft, else the stored profile, else the role's default. */
export function shownProfile(role: Role, drafts: Partial<Record<Role, ModelProfile>>, loaded: ModelProfile[]): ModelProfile {
  return drafts[role] ?? loaded.find((p) => p.role === role) ?? defaultProfile(role)
}

/** Distinct model names among the enabled stored profiles. */
export function assignedModelCount(loaded: ModelProfile[]): number {
  return new Set(loaded.filter((p) => p.enabled).map((p) => p.model)).size
}

export function routingSummary(autoRouting: boolean, loaded: ModelProfile[]): string {
  if (!autoRouting) return 'Off — profiles stay manual until you enable this or choose Detect installed models.'
  const m = assignedModelCount(loaded)
  if (m >= 2) return `${m} local models assigned across roles. Independent file-disjoint tasks may run in parallel when memory permits.`
  return 'On — install another coding model to unlock role specialization and safe parallel work.'
}

/** Whole gigabytes from mebibytes, rounded. */
export const gbOfMb = (mb: number) => Math.round(mb / 1024)

/** Download size: bytes over 10^9 with one decimal. */
export const sizeText = (bytes: number) => `${(bytes / 1e9).toFixed(1)} GB`

/** A catalogue model suits the machine when its memory reaches the model's minimum. */
export const isRecommended = (model: Pick<CatalogueModel, 'minRamGb'>, totalMb: number | null | undefined) =>
  typeof totalMb === 'number' && totalMb >= model.minRamGb * 1024

/** Whole percent done, at most 100; null unless both counts are known and there is something to do. */
export function percentDone(progress: DownloadProgress | null): number | null {
  if (!progress || progress.completed === null || progress.total === null || progress.total <= 0) return null
  return Math.min(100, Math.floor((progress.completed * 100) / progress.total))
}

/** The bar needs a total to measure against. */
export const hasBar = (progress: DownloadProgress | null) => !!progress && progress.total !== null && progress.total > 0

export interface ResourceSnapshot {
  totalMb: number
  availableMb: number
  loadedModels: string[]
}
export function resourcesOf(value: unknown): ResourceSnapshot | null {
  if (!isObject(value) || typeof value.totalMb !== 'number' || typeof value.availableMb !== 'number') return null
  const loaded = Array.isArray(value.loadedModels) ? value.loadedModels.filter((n): n is string => typeof n === 'string') : []
  return { totalMb: value.totalMb, availableMb: value.availableMb, loadedModels: loaded }
}

export interface PromptInfo {
  id: string
  role: string
  characters: number
  version: string
  sha256: string
}
export function promptsOf(value: unknown): PromptInfo[] {
  if (!Array.isArray(value)) return []
  return value.filter((p): p is PromptInfo => isObject(p) && typeof p.id === 'string')
}

export interface ModelUpdateRow {
  name: string
  detail: string
  status: string
}
export function updatesOf(value: unknown): ModelUpdateRow[] {
  if (!Array.isArray(value)) return []
  return value.filter(
    (u): u is ModelUpdateRow => isObject(u) && typeof u.name === 'string' && typeof u.detail === 'string' && typeof u.status === 'string',
  )
}

/** Text of a number field: empty for nothing, the shortest form of a single-precision value. */
export function numberText(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return ''
  return String(Number(value.toPrecision(7)))
}

/** A number field's value: null when blank or not a number. */
export function parseNumber(text: string): number | null {
  if (text.trim() === '') return null
  const n = Number(text)
  return Number.isFinite(n) ? n : null
}

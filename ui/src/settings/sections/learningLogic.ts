// What the learning section reads from the backend, and the lines it draws from it.

export interface ModelStats {
  model: string
  role: string
  runs: number
  successRate: number
  firstPassRate: number
  averageRepairs: number
  averageLatencyMs: number
  unnecessaryChanges: number
}

export interface CandidateBenchmark {
  passed: boolean
  runs: number
  regressions: string[]
  baselineSuccess: number
  candidateSuccess: number
}

export interface RuleCandidate {
  id: string
  name: string
  body: string
  status: string
  benchmark: CandidateBenchmark | null
}

export interface OwnerRule {
  kind: string
  name: string
  version: number
  source: string
}

/** The roles a benchmark can be started for from the panel. */
export const BENCHMARK_ROLES = ['fast', 'smart'] as const

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const text = (v: unknown) => (typeof v === 'string' ? v : '')
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
const list = (v: unknown) => (Array.isArray(v) ? v : [])

export function readStats(value: unknown): ModelStats[] {
  return list(value)
    .filter(isObject)
    .map((s) => ({
      model: text(s.model),
      role: text(s.role),
      runs: num(s.runs),
      successRate: num(s.successRate),
      firstPassRate: num(s.firstPassRate),
      averageRepairs: num(s.averageRepairs),
      averageLatencyMs: num(s.averageLatencyMs),
      unnecessaryChanges: num(s.unnecessaryChanges),
    }))
}

function readBenchmark(value: unknown): CandidateBenchmark | null {
  if (!isObject(value)) return null
  return {
    passed: value.passed === true,
    runs: num(value.runs),
    regressions: list(value.regressions).filter((r): r is string => typeof r === 'string'),
    baselineSuccess: num(value.baselineSuccess),
    candidateSuccess: num(value.candidateSuccess),
  }
}

export function readCandidates(value: unknown): RuleCandidate[] {
  return list(value)
    .filter(isObject)
    .map((c) => ({
      id: text(c.id),
      name: text(c.name),
      body: text(c.body),
      status: text(c.status),
      benchmark: readBenchmark(c.benchmark),
    }))
}

/** The active rules of the listing, in its order. */
export function readActiveRules(value: unknown): OwnerRule[] {
  return list(value)
    .filter(isObject)
    .filter((r) => r.active === true)
    .map((r) => ({ kind: text(r.kind), name: text(r.name), version: num(r.version), source: text(r.source) }))
}

export const recordCount = (value: unknown) => list(value).length

const percent = (rate: number) => `${(rate * 100).toFixed(0)}%`

export const statsTitle = (s: ModelStats) => `${s.model} · ${s.role}`

export function statsLine(s: ModelStats): string {
  return (
    `${s.runs} runs · success ${percent(s.successRate)} · first pass ${percent(s.firstPassRate)} · ` +
    `repairs ${s.averageRepairs.toFixed(1)} · ${(s.averageLatencyMs / 1000).toFixed(1)} s · ` +
    `unnecessary changes ${s.unnecessaryChanges}`
  )
}

export function benchmarkLine(b: CandidateBenchmark): string {
  const line = `baseline ${percent(b.baselineSuccess)} → ${percent(b.candidateSuccess)} · ${b.runs} runs`
  return b.regressions.length > 0 ? `${line} · regressions: ${b.regressions.join(', ')}` : line
}

/** Promote is offered once a benchmark passed, until the candidate is promoted. */
export const canPromote = (c: RuleCandidate) => c.benchmark?.passed === true && c.status !== 'promoted'

export const ruleLine = (r: OwnerRule) => `Active: ${r.kind} ${r.name} v${r.version} (${r.source})`

/** The verdict message of a candidate benchmark's answer. */
export function benchmarkVerdict(result: unknown): string {
  const benchmark = isObject(result) ? readBenchmark(result.benchmark) : null
  return `Benchmark ${benchmark?.passed === true ? 'passed' : 'failed'}`
}

export const ranCases = (result: unknown) => `Ran ${list(result).length} cases`

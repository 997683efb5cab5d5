/** Pure rules of the Dev servers section. */

export interface ProcessInfo {
  id: string
  workspacePath: string
  program: string
  args: string[]
  pid: number | null
  status: string
  ports: number[]
  ownerTask: string | null
  startedAt: string
  outputTail: string
}

export interface MemoryReport {
  coreMb: number
  webviewMb: number
  totalMb: number
  webviewProcesses: number
  targetIdleMb: number
  targetSessionMb: number
  note: string
}

export interface SmokeCheck {
  name: string
  detail: string
  passed: boolean
}

export interface SmokeReport {
  passed: boolean
  title: string
  url: string
  browser?: string | null
  checks: SmokeCheck[]
  consoleErrors: string[]
  failedRequests: string[]
  screenshots: string[]
}

export const commandLine = (p: Pick<ProcessInfo, 'program' | 'args'>) => `${p.program} ${p.args.join(' ')}`

/** "npm run dev · running · :5173, :24678" */
export function processLine(p: ProcessInfo): string {
  const ports = p.ports.length ? ` · :${p.ports.join(', :')}` : ''
  return `${commandLine(p)} · ${p.status}${ports}`
}

export function expectedTexts(field: string): string[] {
  return field
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '')
}

export function memoryTargets(report: MemoryReport | null): string {
  const idle = report?.targetIdleMb ?? 200
  const session = report?.targetSessionMb ?? 300
  return 'Targets: under ' + String(idle) + ' MB idle and' + ' ' + String(session) + ' MB in a session, not counting the local model.'
}

export function memoryDetail(r: MemoryReport): string {
  const n = r.webviewProcesses
  return `Core ${String(r.coreMb)} MB · web views ${String(r.webviewMb)} MB (${String(n)} process${n === 1 ? '' : 'es'}). ${r.note}`
}

export const memoryClass = (r: MemoryReport) => (r.totalMb > r.targetSessionMb ? 'memory-over' : 'memory-ok')

export function reportHead(r: SmokeReport): string {
  const where = r.title === '' ? r.url : r.title
  const browser = r.browser ? `(${r.browser})` : '(HTTP only)'
  return `${where} ${browser}`
}

export function readProcesses(value: unknown): ProcessInfo[] {
  return Array.isArray(value) ? (value as ProcessInfo[]) : []
}

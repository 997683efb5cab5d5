// Pure rules of the Project memory section: reading the backend's answers and the
// texts the cards show.

export interface MemoryNote {
  id: string
  kind: string
  title: string
  body: string
  source: string
  updatedAt: string
}

export interface ProjectIdentity {
  name: string
  projectType: string
  frameworks: string[]
  packageManager: string | null
  databases: string[]
  commands: string[]
  entryPoints: string[]
  testLocations: string[]
  authLocations: string[]
  migrations: string[]
  conventions: string[]
  instructionFiles: string[]
}

export interface ResumeSummary {
  objective: string | null
  nextAction: string
  failures: string[]
  pendingApprovals: string[]
  changedFiles: string[]
  processes: string[]
}

/** The kinds offered by the add form, in order; "note" and "pattern" are not offered. */
export const MEMORY_KINDS = [
  'decision',
  'convention',
  'command',
  'known_issue',
  'failure',
  'architecture',
  'security_note',
  'session_summary',
] as const

export const SHOWN_NOTES = 60
export const CLEAR_QUESTION =
  'Clear this project memory? Task history and permissions are kept.\n\nType CLEAR PROJECT MEMORY to confirm:'

const isObject = (x: unknown): x is Record<string, unknown> => typeof x === 'object' && x !== null && !Array.isArray(x)
const text = (x: unknown) => (typeof x === 'string' ? x : '')
const texts = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === 'string') : [])

/** A stored identity, or null for anything that is not one. */
export function readIdentity(x: unknown): ProjectIdentity | null {
  if (!isObject(x) || typeof x.name !== 'string' || typeof x.projectType !== 'string') return null
  return {
    name: x.name,
    projectType: x.projectType,
    frameworks: texts(x.frameworks),
    packageManager: typeof x.packageManager === 'string' ? x.packageManager : null,
    databases: texts(x.databases),
    commands: texts(x.commands),
    entryPoints: texts(x.entryPoints),
    testLocations: texts(x.testLocations),
    authLocations: texts(x.authLocations),
    migrations: texts(x.migrations),
    conventions: texts(x.conventions),
    instructionFiles: texts(x.instructionFiles),
  }
}

/** The notes of a listing; malformed entries are left out. */
export function readNotes(x: unknown): MemoryNote[] {
  if (!Array.isArray(x)) return []
  return x.filter(isObject).flatMap((n) =>
    typeof n.id === 'string' && typeof n.title === 'string'
      ? [{ id: n.id, kind: text(n.kind), title: n.title, body: text(n.body), source: text(n.source), updatedAt: text(n.updatedAt) }]
      : [],
  )
}

export function readResume(x: unknown): ResumeSummary | null {
  if (!isObject(x)) return null
  return {
    objective: typeof x.objective === 'string' ? x.objective : null,
    nextAction: text(x.nextAction),
    failures: texts(x.failures),
    pendingApprovals: texts(x.pendingApprovals),
    changedFiles: texts(x.changedFiles),
    processes: texts(x.processes),
  }
}

export function identityTitle(identity: ProjectIdentity | null): string {
  return identity ? `${identity.name} · ${identity.projectType}` : 'Not analyzed yet'
}

export function identityLine(identity: ProjectIdentity | null): string {
  if (!identity) return 'Analyze to detect languages, frameworks, commands, entry points, auth and tests.'
  return [identity.frameworks.join(', '), identity.packageManager ?? '', identity.databases.join(', ')]
    .filter((part) => part !== '')
    .join(' · ')
}

/** The identity's lists that are not empty, labelled, in the card's order. */
export function identityLists(identity: ProjectIdentity): [string, string][] {
  const rows: [string, string[]][] = [
    ['Commands', identity.commands],
    ['Entry points', identity.entryPoints],
    ['Tests', identity.testLocations],
    ['Auth', identity.authLocations],
    ['Migrations', identity.migrations],
    ['Conventions', identity.conventions],
    ['Instructions', identity.instructionFiles],
  ]
  return rows.filter(([, list]) => list.length > 0).map(([label, list]) => [label, list.join(', ')])
}

/** The resume card's lines after its heading. */
export function resumeLines(resume: ResumeSummary): string[] {
  const lines = [`Next: ${resume.nextAction}`]
  if (resume.failures.length) lines.push(`Failed: ${resume.failures.join(' · ')}`)
  if (resume.pendingApprovals.length) lines.push(`Pending approvals: ${resume.pendingApprovals.join(' · ')}`)
  if (resume.changedFiles.length) lines.push(`Changed files: ${resume.changedFiles.slice(0, 12).join(', ')}`)
  if (resume.processes.length) lines.push(`Processes: ${resume.processes.join(' · ')}`)
  return lines
}

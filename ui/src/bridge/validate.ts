// Checks applied to backend results before a view sees them. A failed check
// throws an Error, which the view shows as "Error: <message>".

type Obj = Record<string, unknown>

export const MODEL_LIBRARY_URL = 'https://ollama.com/library/'

export function isObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

const isText = (v: unknown): v is string => typeof v === 'string'
const isBool = (v: unknown): v is boolean => typeof v === 'boolean'
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const chars = (s: string) => Array.from(s).length

/** An integer no larger in magnitude than a double holds exactly, and at least `min`. */
export function isWholeNumber(v: unknown, min = 0, max = Number.MAX_SAFE_INTEGER): v is number {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= min && v <= max
}

const wholeOrNull = (v: unknown) => v === null || isWholeNumber(v)
const textOrNull = (v: unknown) => v === null || isText(v)

/** Text as given; anything else reads as empty. */
export const textOrEmpty = (v: unknown): string => (typeof v === 'string' ? v : '')
/** The text elements of a list; anything but a list is empty. */
export const textsOnly = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])
/** A finite count of zero or more, rounded down; anything else reads as zero. */
export const countOrZero = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0)

/** Keeps the object elements of a list that pass `test`; anything but a list is empty. */
export function objectsOnly(value: unknown, test: (o: Obj) => boolean = () => true): Obj[] {
  if (!Array.isArray(value)) return []
  return value.filter((v): v is Obj => isObject(v) && test(v))
}

export interface PermissionRow {
  id: string
  state: string
  [key: string]: unknown
}
export const checkPermissions = (v: unknown) =>
  objectsOnly(v, (o) => isText(o.id) && isText(o.state)) as PermissionRow[]

export interface NetworkRequest {
  destination: string
  at: string
  [key: string]: unknown
}
export const checkNetworkActivity = (v: unknown) =>
  objectsOnly(v, (o) => isText(o.destination) && isText(o.at)) as NetworkRequest[]

export interface InstalledModel {
  name: string
  size: number | null
  modifiedAt: string | null
  digest: string | null
  /** Run by the server on a service elsewhere: an external provider. */
  remote: boolean
  /** What the server says the model can do ("tools", "vision"…); null when it does not say. */
  capabilities: string[] | null
}
const given = (v: unknown) => v !== undefined && v !== null
export function checkInstalledModels(v: unknown): InstalledModel[] {
  return objectsOnly(
    v,
    (o) => isText(o.name) && wholeOrNull(o.size) && textOrNull(o.modified_at) && textOrNull(o.digest),
  ).map((o) => ({
    name: o.name as string,
    size: o.size as number | null,
    modifiedAt: o.modified_at as string | null,
    digest: o.digest as string | null,
    remote: given(o.remote_host) || given(o.remote_model),
    capabilities:
      Array.isArray(o.capabilities) && o.capabilities.every(isText) ? (o.capabilities as string[]) : null,
  }))
}

export interface CatalogueModel {
  name: string
  parametersB: number
  sizeBytes: number
  minRamGb: number
  role: string
  description: string
  libraryUrl: string
  [key: string]: unknown
}
const MODEL_NAME = /^[a-z0-9_.-]+:[a-z0-9_.-]+$/
export function checkCatalogue(v: unknown): CatalogueModel[] {
  return objectsOnly(
    v,
    (o) =>
      isText(o.name) &&
      MODEL_NAME.test(o.name) &&
      isWholeNumber(o.parametersB, 1, 30) &&
      isWholeNumber(o.sizeBytes, 1) &&
      isWholeNumber(o.minRamGb, 8, 64) &&
      isText(o.role) &&
      isText(o.description) &&
      isText(o.libraryUrl) &&
      o.libraryUrl.startsWith(MODEL_LIBRARY_URL),
  ) as CatalogueModel[]
}

export interface DownloadProgress {
  status: string
  completed: number | null
  total: number | null
}
export function checkDownloadProgress(v: unknown): DownloadProgress {
  if (!isObject(v) || !isText(v.status) || chars(v.status) > 80 || !wholeOrNull(v.completed) || !wholeOrNull(v.total)) {
    throw new Error('Invalid model download progress')
  }
  return { status: v.status, completed: v.completed as number | null, total: v.total as number | null }
}

export interface ModelTestResult {
  ok: true
  latencyMs: number
  response: string
}
export function checkModelTest(v: unknown): ModelTestResult {
  if (!isObject(v) || v.ok !== true || !isWholeNumber(v.latencyMs) || !isText(v.response) || chars(v.response) > 120) {
    throw new Error('Invalid model test response')
  }
  return v as unknown as ModelTestResult
}

export interface LocalServerStatus {
  provider: 'ollama'
  available: boolean
  detail: string
}
export function checkLocalServerStatus(v: unknown): LocalServerStatus {
  if (!isObject(v) || v.provider !== 'ollama' || !isBool(v.available) || !isText(v.detail)) {
    throw new Error('Invalid Ollama status')
  }
  return v as unknown as LocalServerStatus
}

export interface WebSearchStatus {
  configured: boolean
  provider: 'Brave Search' | 'DuckDuckGo'
}
export function checkWebSearchStatus(v: unknown): WebSearchStatus {
  if (!isObject(v) || !isBool(v.configured) || (v.provider !== 'Brave Search' && v.provider !== 'DuckDuckGo')) {
    throw new Error('Invalid web search status response')
  }
  return v as unknown as WebSearchStatus
}

export interface SecretStatus {
  configured: boolean
  source: 'keychain' | 'env' | 'none'
  last4: string
}
function checkSecretStatus(v: unknown, what: string, limitLast4: boolean): SecretStatus {
  if (
    !isObject(v) ||
    !isBool(v.configured) ||
    (v.source !== 'keychain' && v.source !== 'env' && v.source !== 'none') ||
    !isText(v.last4) ||
    (limitLast4 && chars(v.last4) > 4)
  ) {
    throw new Error(`Invalid ${what} status response`)
  }
  const none = v.source === 'none'
  if (v.configured === none || chars(v.last4) !== (none ? 0 : 4)) {
    throw new Error(`Inconsistent ${what} status response`)
  }
  return v as unknown as SecretStatus
}
export const checkBraveKeyStatus = (v: unknown) => checkSecretStatus(v, 'Brave key', true)
export const checkVercelTokenStatus = (v: unknown) => checkSecretStatus(v, 'Vercel token', false)

export interface BraveKeyTest {
  ok: true
  latencyMs: number
  resultCount: number
  sampleTitle: string | null
}
export function checkBraveKeyTest(v: unknown): BraveKeyTest {
  if (
    !isObject(v) ||
    v.ok !== true ||
    !isWholeNumber(v.latencyMs) ||
    !isWholeNumber(v.resultCount) ||
    !textOrNull(v.sampleTitle)
  ) {
    throw new Error('Invalid Brave key test response')
  }
  return v as unknown as BraveKeyTest
}

export interface VercelTokenTest {
  ok: true
  latencyMs: number
}
export function checkVercelTokenTest(v: unknown): VercelTokenTest {
  if (!isObject(v) || v.ok !== true || !isWholeNumber(v.latencyMs)) {
    throw new Error('Invalid Vercel token test response')
  }
  return v as unknown as VercelTokenTest
}

export interface DeploymentPlan {
  id: string
  projectName: string
  workspace: string
  target: 'preview'
  files: { path: string; size: number }[]
  excluded: unknown[]
  blocked: unknown[]
  ignoreFiles: unknown[]
  totalBytes: number
  tokenConfigured: boolean
  [key: string]: unknown
}
export function checkDeploymentPlan(v: unknown): DeploymentPlan {
  if (
    !isObject(v) ||
    !isText(v.id) ||
    !isText(v.projectName) ||
    !isText(v.workspace) ||
    v.target !== 'preview' ||
    !Array.isArray(v.files) ||
    !Array.isArray(v.excluded) ||
    !Array.isArray(v.blocked) ||
    !Array.isArray(v.ignoreFiles) ||
    !isNumber(v.totalBytes) ||
    !isBool(v.tokenConfigured) ||
    !v.files.every((f) => isObject(f) && isText(f.path) && isNumber(f.size))
  ) {
    throw new Error('Invalid deployment plan')
  }
  return v as unknown as DeploymentPlan
}

export interface RoleStatus {
  role: 'owner' | 'team' | 'unconfigured'
  signed: boolean
  keyId: string | null
  machineId: string
  issuedAt: string | null
}
export function checkRoleStatus(v: unknown): RoleStatus {
  if (
    !isObject(v) ||
    (v.role !== 'owner' && v.role !== 'team' && v.role !== 'unconfigured') ||
    !isBool(v.signed) ||
    !textOrNull(v.keyId) ||
    !isText(v.machineId) ||
    !textOrNull(v.issuedAt)
  ) {
    throw new Error('Invalid role status')
  }
  return { role: v.role, signed: v.signed, keyId: v.keyId, machineId: v.machineId, issuedAt: v.issuedAt }
}

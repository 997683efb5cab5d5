// Reading the vision and image generator statuses for the Images settings.

export interface VisionStatus {
  models: string[]
  recommended: string | null
}

export interface GeneratorStatus {
  supported: boolean
  installed: boolean
  uvInstalled: boolean
  modelRepo: string
  modelDownloadGb: number
  note: string
}

export const INSTALL_LOG_LINES = 8

/** A status without a list of models counts as no models and no recommendation. */
export function visionStatusOf(value: unknown): VisionStatus {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>
  if (!Array.isArray(v.models)) return { models: [], recommended: null }
  const models = v.models.filter((m): m is string => typeof m === 'string')
  return { models, recommended: typeof v.recommended === 'string' ? v.recommended : null }
}

export function generatorStatusOf(value: unknown): GeneratorStatus {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>
  return {
    supported: v.supported === true,
    installed: v.installed === true,
    uvInstalled: v.uvInstalled === true,
    modelRepo: typeof v.modelRepo === 'string' ? v.modelRepo : '',
    modelDownloadGb: typeof v.modelDownloadGb === 'number' ? v.modelDownloadGb : 0,
    note: typeof v.note === 'string' ? v.note : '',
  }
}

export function visionStatusText(status: VisionStatus | undefined): string {
  if (!status) return 'Checking…'
  if (status.models.length === 0) {
    return 'No vision model yet. Download gemma3:4b (8 GB computers) or gemma3:12b (16 GB+) above.'
  }
  return `Installed: ${status.models.join(', ')} · using ${status.recommended ?? ''}`
}

/** The install log with one more line, keeping the last eight. */
export function keepLastLines(lines: string[], line: string, limit = INSTALL_LOG_LINES): string[] {
  const next = [...lines, line]
  return next.length > limit ? next.slice(next.length - limit) : next
}

// The legal files that the build places beside the page under /legal/.

export interface LicenseComponent {
  ecosystem: string
  name: string
  version: string
  license: string
  homepage: string
}

export interface SeparateModel {
  name: string
  license: string
  homepage: string
  note: string
}

export interface LicenseList {
  version: string
  target: string
  components: LicenseComponent[]
  models: SeparateModel[]
}

export const LICENSES_PATH = '/legal/licenses.json'
export const NOTICES_PATH = '/legal/THIRD_PARTY_NOTICES.txt'
export const SBOM_PATH = '/legal/sbom.cdx.json'
export const COMPONENT_LIMIT = 200
export const LIST_MISSING = 'The license list is not included in this build'

type Fetch = (input: string) => Promise<Pick<Response, 'ok' | 'json' | 'text'>>

const text = (v: unknown) => (typeof v === 'string' ? v : '')
const rows = (v: unknown) =>
  Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null) : []

export async function loadLicenseList(fetcher: Fetch = (p) => fetch(p)): Promise<LicenseList> {
  let raw: Record<string, unknown>
  try {
    const response = await fetcher(LICENSES_PATH)
    if (!response.ok) throw new Error(LIST_MISSING)
    raw = (await response.json()) as Record<string, unknown>
  } catch {
    // Missing, unreadable or not JSON: the build has no usable list.
    throw new Error(LIST_MISSING)
  }
  return {
    version: text(raw?.version),
    target: text(raw?.target),
    components: rows(raw?.components).map((c) => ({
      ecosystem: text(c.ecosystem),
      name: text(c.name),
      version: text(c.version),
      license: text(c.license),
      homepage: text(c.homepage),
    })),
    models: rows(raw?.models).map((m) => ({
      name: text(m.name),
      license: text(m.license),
      homepage: text(m.homepage),
      note: text(m.note),
    })),
  }
}

/** Components whose "name license" contains the search, at most the first 200. */
export function filterComponents(components: LicenseComponent[], search: string) {
  const needle = search.trim().toLowerCase()
  const matching = needle
    ? components.filter((c) => `${c.name} ${c.license}`.toLowerCase().includes(needle))
    : components
  const shown = matching.slice(0, COMPONENT_LIMIT)
  return { shown, limited: shown.length === COMPONENT_LIMIT }
}

export async function loadLegalFile(path: string, fetcher: Fetch = (p) => fetch(p)): Promise<string> {
  let response
  try {
    response = await fetcher(path)
  } catch {
    throw new Error(`${path} is not included in this build`)
  }
  if (!response.ok) throw new Error(`${path} is not included in this build`)
  return response.text()
}

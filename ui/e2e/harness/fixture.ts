// Backend answers of the panel's test page.
export interface PanelFixture {
  section?: string
  /** The active workspace handed to the panel. */
  workspace?: string
  /** Project memory notes, the stored identity and the one analysis stores. */
  memory?: unknown[]
  identity?: unknown
  analyzed?: unknown
  language?: string
  theme?: 'dark' | 'light'
  settings?: Record<string, unknown>
  profiles?: { role: string; [key: string]: unknown }[]
  /** Remembered approvals the fake grant commands start with. */
  grants?: Record<string, unknown>[]
  /** Command name to its answer, replacing the default one. */
  results?: Record<string, unknown>
  /** Command name to the sentence it fails with. */
  failures?: Record<string, string>
  /** Commands that wait until the test settles them through window.__held. */
  hold?: string[]
}

export const DEFAULT_SETTINGS = {
  nodeRole: 'unconfigured',
  autonomousApprovedActions: false,
  autoReview: true,
  autoFixFindings: true,
  internetTools: true,
  externalAiProviders: false,
  contextBudgetTokens: 16384,
  defaultProfile: 'fast',
  workerRetries: 2,
  seniorRetries: 2,
  deepRetries: 1,
  maxParallelWorkers: 1,
  autoModelRouting: true,
  commandTimeoutSecs: 300,
  continuousLearning: true,
  autoPromote: false,
  checkAppUpdatesAutomatically: false,
  checkUpdatesAutomatically: false,
  updateChannel: 'stable',
  updateUrl: '',
  autoCheckpoint: true,
  interfaceLanguage: 'en',
}

const library = (path: string) => `https://ollama.com/library/${path}`
export const CATALOGUE = [
  ['qwen2.5-coder:3b', 'Fast', 3, 8, 1900000000, 'qwen2.5-coder', 'Lightweight coding model for computers with 8 GB RAM.'],
  ['qwen2.5-coder:7b', 'Fast', 7, 16, 4700000000, 'qwen2.5-coder', 'Good speed and quality for everyday code changes.'],
  ['qwen2.5-coder:14b', 'Smart', 14, 18, 9000000000, 'qwen2.5-coder', 'Stronger coding and repair quality; use a smaller context on 18 GB computers.'],
  ['gpt-oss:20b', 'Smart', 20, 16, 14000000000, 'gpt-oss', 'Reasoning and agentic coding; Ollama lists 16 GB as its minimum memory class.'],
  ['qwen3-coder:30b', 'Deep', 30, 32, 19000000000, 'qwen3-coder', 'Large agentic coding model. 32 GB is tight; 48 GB gives more headroom.'],
  ['gemma3:4b', 'Vision', 4, 8, 3300000000, 'gemma3', 'Local image understanding and visual question answering; suitable entry point for 8 GB computers.'],
].map(([name, role, parametersB, minRamGb, sizeBytes, path, description]) => ({
  name,
  parametersB,
  sizeBytes,
  minRamGb,
  role,
  description,
  libraryUrl: library(path as string),
}))

export const PROMPTS = [
  { id: 'Brindlecot Vuzi Master System Prompt', role: 'system', characters: 5120, version: 'v3', sha256: '9f2c1a7b' },
  { id: 'Reviewer', role: 'reviewer', characters: 2048, version: 'v4', sha256: '41d0e3aa' },
]

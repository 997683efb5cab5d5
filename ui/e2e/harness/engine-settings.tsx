// Test page: the engine settings panel alone, over the fake shell object, with
// backend answers taken from window.__PANEL_FIXTURE__ (set before the page runs).
import { useState } from 'react'
import { createRoot } from 'react-dom/client'
import '../../src/styles/fonts.css'
import '../../src/styles/index.css'
import { isLanguage } from '../../src/common/i18n'
import { EngineSettingsPanel, type EngineSection } from '../../src/settings/EngineSettingsPanel'
import { installFakeBridge } from '../../src/testing/fakeBridge.js'
import { CATALOGUE, DEFAULT_SETTINGS, PROMPTS, type PanelFixture } from './fixture'

interface Held {
  args: Record<string, unknown>
  resolve: (value: unknown) => void
  reject: (reason: unknown) => void
}

declare global {
  interface Window {
    __PANEL_FIXTURE__?: PanelFixture
    __held: Record<string, Held | undefined>
    __setResult: (name: string, value: unknown) => void
    __setWorkspace: (path: string) => void
  }
}

const fixture: PanelFixture = window.__PANEL_FIXTURE__ ?? {}
let profiles = structuredClone(fixture.profiles ?? [])
let grants = structuredClone(fixture.grants ?? [])
window.__held = {}

// A small project-memory backend: notes of the active workspace and its identity.
type Note = { id: string; workspacePath: string; kind: string; title: string; body: string; source: string; createdAt: string; updatedAt: string }
let notes: Note[] = structuredClone((fixture.memory ?? []) as Note[])
let identity: unknown = fixture.identity ?? null
let nextId = 1

const results: Record<string, unknown> = {
  get_project_brain: () => identity,
  analyze_project: () => {
    identity = fixture.analyzed ?? null
    return identity
  },
  list_project_memory: () => notes,
  add_project_memory: (args: { workspacePath: string; kind: string; title: string; body: string }) => {
    const title = args.title.trim()
    const old = notes.find((n) => n.kind === args.kind && n.title === title)
    const note = { id: old?.id ?? `n${nextId++}`, workspacePath: args.workspacePath, kind: args.kind, title, body: args.body.trim(), source: 'user', createdAt: 't', updatedAt: 't' }
    notes = [note, ...notes.filter((n) => n !== old)]
    return note
  },
  delete_project_memory: (args: { id: string }) => {
    if (!notes.some((n) => n.id === args.id)) throw 'Memory entry was not found'
    notes = notes.filter((n) => n.id !== args.id)
    return null
  },
  clear_project_memory: (args: { confirmation: string }) => {
    if (args.confirmation !== 'CLEAR PROJECT MEMORY') throw 'Type CLEAR PROJECT MEMORY to confirm'
    const count = notes.length
    notes = []
    identity = null
    return count
  },
  compact_project_memory: 0,
  list_model_profiles: () => profiles,
  system_resources: { totalMb: 16384, availableMb: 9216, loadedModels: [] },
  list_prompts: PROMPTS,
  model_catalog: CATALOGUE,
  list_models: [],
  check_model_updates: [],
  provider_status: { provider: 'ollama', available: true, detail: 'Ollama is running' },
  auto_configure_profiles: () => profiles,
  save_model_profile: (args: { profile: { role: string } }) => {
    profiles = [...profiles.filter((p) => p.role !== args.profile.role), args.profile]
    return profiles
  },
  cancel_model_download: true,
  warm_model: null,
  unload_model: null,
  test_model: { ok: true, latencyMs: 1234, response: 'OK' },
  open_external_url: null,
  list_grants: () => grants,
  revoke_grant: (args: { id: string }) => {
    if (!grants.some((g) => g.id === args.id)) throw 'Grant was not active'
    grants = grants.filter((g) => g.id !== args.id)
    return null
  },
  revoke_all_grants: () => {
    const count = grants.length
    grants = []
    return count
  },
  mac_permissions_status: [],
  open_permission_settings: null,
  network_activity: [],
  brave_key_status: { configured: false, source: 'none', last4: '' },
  vercel_token_status: { configured: false, source: 'none', last4: '' },
  ...fixture.results,
}

const handlers: Record<string, (args: any) => unknown> = {}
const names = new Set([...Object.keys(results), ...Object.keys(fixture.failures ?? {}), ...(fixture.hold ?? [])])
for (const name of names) {
  handlers[name] = (args) => {
    const failure = fixture.failures?.[name]
    if (failure !== undefined) throw failure
    if (fixture.hold?.includes(name)) {
      return new Promise((resolve, reject) => {
        window.__held[name] = { args, resolve, reject }
      })
    }
    const result = results[name]
    return typeof result === 'function' ? result(args) : structuredClone(result)
  }
}
window.__setResult = (name, value) => {
  results[name] = value
}

installFakeBridge(window, { settings: { ...DEFAULT_SETTINGS, ...fixture.settings }, handlers })
document.documentElement.setAttribute('data-theme', fixture.theme ?? 'dark')
const language = isLanguage(fixture.language) ? fixture.language : 'en'

// The active workspace can change while the page runs (window.__setWorkspace).
function Harness() {
  const [workspace, setWorkspace] = useState(fixture.workspace ?? '')
  window.__setWorkspace = setWorkspace
  return (
    <main style={{ maxWidth: 640, margin: '0 auto', padding: 24 }}>
      <EngineSettingsPanel section={(fixture.section ?? 'models') as EngineSection} workspace={workspace} language={language} />
    </main>
  )
}

createRoot(document.getElementById('root')!).render(<Harness />)

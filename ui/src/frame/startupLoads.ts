// The frame's start-up loads. The page's start module (boot.ts) starts them before the
// main script has loaded, main.tsx where there is none, so the backend answers while
// the page builds its first screen; App takes them once, and any later taker loads afresh.
import { api } from '../bridge/api'
import { frameApi } from '../bridge/frame'
import { isDesktopShell } from '../bridge/shell'

function load() {
  const loads = {
    providerStatus: api.providerStatus(),
    localModels: api.localModels(),
    sessions: frameApi.listSessions(),
    projects: frameApi.listProjects(),
    objectives: frameApi.listObjectives(),
    settings: api.settings(),
    // Last: its first credential lookup may start the keyring, and synchronous
    // calls answer in order.
    webSearchStatus: api.webSearchStatus(),
  }
  // Whoever takes them handles failures; until then they are not unhandled.
  for (const p of Object.values(loads)) (p as Promise<unknown>).catch(() => {})
  return loads
}

export type StartupLoads = ReturnType<typeof load>

let early: StartupLoads | null = null
// The start module runs asynchronously, so it may come after App has taken the loads;
// they start once per page.
let started = false

export function startStartupLoads() {
  if (started || !isDesktopShell()) return
  started = true
  early = load()
}

export function takeStartupLoads(): StartupLoads {
  const taken = early ?? load()
  early = null
  started = true
  return taken
}

// A stand-in for the desktop shell's page object, with the same contract:
// invoke / Channel / listen and the two dialog commands. Used by unit tests and
// when the built page is served in an ordinary browser for checks. It keeps a
// small in-memory backend (sessions, projects, access settings) so the frame
// can be driven end to end.

const DEFAULT_SETTINGS = { interfaceLanguage: 'en' }
const CLEAR_CONFIRMATION = 'IXACCZ HOT JCOFEKKKZV IXGOMCS'

function defaultData() {
  return {
    provider: { provider: 'ollama', available: false, detail: 'Ollama is not running' },
    models: [],
    sessions: [],
    projects: [],
    objectives: [],
    tasks: {},
    access: { mode: 'selected', selectedFolders: [] },
    appAccess: { mode: 'selected', selectedApps: [] },
    apps: [],
    permissionEvents: [],
    grants: [],
    computerAccess: [],
    networkActivity: [],
    appUpdate: null,
    /** Progress messages run_task sends before it answers. */
    taskProgress: [],
    taskResult: { answer: 'Done.', report: '' },
    visionStatus: { models: [], recommended: null },
    generatorStatus: {
      supported: true,
      installed: false,
      binary: null,
      uvInstalled: false,
      modelRepo: 'filipstrand/Z-Image-Turbo-mflux-4bit',
      modelDownloadGb: 5.9,
      note: "Install uv first (see uv's installation page), then install the image generator here.",
    },
    /** The browser panel: its state and the agent's pending site approvals. */
    browser: { ...CLOSED_BROWSER },
    siteApprovals: [],
  }
}

const CLOSED_BROWSER = { open: false, visible: false, url: '', title: '', loading: false, canScreenshot: true }
// A 1×1 PNG; each capture of the fake panel returns it under a new file name.
const PIXEL_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

/**
 * @param {{ settings?: object, data?: object, handlers?: Record<string, (args: any, fake: any) => any>, dialogResult?: any }} [options]
 */
export function createFakeBridge(options = {}) {
  let nextChannel = 1
  let nextId = 1
  /** @type {Map<number, any>} */
  const channels = new Map()
  /** @type {Map<string, Set<Function>>} */
  const listeners = new Map()
  const calls = []
  let settings = { ...DEFAULT_SETTINGS, ...(options.settings ?? {}) }
  const data = { ...defaultData(), ...structuredClone(options.data ?? {}) }
  const clone = (v) => structuredClone(v)
  const log = (kind, decision, target) =>
    data.permissionEvents.unshift({
      id: `event-${nextId++}`,
      proposalId: 'settings',
      kind,
      decision,
      target,
      detail: '',
      createdAt: new Date().toISOString(),
    })
  const session = (id) => {
    const found = data.sessions.find((s) => s.id === id)
    if (!found) throw 'Session was not found'
    return found
  }

  class Channel {
    constructor() {
      this.id = nextChannel++
      this.onmessage = null
      channels.set(this.id, this)
    }
    toJSON() {
      return { __bvzChannel: this.id }
    }
  }

  const builtIn = {
    get_engine_settings: () => clone(settings),
    save_engine_settings: (args) => {
      settings = clone(args.next)
      return null
    },
    provider_status: () => clone(data.provider),
    list_models: () => clone(data.models),
    sync_auto_model_routing: () => null,
    auto_configure_profiles: () => [],
    warm_model: () => null,
    test_model: (args) => ({ ok: true, latencyMs: 1234, response: `Hello from ${args.modelName}` }),
    web_search_status: () => ({ configured: false, provider: 'DuckDuckGo' }),
    check_app_update: () => clone(data.appUpdate),
    list_sessions: () => clone(data.sessions),
    list_projects: () => clone(data.projects),
    create_project: (args) => {
      const name = String(args.name).trim()
      if (!name || Array.from(name).length > 100) throw 'Invalid project name or workspace'
      const project = { id: `project-${nextId++}`, name, workspacePath: String(args.workspacePath).trim() }
      data.projects.unshift(project)
      return clone(project)
    },
    delete_project: (args) => {
      const before = data.projects.length
      data.projects = data.projects.filter((p) => p.id !== args.id)
      if (data.projects.length === before) throw 'Project was not found'
      for (const s of data.sessions) if (s.projectId === args.id) s.projectId = null
      return null
    },
    assign_session_project: (args) => {
      if (args.projectId != null && !data.projects.some((p) => p.id === args.projectId)) throw 'Project was not found'
      session(args.sessionId).projectId = args.projectId ?? null
      return null
    },
    delete_session: (args) => {
      session(args.id)
      data.sessions = data.sessions.filter((s) => s.id !== args.id)
      return null
    },
    clear_sessions: (args) => {
      if (args.confirmation !== CLEAR_CONFIRMATION) throw 'Full history deletion requires explicit confirmation'
      const count = data.sessions.length
      data.sessions = []
      return count
    },
    list_engineering_objectives: () => clone(data.objectives),
    list_engineering_tasks: (args) => clone(data.tasks[args.objectiveId] ?? []),
    delete_engineering_objective: (args) => {
      data.objectives = data.objectives.filter((o) => o.id !== args.objectiveId)
      return null
    },
    refresh_project_index: (args) => ({ workspacePath: args.workspacePath, totalFiles: 42, changedFiles: 3, removedFiles: 1 }),
    workspace_git_info: () => ({ branch: 'main', changedFiles: 2, isRepository: true }),
    list_permission_events: () => clone(data.permissionEvents),
    get_access_settings: () => clone(data.access),
    set_access_mode: (args) => {
      if (args.mode !== 'selected' && args.mode !== 'full') throw 'Unknown access mode'
      data.access.mode = args.mode
      log('access', args.mode, 'workspace policy')
      return clone(data.access)
    },
    add_access_folder: (args) => {
      if (args.path === '/') throw 'Choose a non-sensitive folder rather than the filesystem root'
      if (!data.access.selectedFolders.includes(args.path)) data.access.selectedFolders.push(args.path)
      data.access.selectedFolders.sort()
      log('access', 'folder added', args.path)
      return clone(data.access)
    },
    remove_access_folder: (args) => {
      if (!data.access.selectedFolders.includes(args.path)) throw 'Folder was not in the selected list'
      data.access.selectedFolders = data.access.selectedFolders.filter((f) => f !== args.path)
      log('access', 'folder removed', args.path)
      return clone(data.access)
    },
    get_app_access_settings: () => clone(data.appAccess),
    set_app_access_mode: (args) => {
      if (args.mode !== 'selected' && args.mode !== 'full') throw 'Unknown application access mode'
      data.appAccess.mode = args.mode
      log('application access', args.mode, 'application policy')
      return clone(data.appAccess)
    },
    set_app_grant: (args) => {
      if (!data.apps.some((a) => a.installed && a.id === args.appId)) throw 'Choose an installed application from the list'
      const granted = new Set(data.appAccess.selectedApps)
      if (args.allowed) granted.add(args.appId)
      else granted.delete(args.appId)
      data.appAccess.selectedApps = [...granted].sort()
      log('application access', args.allowed ? 'allowed' : 'revoked', args.appId)
      return clone(data.appAccess)
    },
    list_supported_apps: () => clone(data.apps),
    list_grants: () => clone(data.grants),
    revoke_grant: (args) => {
      if (!data.grants.some((g) => g.id === args.id)) throw 'Grant was not active'
      data.grants = data.grants.filter((g) => g.id !== args.id)
      log('grant', 'revoked', 'scoped approval')
      return null
    },
    revoke_all_grants: () => {
      const count = data.grants.length
      data.grants = []
      log('grant', 'revoked', `${count} scoped approvals`)
      return count
    },
    mac_permissions_status: () => clone(data.computerAccess),
    open_permission_settings: (args) => {
      if (!data.computerAccess.some((p) => p.id === args.id)) throw 'Unknown permission'
      return null
    },
    network_activity: (args) => clone(data.networkActivity.slice(0, args.limit ?? 200)),
    save_session: (args) => {
      const entry = {
        id: `session-${nextId++}`,
        workspacePath: args.workspacePath,
        modelName: args.modelName,
        task: args.task,
        answer: args.answer,
        createdAt: new Date().toISOString(),
        projectId: args.projectId ?? null,
        promptVersion: 'test-prompts',
      }
      data.sessions.unshift(entry)
      return clone(entry)
    },
    update_session_answer: (args) => {
      session(args.id).answer = args.answer
      return null
    },
    stop_task: () => true,
    set_window_theme: () => null,
    vision_status: () => clone(data.visionStatus),
    image_generator_status: () => clone(data.generatorStatus),
    cancel_image_job: () => false,
    run_task: async (args, fake) => {
      for (const message of data.taskProgress) fake.send(args.onProgress, message)
      return clone(data.taskResult)
    },
    // A terminal that echoes what is typed; "exit\r" ends the session. Like a real shell,
    // it prints its prompt before the open call has answered.
    terminal_open: (args, fake) => {
      data.terminals = (data.terminals ?? 0) + 1
      const id = `term-${String(data.terminals)}`
      fake.emit('terminal://data', { id: 'other-session', data: 'not ours ' })
      fake.emit('terminal://data', { id, data: '$ ' })
      return id
    },
    terminal_write: (args, fake) => {
      fake.emit('terminal://data', { id: args.id, data: args.data === '\r' ? '\r\n' : args.data })
      data.typed = (data.typed ?? '') + args.data
      if (data.typed.endsWith('exit\r')) fake.emit('terminal://exit', args.id)
      return null
    },
    terminal_resize: () => null,
    terminal_ack: () => null,
    // Nothing runs in the fake terminal's foreground unless a test says what does.
    terminal_command: () => data.terminalCommand ?? null,
    terminal_sessions: () => clone(data.keptTerminals ?? []),
    terminal_attach: () => null,
    // The real one redacts; a test that needs that sets its own handler.
    redact_text: (args) => String(args.text ?? ''),
    // The browser panel: opening takes the address as typed (a scheme is added when missing)
    // and every change is announced as the real panel does.
    browser_status: () => [clone(data.browser), clone(data.siteApprovals)],
    browser_open: (args, fake) => {
      const typed = String(args.url ?? '').trim()
      if (/^bvz:/i.test(typed)) throw "That address is Brindlecot Vuzi's own interface and cannot open in the browser panel"
      const url = typed === '' ? data.browser.url || 'about:blank' : /^([a-z][a-z0-9+.-]*:\/\/|about:)/i.test(typed) ? typed : `http://${typed}`
      data.browser = { ...data.browser, open: true, visible: true, url, title: data.pageTitles?.[url] ?? '' }
      fake.emit('browser://state', clone(data.browser))
      return clone(data.browser)
    },
    browser_history: (args, fake) => {
      if (!['back', 'forward', 'reload', 'stop'].includes(args.action)) throw 'Unknown browser action'
      if (!data.browser.open) throw 'The browser panel is not open'
      data.browser.loading = args.action === 'reload'
      fake.emit('browser://state', clone(data.browser))
      return clone(data.browser)
    },
    browser_set_bounds: () => null,
    browser_set_visible: (args, fake) => {
      data.browser.visible = args.visible === true && data.browser.open
      fake.emit('browser://state', clone(data.browser))
      return clone(data.browser)
    },
    browser_close: (args, fake) => {
      data.browser = { ...CLOSED_BROWSER }
      fake.emit('browser://state', clone(data.browser))
      return clone(data.browser)
    },
    browser_screenshot: () => {
      if (!data.browser.open) throw 'The browser panel is not open'
      data.captures = (data.captures ?? 0) + 1
      return { path: `/home/u/.local/share/com.brindlecot.code/artifacts/browser-${data.captures}.png`, dataUrl: PIXEL_PNG }
    },
    browser_site_decision: (args) => {
      if (!['once', 'always', 'deny'].includes(args.decision)) throw 'Unknown site decision'
      const before = data.siteApprovals.length
      data.siteApprovals = data.siteApprovals.filter((a) => a.id !== args.id)
      if (data.siteApprovals.length === before) throw 'This site approval is no longer pending'
      return null
    },
    terminal_close: () => null,
    list_waiting_commands: () => clone(data.waitingCommands ?? []),
    'plugin:dialog|open': () => options.dialogResult ?? null,
    'plugin:dialog|save': () => options.dialogResult ?? null,
  }

  const fake = {
    calls,
    data,
    get settings() {
      return settings
    },
    Channel,
    async invoke(name, args = {}) {
      // Arguments cross the boundary as JSON, channels included.
      const wire = JSON.parse(JSON.stringify(args))
      calls.push({ name, args: wire })
      const handler = options.handlers?.[name] ?? builtIn[name]
      if (!handler) throw `Command ${name} not found`
      return handler(wire, fake)
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(handler)
      return () => listeners.get(event)?.delete(handler)
    },
    /** Sends a broadcast event to the page. */
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload })
    },
    /** Delivers a message to a channel by the id it was sent with. */
    send(ref, value) {
      const id = typeof ref === 'object' && ref !== null ? ref.__bvzChannel : ref
      channels.get(id)?.onmessage?.(value)
    },
  }
  return fake
}

/** Installs a fake as window.__BVZ__ and returns it. */
export function installFakeBridge(win = globalThis, options = {}) {
  const fake = createFakeBridge(options)
  win.__BVZ__ = fake
  return fake
}

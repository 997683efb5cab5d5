// A stand-in for the desktop shell's page object, with the same contract:
// invoke / Channel / listen and the two dialog commands. Used by unit tests and
// when the built page is served in an ordinary browser for checks.

const DEFAULT_SETTINGS = { interfaceLanguage: 'en' }

/**
 * @param {{ settings?: object, handlers?: Record<string, (args: any, fake: any) => any>, dialogResult?: any }} [options]
 */
export function createFakeBridge(options = {}) {
  let nextChannel = 1
  /** @type {Map<number, any>} */
  const channels = new Map()
  /** @type {Map<string, Set<Function>>} */
  const listeners = new Map()
  const calls = []
  let settings = { ...DEFAULT_SETTINGS, ...(options.settings ?? {}) }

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
    get_engine_settings: () => structuredClone(settings),
    save_engine_settings: (args) => {
      settings = structuredClone(args.next)
      return null
    },
    provider_status: () => ({ provider: 'ollama', available: false, detail: 'Ollama is not running' }),
    'plugin:dialog|open': () => options.dialogResult ?? null,
    'plugin:dialog|save': () => options.dialogResult ?? null,
  }

  const fake = {
    calls,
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

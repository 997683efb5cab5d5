// The engine settings panel in Chromium over the fake shell object: a test page
// that holds only the panel is built into a temporary folder and served with the
// desktop page's content policy.
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, renderedAfter, useTestPage } from './harness'
import type { PanelFixture } from './harness/fixture'
import { openPanel, panelCalls } from './harness/panel'


let page: Page
let questions: string[] = []
let answer = true
let promptText: string | undefined

const testPage = useTestPage('engine-settings')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 900 } })

beforeEach(async () => {
  page = await pages.start()
  questions = []
  answer = true
  promptText = undefined
  // Under load the dialog can be reported after the click has returned: cases poll for it.
  page.on('dialog', (d) => {
    questions.push(d.message())
    void (answer ? d.accept(promptText) : d.dismiss())
  })
  page.on('pageerror', (e) => {
    throw e
  })
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

async function open(fixture: PanelFixture) {
  await openPanel(page, testPage.url, fixture, '.es-section')
}

const calls = (name?: string) => panelCalls(page, name)
const sendProgress = (command: string, message: unknown) =>
  page.evaluate(
    ([c, m]) => {
      const held = (window as any).__held[c as string]
      ;(window.__BVZ__ as any).send(held.args.onProgress, m)
    },
    [command, message] as const,
  )
const settle = (command: string, value: unknown, fail = false) =>
  page.evaluate(
    ([c, v, f]) => {
      const held = (window as any).__held[c as string]
      ;(window as any).__held[c as string] = undefined
      if (f) held.reject(v)
      else held.resolve(v)
    },
    [command, value, fail] as const,
  )
const profileCard = (role: string) => page.getByLabel(`${role} profile`, { exact: true })
const switchOf = (name: string) => page.getByRole('switch', { name, exact: true })
const status = () => page.getByRole('status')
const alert = () => page.getByRole('alert')

describe('agent section', () => {
  it('asks before allowing remote endpoints; declining saves nothing, switching off asks nothing', async () => {
    await open({ section: 'agent' })
    const external = switchOf('External AI providers')
    answer = false
    await external.click()
    await expect.poll(() => questions).toEqual(['Allow remote AI endpoints? Source code in prompts would be sent to that provider.'])
    expect(await calls('save_engine_settings')).toEqual([])
    expect(await external.getAttribute('aria-checked')).toBe('false')

    answer = true
    await external.click()
    await expect.poll(() => external.getAttribute('aria-checked')).toBe('true')
    const saved = await calls('save_engine_settings')
    expect(saved).toHaveLength(1)
    expect(saved[0].args.next).toMatchObject({ externalAiProviders: true, autoReview: true, contextBudgetTokens: 16384 })
    expect(Object.keys(saved[0].args.next)).toHaveLength(22)
    await expect.poll(() => status().textContent()).toBe('Saved')

    await external.click()
    await expect.poll(() => external.getAttribute('aria-checked')).toBe('false')
    expect(questions).toHaveLength(2)
  })

  it('sends numbers as typed, shows a refusal and then the stored value again', async () => {
    await open({ section: 'agent' })
    // The fake refuses out-of-range timeouts the way the settings record does.
    await page.evaluate(() => {
      const fake = window.__BVZ__ as any
      const invoke = fake.invoke.bind(fake)
      fake.invoke = async (name: string, args: any) => {
        if (name === 'save_engine_settings' && args.next.commandTimeoutSecs < 10) {
          fake.calls.push({ name, args })
          throw 'Command timeout must be 10 to 3,600 seconds'
        }
        return invoke(name, args)
      }
    })
    const timeout = page.getByRole('spinbutton', { name: 'Command timeout (seconds)' })
    await timeout.fill('5')
    await expect.poll(() => alert().textContent()).toBe('Command timeout must be 10 to 3,600 seconds')
    await expect.poll(() => timeout.inputValue()).toBe('300')
    await timeout.fill('600')
    await expect.poll(() => status().textContent()).toBe('Saved')
    const sent = (await calls('save_engine_settings')).map((c) => c.args.next.commandTimeoutSecs)
    expect(sent).toEqual([5, 600])
    expect(typeof sent[1]).toBe('number')
    expect(await timeout.inputValue()).toBe('600')
  })

  it('announces a saved interface language and shows the labels of the chosen language', async () => {
    await open({ section: 'agent', language: 'es' })
    expect(await switchOf('Revisión automática').textContent()).toContain('Activado')
    await page.getByText('Cómo trabaja el motor autónomo.', { exact: false }).waitFor()
    const announced = page.evaluate(
      () => new Promise((done) => window.addEventListener('interface-language-changed', (e) => done((e as CustomEvent).detail))),
    )
    await page.getByRole('combobox', { name: 'Idioma de la interfaz' }).selectOption('de')
    expect(await announced).toBe('de')
    expect((await calls('save_engine_settings'))[0].args.next.interfaceLanguage).toBe('de')
  })
})

describe('role profiles', () => {
  const stored = {
    role: 'fast',
    providerId: 'ollama',
    baseUrl: '',
    model: 'qwen2.5-coder:7b',
    contextWindow: 16384,
    enabled: true,
    minComplexity: 1,
    loadOnDemand: true,
    strengths: ['tests'],
    weaknesses: [],
    memoryCostMb: 5490,
    priority: 10,
    temperature: 0.20000000298023224,
  }

  it('shows a role without a stored row with its defaults', async () => {
    await open({ profiles: [stored] })
    const deep = profileCard('deep')
    expect(await deep.getByRole('switch', { name: 'Enable deep' }).getAttribute('aria-checked')).toBe('false')
    expect(await deep.getByRole('switch', { name: 'Enable deep' }).textContent()).toContain('Disabled')
    expect(await deep.getByLabel('Minimum complexity').inputValue()).toBe('5')
    expect(await deep.getByLabel('Context window').inputValue()).toBe('16384')
    expect(await deep.getByLabel('Temperature').inputValue()).toBe('0.1')
    expect(await deep.getByLabel('Model').getAttribute('placeholder')).toBe('qwen3-coder:30b')
    expect(await deep.getByRole('button', { name: 'Save deep' }).isDisabled()).toBe(true)
    // A stored row wins over the defaults; its single-precision temperature reads as typed.
    const fast = profileCard('fast')
    expect(await fast.getByLabel('Model').inputValue()).toBe('qwen2.5-coder:7b')
    expect(await fast.getByLabel('Temperature').inputValue()).toBe('0.2')
    expect(await profileCard('smart').getByLabel('Minimum complexity').count()).toBe(0)
  })

  it('saves a cleared temperature as null and then shows the stored profile', async () => {
    await open({ profiles: [stored] })
    const fast = profileCard('fast')
    await fast.getByLabel('Temperature').fill('')
    await fast.getByLabel('Context window').fill('32768')
    await fast.getByRole('button', { name: 'Save fast' }).click()
    await expect.poll(() => status().textContent()).toBe('fast profile saved')
    const [saved] = await calls('save_model_profile')
    expect(saved.args.profile).toEqual({ ...stored, contextWindow: 32768, temperature: null })
    await expect.poll(async () => (await calls('list_model_profiles')).length).toBe(2)
    expect(await fast.getByLabel('Temperature').inputValue()).toBe('')
  })

  it('replaces a refused draft by the stored profile and shows the refusal', async () => {
    await open({
      profiles: [stored],
      failures: { save_model_profile: 'Remote AI endpoints are disabled. Enable External AI providers first.' },
    })
    const smart = profileCard('smart')
    await smart.getByLabel('Provider').selectOption('openai-compatible')
    await smart.getByLabel('Base URL').fill('https://api.example.com/v1')
    await smart.getByLabel('Model').fill('some-model')
    await smart.getByRole('button', { name: 'Save smart' }).click()
    await expect.poll(() => alert().textContent()).toBe('Remote AI endpoints are disabled. Enable External AI providers first.')
    await expect.poll(() => smart.getByLabel('Model').inputValue()).toBe('')
    expect(await smart.getByLabel('Base URL').count()).toBe(0)
    await page.getByText('Remote endpoints are refused while External AI providers is off', { exact: false }).waitFor()
  })

  it('detects installed models, drops drafts and reports the roles configured', async () => {
    await open({ profiles: [stored], hold: ['auto_configure_profiles'] })
    await profileCard('fast').getByLabel('Model').fill('edited')
    await page.getByRole('button', { name: 'Detect installed models' }).click()
    await page.getByText('Detecting installed models…').waitFor()
    await settle('auto_configure_profiles', [stored, { ...stored, role: 'smart' }])
    await expect
      .poll(() => status().textContent())
      .toBe('Configured 2 roles and recommended worker count from installed models')
    await expect.poll(() => profileCard('fast').getByLabel('Model').inputValue()).toBe('qwen2.5-coder:7b')
  })
})

describe('downloads', () => {
  const entry = {
    name: 'qwen2.5-coder:7b',
    parametersB: 7,
    sizeBytes: 4_700_000_000,
    minRamGb: 8,
    role: 'Fast',
    description: 'Good speed and quality for everyday code changes.',
    libraryUrl: 'https://ollama.com/library/qwen2.5-coder',
  }
  const row = (name: string) => page.getByLabel(name, { exact: true })

  it.each([
    { totalMb: 8192, recommended: 1 },
    { totalMb: 8191, recommended: 0 },
  ])('marks a model recommended from its memory minimum: $totalMb MB', async ({ totalMb, recommended }) => {
    await open({ results: { model_catalog: [entry], system_resources: { totalMb, availableMb: 4096, loadedModels: [] } } })
    await row(entry.name).waitFor()
    expect(await row(entry.name).getByText('Recommended', { exact: true }).count()).toBe(recommended)
    expect(await row(entry.name).textContent()).toContain(
      'Good speed and quality for everyday code changes. · about 4.7 GB download · 8 GB RAM minimum · Fast',
    )
  })

  it('downloads with progress, turns the row Installed and reloads models and profiles', async () => {
    await open({ results: { model_catalog: [entry] }, hold: ['pull_model'] })
    const mine = row(entry.name)
    await mine.getByRole('button', { name: 'Download' }).click()
    await expect.poll(() => questions).toEqual([
      'Download qwen2.5-coder:7b (4.7 GB) through Ollama? The model files will be stored locally on this computer.',
    ])
    await mine.getByText('Starting download…').waitFor()
    expect(await mine.getByRole('progressbar').count()).toBe(0)

    await sendProgress('pull_model', { status: 'pulling 2af3b81862c6', completed: 3, total: 4 })
    await mine.getByText('pulling 2af3b81862c6 · 75%').waitFor()
    const bar = mine.getByRole('progressbar', { name: 'qwen2.5-coder:7b download progress' })
    expect(await bar.getAttribute('value')).toBe('75')

    await sendProgress('pull_model', { status: 'verifying sha256 digest', completed: null, total: null })
    await mine.getByText('verifying sha256 digest', { exact: true }).waitFor()
    expect(await mine.getByRole('progressbar').count()).toBe(0)
    // A message the bridge refuses leaves the last one on screen.
    await sendProgress('pull_model', { status: 'x'.repeat(100), completed: 1, total: 2 })
    expect(await mine.getByText('verifying sha256 digest', { exact: true }).count()).toBe(1)

    const before = (await calls('list_model_profiles')).length
    await page.evaluate(() =>
      (window as any).__setResult('list_models', [{ name: 'qwen2.5-coder:7b', size: 4683087522, modified_at: null, digest: null }]),
    )
    await settle('pull_model', null)
    await mine.getByText('Installed', { exact: true }).waitFor()
    await expect.poll(() => status().textContent()).toBe('qwen2.5-coder:7b downloaded')
    expect((await calls('list_model_profiles')).length).toBe(before + 1)
    expect((await calls('check_model_updates')).length).toBe(2)
    expect((await calls('pull_model'))[0].args.modelName).toBe('qwen2.5-coder:7b')
  })

  it('cancels from the row, shows the refusal and allows the next download', async () => {
    const other = { ...entry, name: 'gpt-oss:20b', minRamGb: 16, sizeBytes: 14_000_000_000 }
    await open({ results: { model_catalog: [entry, other] }, hold: ['pull_model'] })
    await row(entry.name).getByRole('button', { name: 'Download' }).click()
    expect(await row(other.name).getByRole('button', { name: 'Download' }).isDisabled()).toBe(true)
    await row(entry.name).getByRole('button', { name: 'Cancel' }).click()
    await expect.poll(async () => (await calls('cancel_model_download')).length).toBe(1)
    await settle('pull_model', 'Model download canceled', true)
    await expect.poll(() => alert().textContent()).toBe('Model download canceled')
    await expect.poll(() => row(other.name).getByRole('button', { name: 'Download' }).isDisabled()).toBe(false)
    expect(await row(entry.name).getByRole('button', { name: 'Download' }).count()).toBe(1)
  })

  it('refuses to start while the server is down and links to its download page', async () => {
    await open({
      results: { model_catalog: [entry], provider_status: { provider: 'ollama', available: false, detail: 'not running' } },
      failures: { list_models: 'Ollama is not running on localhost' },
    })
    await row(entry.name).getByRole('button', { name: 'Download' }).click()
    await expect.poll(() => alert().textContent()).toBe('Error: Start Ollama before downloading a model.')
    expect(questions).toEqual([])
    expect(await calls('pull_model')).toEqual([])
    await page.getByText('Installed-model list is unavailable until Ollama is running.').waitFor()
    await page.getByRole('link', { name: 'Get Ollama' }).click()
    await expect.poll(async () => (await calls('open_external_url'))[0]?.args.url).toBe('https://ollama.com/download')
  })

  it('shows a refused download-page link in the error line', async () => {
    await open({
      results: { provider_status: { provider: 'ollama', available: false, detail: 'not running' } },
      failures: { open_external_url: 'No application is set to open web links' },
    })
    await page.getByRole('link', { name: 'Get Ollama' }).click()
    await expect.poll(() => alert().textContent()).toBe('No application is set to open web links')
  })

  it('updates an outdated model after confirmation', async () => {
    await open({
      results: {
        list_models: [{ name: 'llama3.1:8b', size: 4_900_000_000, modified_at: null, digest: 'abc' }],
        check_model_updates: [
          { name: 'llama3.1:8b', currentDigest: 'abc', latestDigest: 'sha256:def', status: 'update_available', detail: 'A newer Ollama manifest is available' },
          { name: 'other:1b', currentDigest: 'x', latestDigest: null, status: 'unavailable', detail: 'Could not check the Ollama registry' },
        ],
      },
      hold: ['update_model'],
    })
    const update = page.getByLabel('llama3.1:8b update')
    await update.getByRole('button', { name: 'Update' }).click()
    await expect.poll(() => questions).toEqual(['Update llama3.1:8b? Ollama will download the new model files to this computer.'])
    await sendProgress('update_model', { status: 'pulling manifest', completed: 1, total: 2 })
    await update.getByText('pulling manifest · 50%').waitFor()
    await settle('update_model', null)
    await expect.poll(() => status().textContent()).toBe('llama3.1:8b updated')
    expect(await page.getByLabel('other:1b update').textContent()).toContain('Check unavailable')
  })
})

describe('installed models', () => {
  it('draws no card of its own for them: no per-model test, warm-up or unload', async () => {
    await open({
      results: {
        list_models: [{ name: 'gpt-oss:20b', size: 13_780_000_000, modified_at: null, digest: null }],
        system_resources: { totalMb: 32768, availableMb: 20480, loadedModels: [] },
      },
    })
    await page.getByText('20 GB available of 32 GB · loaded: none').waitFor()
    await page.locator('.es-profiles').waitFor()
    expect(await page.getByText('Installed models', { exact: true }).count()).toBe(0)
    expect(await page.getByLabel('gpt-oss:20b installed', { exact: true }).count()).toBe(0)
    for (const name of ['Test model', 'Warm up', 'Unload']) {
      expect(await page.getByRole('button', { name, exact: true }).count()).toBe(0)
    }
    expect(await calls('warm_model')).toEqual([])
  })
})

describe('permissions section', () => {
  const taskGrant = { id: 'g1', scope: 'task', subject: 'task-7', capability: 'validate', maxRisk: 'R2', createdAt: '2026-01-02 03:04:05' }
  const siteGrant = { id: 'g2', scope: 'site', subject: 'https://docs.example', capability: 'browser', maxRisk: 'R3', createdAt: '2026-01-01 00:00:00' }
  const machineGrant = { id: 'g3', scope: 'capability', subject: 'machine', capability: '*', maxRisk: 'R1', createdAt: '2025-12-31 23:59:59' }
  const grantsCard = () => page.getByLabel('Remembered approvals')

  it('lists grants, revokes one and then all after the confirmation', async () => {
    await open({ section: 'permissions', grants: [taskGrant, siteGrant, machineGrant] })
    const rows = grantsCard().locator('.grant-row')
    await expect.poll(() => rows.count()).toBe(3)
    expect(await rows.nth(0).locator('strong').textContent()).toBe('validate · up to R2 (Project write)')
    expect(await rows.nth(0).locator('.es-row-hint').textContent()).toBe('Task task-7 · 2026-01-02 03:04:05')
    expect(await rows.nth(1).locator('strong').textContent()).toBe('Browser · agent may use https://docs.example')
    expect(await rows.nth(1).locator('.es-row-hint').textContent()).toBe('Website approval · 2026-01-01 00:00:00')
    expect(await rows.nth(2).locator('.es-row-hint').textContent()).toBe('This machine · 2025-12-31 23:59:59')

    await rows.nth(0).getByRole('button', { name: 'Revoke' }).click()
    await expect.poll(() => rows.count()).toBe(2)
    await expect.poll(() => status().textContent()).toBe('Revoke')
    expect((await calls('revoke_grant'))[0].args).toEqual({ id: 'g1' })

    answer = false
    await grantsCard().getByRole('button', { name: 'Revoke all' }).click()
    await expect.poll(() => questions).toEqual(['Revoke all remembered permissions?'])
    expect(await calls('revoke_all_grants')).toEqual([])

    answer = true
    await grantsCard().getByRole('button', { name: 'Revoke all' }).click()
    await expect.poll(() => status().textContent()).toBe('Revoke 2')
    await grantsCard().getByText('No remembered approvals. Each action asks when the policy requires it.').waitFor()
    expect(await grantsCard().getByRole('button', { name: 'Revoke all' }).count()).toBe(0)
  })

  it('shows a failed revocation, reloads, and speaks the chosen language', async () => {
    await open({ section: 'permissions', language: 'de', grants: [taskGrant], failures: { revoke_grant: 'Grant was not active' } })
    await page.getByRole('heading', { name: 'Berechtigungen' }).waitFor()
    await grantsCard().getByRole('button', { name: 'Widerrufen', exact: true }).click()
    await expect.poll(() => alert().textContent()).toBe('Grant was not active')
    await expect.poll(async () => (await calls('list_grants')).length).toBe(2)
    await page.getByRole('heading', { name: 'Computerzugriff (Linux)' }).waitFor()
    await page.getByRole('heading', { name: 'Netzwerkaktivität' }).waitFor()
  })

  it('a failed grant list shows the empty hint and no error', async () => {
    await open({ section: 'permissions', failures: { list_grants: 'Engine database unavailable', network_activity: 'x' } })
    await grantsCard().getByText('No remembered approvals. Each action asks when the policy requires it.').waitFor()
    await page.getByText('No network requests yet.').waitFor()
    expect(await page.locator('.settings-error').textContent()).toBe('')
  })

  it('draws the computer-access rows and opens the settings of one', async () => {
    await open({
      section: 'permissions',
      results: {
        mac_permissions_status: [
          { id: 'accessibility', name: 'Accessibility', state: 'granted', neededFor: 'Controlling other apps' },
          { id: 'automation', name: 'Automation', state: 'on_first_use', neededFor: 'Sending commands' },
          { name: 'No id', state: 'missing' },
          { id: 'full_disk', name: 'Full Disk Access', state: 'missing', neededFor: 'Reading protected folders' },
          {
            id: 'screen_recording',
            name: 'Screen Recording',
            state: 'unavailable',
            neededFor: 'Capturing other apps',
            detail: 'No desktop portal on this session can take a screenshot',
          },
        ],
      },
      hold: ['open_permission_settings'],
    })
    const rows = page.locator('.permission-row')
    await expect.poll(() => rows.count()).toBe(4)
    expect(await rows.nth(3).locator('.permission-state.unavailable').textContent()).toBe('Unavailable')
    expect(await rows.nth(3).locator('.permission-detail').textContent()).toBe(
      'No desktop portal on this session can take a screenshot',
    )
    expect(await rows.nth(0).locator('.es-row-title').textContent()).toBe('Accessibility · Granted')
    expect(await rows.nth(1).locator('.permission-state').textContent()).toBe('Asked by the desktop each time')
    expect(await rows.nth(2).locator('.permission-state.missing').textContent()).toBe('Not granted')
    expect(await rows.nth(2).locator('.es-row-hint').textContent()).toBe('Reading protected folders')
    const colours = await page.evaluate(() =>
      ['granted', 'missing'].map((s) => getComputedStyle(document.querySelector(`.permission-state.${s}`)!).color),
    )
    expect(colours[0]).not.toBe(colours[1])

    await rows.nth(2).getByRole('button', { name: 'Open settings' }).click()
    await expect.poll(() => rows.nth(0).getByRole('button', { name: 'Open settings' }).isDisabled()).toBe(true)
    await settle('open_permission_settings', null)
    await expect.poll(() => status().textContent()).toBe('Opened the desktop settings')
    expect((await calls('open_permission_settings'))[0].args).toEqual({ id: 'full_disk' })

    await page.evaluate(() => (window as any).__setResult('mac_permissions_status', []))
    await page.getByRole('button', { name: 'Refresh status' }).click()
    await expect.poll(() => rows.count()).toBe(0)
  })

  it('lists network activity twelve at a time', async () => {
    const entries = Array.from({ length: 14 }, (_, i) => ({
      method: 'GET',
      destination: `https://registry.example/v2/item-${i}`,
      host: 'registry.example',
      purpose: 'Model update check',
      status: i === 0 ? null : 200,
      durationMs: 40 + i,
      at: '2026-03-04T05:06:07.000Z',
    }))
    await open({ section: 'permissions', results: { network_activity: [...entries, { destination: 'no time' }] } })
    const rows = page.locator('.network-row')
    await expect.poll(() => rows.count()).toBe(12)
    expect(await rows.nth(0).locator('strong').textContent()).toBe('GET https://registry.example/v2/item-0')
    const local = await page.evaluate(() => new Date('2026-03-04T05:06:07.000Z').toLocaleString())
    expect(await rows.nth(0).locator('.es-row-hint').textContent()).toBe(`Model update check · no response · 40 ms · ${local}`)
    expect(await rows.nth(1).locator('.es-row-hint').textContent()).toContain('· 200 · 41 ms ·')
    expect((await calls('network_activity'))[0].args).toEqual({ limit: 200 })

    await page.getByRole('button', { name: 'Show all 14' }).click()
    await expect.poll(() => rows.count()).toBe(14)
    await page.getByRole('button', { name: 'Show fewer' }).click()
    await expect.poll(() => rows.count()).toBe(12)

    await page.evaluate(() => (window as any).__setResult('network_activity', []))
    await page.getByRole('button', { name: 'Refresh', exact: true }).click()
    await page.getByText('No network requests yet.').waitFor()
  })
})

describe('card layout', () => {
  // Every card keeps its content off its border, as the App memory card does.
  const insets = (label: string) =>
    page.getByLabel(label, { exact: true }).evaluate((card) => {
      const box = card.getBoundingClientRect()
      const inner = Array.from(card.children).map((c) => c.getBoundingClientRect())
      return {
        left: Math.min(...inner.map((r) => r.left)) - box.left,
        right: box.right - Math.max(...inner.map((r) => r.right)),
        top: Math.min(...inner.map((r) => r.top)) - box.top,
        bottom: box.bottom - Math.max(...inner.map((r) => r.bottom)),
      }
    })

  it.each([
    ['processes', ['Processes', 'Browser smoke check']],
    ['permissions', ['Computer access (Linux)', 'Network activity', 'Remembered approvals']],
    ['agent', ['Web search settings', 'Vercel settings']],
  ] as const)('pads the %s cards', async (section, labels) => {
    await open({ section, workspace: '/work/shop', results: { list_processes: [], memory_report: { coreMb: 80, webviewMb: 220.5, totalMb: 300.5, webviewProcesses: 1, targetIdleMb: 200, targetSessionMb: 300, note: 'Measured.' } } })
    for (const label of labels) {
      await page.getByLabel(label, { exact: true }).waitFor()
      const inset = await insets(label)
      for (const side of Object.values(inset)) expect(side, `${label}: ${JSON.stringify(inset)}`).toBeGreaterThanOrEqual(8)
    }
  })

  // Buttons side by side keep a gap between them, and so do buttons that wrapped onto a row of their own.
  const buttonGaps = (label: string) =>
    page.getByLabel(label, { exact: true }).evaluate((card) => {
      const rects = Array.from(card.querySelectorAll('.es-buttons')).map((row) =>
        Array.from(row.querySelectorAll('button')).map((b) => b.getBoundingClientRect()),
      )
      const gaps: number[] = []
      for (const row of rects)
        for (let i = 1; i < row.length; i++) {
          const [a, b] = [row[i - 1], row[i]]
          gaps.push(Math.abs(a.top - b.top) < 1 ? b.left - a.right : b.top - a.bottom)
        }
      return gaps
    })

  it.each([
    ['learning', 'Benchmarks', 900],
    ['memory', 'Memory', 900],
    ['memory', 'Memory', 560],
  ] as const)('keeps the %s buttons of %s apart at %i px', async (section, label, width) => {
    await page.setViewportSize({ width, height: 900 })
    await open({ section, workspace: '/work/shop' })
    await page.getByLabel(label, { exact: true }).getByRole('button').first().waitFor()
    const gaps = await buttonGaps(label)
    expect(gaps.length).toBeGreaterThan(0)
    for (const gap of gaps) expect(gap, JSON.stringify(gaps)).toBeGreaterThanOrEqual(6)
  })

  it("sets a smoke check's verdict apart from its detail", async () => {
    const report = {
      passed: false,
      title: '',
      url: 'http://localhost:5173/',
      browser: null,
      checks: [{ name: 'HTTP', passed: false, detail: "Couldn't connect to server" }],
      consoleErrors: [],
      failedRequests: [],
      screenshots: [],
    }
    await open({ section: 'processes', workspace: '/work/shop', results: { list_processes: [], browser_smoke: report } })
    await page.getByRole('button', { name: 'Run smoke check' }).click()
    const row = page.locator('.smoke-report .validation-row')
    await row.waitFor()
    const [detail, verdict] = await row.locator('span').evaluateAll((spans) => spans.map((s) => s.getBoundingClientRect()))
    expect(await row.locator('span').last().textContent()).toBe('FAIL')
    expect(verdict.left - detail.right).toBeGreaterThanOrEqual(8)
  })

  it('lays the smoke check out as labelled fields and marks memory over its target', async () => {
    await open({ section: 'processes', workspace: '/work/shop', results: { list_processes: [], memory_report: { coreMb: 80, webviewMb: 220.5, totalMb: 300.5, webviewProcesses: 1, targetIdleMb: 200, targetSessionMb: 300, note: 'Measured.' } } })
    const url = page.getByLabel('Browser smoke check URL')
    const texts = page.getByLabel('Text that must appear (optional, comma separated)')
    await url.waitFor()
    const [a, b, button] = await Promise.all([
      url.boundingBox(),
      texts.boundingBox(),
      page.getByRole('button', { name: 'Run smoke check' }).boundingBox(),
    ])
    // Side by side at this width, neither over the other, the button below both.
    expect(a!.x + a!.width).toBeLessThanOrEqual(b!.x)
    expect(button!.y).toBeGreaterThanOrEqual(Math.max(a!.y + a!.height, b!.y + b!.height))
    const colours = await page.locator('.memory-over').evaluate((el) => [
      getComputedStyle(el).color,
      getComputedStyle(el.closest('.memory-card')!).color,
    ])
    expect(colours[0]).not.toBe(colours[1])
  })
})

describe('project memory section', () => {
  const ws = '/work/shop'
  const note = (i: number, kind = 'decision') => ({
    id: `m${i}`,
    workspacePath: ws,
    kind,
    title: `Note ${i}`,
    body: `Body ${i}`,
    source: 'user',
    createdAt: '2026-01-01 10:00:00',
    updatedAt: '2026-01-01 10:00:00',
  })
  const analyzed = {
    name: 'shop',
    description: '',
    projectType: 'web application',
    languages: [['typescript', 4]],
    frameworks: ['React', 'Vite'],
    packageManager: 'pnpm',
    runtimes: ['Node.js'],
    databases: ['PostgreSQL'],
    targets: ['web'],
    deployment: [],
    manifests: ['package.json'],
    entryPoints: ['src/main.tsx'],
    testLocations: ['src'],
    migrations: [],
    schemaFiles: [],
    authLocations: [],
    apiLocations: [],
    instructionFiles: ['AGENTS.md'],
    topLevelDirectories: ['src'],
    commands: ['pnpm run test'],
    conventions: [],
  }
  const memoryCard = () => page.getByLabel('Memory', { exact: true })
  const identityCard = () => page.getByLabel('Project identity', { exact: true })

  it('shows only the warning without a workspace', async () => {
    await open({ section: 'memory', workspace: '' })
    await page.getByText('Choose an active workspace in General to inspect its Project Brain.').waitFor()
    expect(await page.getByRole('button').count()).toBe(0)
    expect((await calls()).filter((c) => c.name !== 'get_engine_settings')).toEqual([])
  })

  it('lists 60 of 80 notes, analyzes, and reloads after every action', async () => {
    await open({ section: 'memory', workspace: ws, memory: Array.from({ length: 80 }, (_, i) => note(i)), analyzed })
    await memoryCard().getByText('Memory · 80 entries').waitFor()
    expect(await page.getByRole('button', { name: /^Delete memory / }).count()).toBe(60)
    expect(await memoryCard().getByText('[decision] Note 0').count()).toBe(1)
    expect(await identityCard().locator('strong').textContent()).toBe('Not analyzed yet')
    expect(await identityCard().getByText('Analyze to detect languages, frameworks, commands, entry points, auth and tests.').count()).toBe(1)
    // The resume summary is not served here: its card is simply absent.
    expect(await page.getByText('Where you left off').count()).toBe(0)
    const loads = async () => (await calls('list_project_memory')).length
    expect(await loads()).toBe(1)
    expect((await calls('get_project_brain'))[0].args).toEqual({ workspacePath: ws })
    expect((await calls('list_project_memory'))[0].args).toEqual({ workspacePath: ws, kind: null })

    await page.getByRole('button', { name: 'Analyze project' }).click()
    await expect.poll(() => status().textContent()).toBe('Project analyzed')
    await expect.poll(() => identityCard().locator('strong').textContent()).toBe('shop · web application')
    expect(await identityCard().getByText('React, Vite · pnpm · PostgreSQL').count()).toBe(1)
    const terms = await identityCard().locator('dt').allTextContents()
    expect(terms).toEqual(['Commands', 'Entry points', 'Tests', 'Instructions'])
    expect(await identityCard().locator('dd').first().textContent()).toBe('pnpm run test')
    expect(await loads()).toBe(2)

    await page.getByRole('button', { name: 'Delete memory Note 3', exact: true }).click()
    await memoryCard().getByText('Memory · 79 entries').waitFor()
    expect((await calls('delete_project_memory'))[0].args).toEqual({ id: 'm3', workspacePath: ws })

    await page.getByRole('button', { name: 'Compact' }).click()
    await expect.poll(() => status().textContent()).toBe('Compacted 0 old session summaries')
    expect(await loads()).toBe(4)
  })

  it('adds a note, empties the fields and keeps the kind; busy disables the buttons', async () => {
    await open({ section: 'memory', workspace: ws, hold: ['add_project_memory'] })
    const kind = page.getByRole('combobox', { name: 'Memory kind' })
    expect(await kind.locator('option').allTextContents()).toEqual([
      'decision', 'convention', 'command', 'known_issue', 'failure', 'architecture', 'security_note', 'session_summary',
    ])
    expect(await kind.inputValue()).toBe('decision')
    const add = page.getByRole('button', { name: 'Add', exact: true })
    const title = page.getByRole('textbox', { name: 'Memory title' })
    expect(await title.getAttribute('placeholder')).toBe('DEC-018 Decimal quantities')
    expect(await page.getByRole('textbox', { name: 'Memory body' }).getAttribute('placeholder')).toBe('What was decided and why')
    expect(await add.isDisabled()).toBe(true)
    await title.fill('   ')
    expect(await add.isDisabled()).toBe(true)

    await kind.selectOption('known_issue')
    await title.fill(' Flaky CI ')
    await page.getByRole('textbox', { name: 'Memory body' }).fill('Retry once')
    await add.click()
    await expect.poll(() => page.evaluate(() => Boolean(window.__held.add_project_memory))).toBe(true)
    for (const name of ['Add', 'Analyze project', 'Compact']) expect(await page.getByRole('button', { name, exact: true }).isDisabled()).toBe(true)
    expect((await calls('add_project_memory'))[0].args).toEqual({ workspacePath: ws, kind: 'known_issue', title: ' Flaky CI ', body: 'Retry once' })
    await settle('add_project_memory', { id: 'x' })
    await expect.poll(() => status().textContent()).toBe('Saved to project memory')
    await expect.poll(() => title.inputValue()).toBe('')
    expect(await kind.inputValue()).toBe('known_issue')
    expect(await page.getByRole('button', { name: 'Analyze project' }).isDisabled()).toBe(false)
    await expect.poll(async () => (await calls('list_project_memory')).length).toBe(2)

    // A refused add empties the fields too and shows the sentence.
    await title.fill('x')
    await add.click()
    await expect.poll(() => page.evaluate(() => Boolean(window.__held.add_project_memory))).toBe(true)
    await settle('add_project_memory', 'Memory needs a title up to 300 characters and a body up to 8,000', true)
    await expect.poll(() => alert().textContent()).toBe('Memory needs a title up to 300 characters and a body up to 8,000')
    expect(await title.inputValue()).toBe('')
  })

  it('clears only with the typed phrase', async () => {
    await open({ section: 'memory', workspace: ws, memory: [note(1), note(2)] })
    const clear = page.getByRole('button', { name: 'Clear project memory' })
    await memoryCard().getByText('Memory · 2 entries').waitFor()

    // Each question is answered before the next answer is set.
    answer = false
    await clear.click()
    await expect.poll(() => questions.length).toBe(1)
    promptText = ''
    answer = true
    await clear.click()
    await expect.poll(() => questions.length).toBe(2)
    expect(await calls('clear_project_memory')).toEqual([])
    expect(questions[0]).toBe(
      'Clear this project memory? Task history and permissions are kept.\n\nType CLEAR PROJECT MEMORY to confirm:',
    )

    promptText = 'clear project memory'
    await clear.click()
    await expect.poll(() => alert().textContent()).toBe('Type CLEAR PROJECT MEMORY to confirm')
    promptText = 'CLEAR PROJECT MEMORY'
    await clear.click()
    await expect.poll(() => status().textContent()).toBe('Cleared 2 entries')
    await memoryCard().getByText('Memory · 0 entries').waitFor()
    expect(await clear.isDisabled()).toBe(true)
    expect((await calls('clear_project_memory')).map((c) => c.args.confirmation)).toEqual([
      'clear project memory',
      'CLEAR PROJECT MEMORY',
    ])
  })

  it('drops answers that arrive after the workspace changed and shows the resume card', async () => {
    await open({
      section: 'memory',
      workspace: '',
      memory: [note(1)],
      results: {
        project_resume: {
          objective: null,
          nextAction: 'Run the tests',
          failures: ['a', 'b'],
          pendingApprovals: [],
          changedFiles: Array.from({ length: 14 }, (_, i) => `f${i}`),
          processes: ['vite'],
        },
      },
    })
    // Answers for /slow wait until released.
    await page.evaluate(() => {
      const fake = window.__BVZ__ as any
      const invoke = fake.invoke.bind(fake)
      const waiting: (() => void)[] = []
      ;(window as any).__release = () => waiting.splice(0).forEach((go) => go())
      fake.invoke = async (name: string, args: any) => {
        if (args?.workspacePath === '/slow' && name === 'list_project_memory') {
          fake.calls.push({ name, args })
          await new Promise<void>((go) => waiting.push(go))
          ;(window as any).__slowAnswered = true
          return [{ id: 's', workspacePath: '/slow', kind: 'note', title: 'Slow note', body: '', source: 'user', createdAt: '', updatedAt: '' }]
        }
        return invoke(name, args)
      }
    })
    await page.evaluate(() => window.__setWorkspace('/slow'))
    await expect.poll(async () => (await calls('list_project_memory')).length).toBe(1)
    await page.evaluate(() => window.__setWorkspace('/fast'))
    await memoryCard().getByText('Memory · 1 entry').waitFor()
    await page.evaluate(() => (window as any).__release())
    await page.waitForFunction(() => (window as any).__slowAnswered === true)
    await renderedAfter(page)
    expect(await page.getByText('Slow note').count()).toBe(0)
    expect(await memoryCard().getByText('Memory · 1 entry').count()).toBe(1)

    const resume = page.getByLabel('Resume', { exact: true })
    expect(await resume.locator('strong').textContent()).toBe('Where you left off')
    expect(await resume.getByText('No objective yet').count()).toBe(1)
    expect(await resume.locator('p').allTextContents()).toEqual([
      'Next: Run the tests',
      'Failed: a · b',
      'Changed files: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11',
      'Processes: vite',
    ])
  })
})

describe('dev servers section', () => {
  const proc = {
    id: 'p1',
    workspacePath: '/work/shop',
    program: 'npm',
    args: ['run', 'dev'],
    pid: 41,
    status: 'running',
    ports: [5173, 24678],
    ownerTask: null,
    startedAt: '2026-01-01T10:00:00+00:00',
    outputTail: '',
  }
  const memoryReport = { coreMb: 80, webviewMb: 220.5, totalMb: 300.5, webviewProcesses: 1, targetIdleMb: 200, targetSessionMb: 300, note: 'Measured.' }

  it('starts, lists with ports and output, stops and reloads after each', async () => {
    await open({
      section: 'processes',
      workspace: '/work/shop',
      results: { list_processes: [proc], start_dev_server: proc, stop_process: { ...proc, status: 'stopped' }, memory_report: memoryReport },
    })
    const row = page.locator('.memory-row')
    await expect.poll(() => row.locator('strong').textContent()).toBe('npm run dev · running · :5173, :24678')
    expect(await row.locator('pre').textContent()).toBe('(no output yet)')
    await expect.poll(() => page.locator('.memory-over').textContent()).toBe('300.5 MB total')
    await page.getByText('Core 80 MB · web views 220.5 MB (1 process). Measured.').waitFor()
    await page.getByRole('button', { name: 'Start', exact: true }).click()
    await expect.poll(() => status().textContent()).toBe('Started npm run dev')
    expect((await calls('start_dev_server'))[0].args).toEqual({ workspacePath: '/work/shop' })
    await row.getByRole('button', { name: 'Stop' }).click()
    await expect.poll(() => status().textContent()).toBe('Stopped')
    expect((await calls('stop_process'))[0].args).toEqual({ id: 'p1' })
    expect((await calls('list_processes')).length).toBe(3)
  })

  it('shows a refusal, disables Start without a workspace and sends the trimmed smoke texts', async () => {
    await open({
      section: 'processes',
      workspace: '',
      results: { list_processes: [], memory_report: memoryReport },
      failures: { browser_smoke: 'Only localhost pages can be checked' },
    })
    await page.getByText('Choose a workspace first').waitFor()
    expect(await page.getByRole('button', { name: 'Start', exact: true }).isDisabled()).toBe(true)
    await page.getByLabel('Text that must appear (optional, comma separated)').fill(' Welcome ,, Sign in ')
    await page.getByRole('button', { name: 'Run smoke check' }).click()
    await expect.poll(() => alert().textContent()).toBe('Only localhost pages can be checked')
    expect((await calls('browser_smoke'))[0].args).toEqual({ url: 'http://localhost:5173/', expectText: ['Welcome', 'Sign in'] })
  })
})

import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { calls, gotoLive, openApp, renderedAfter, usePages } from './harness'

const h = usePages()

const model = (name: string) => ({ name, size: 1, modified_at: null, digest: null })
const session = (id: string, task: string, projectId: string | null, workspacePath = '') => ({
  id,
  workspacePath,
  modelName: 'gpt-oss:20b',
  task,
  answer: `Answer to ${task}`,
  createdAt: '2026-12-01 10:00:00',
  projectId,
  promptVersion: 'p1',
})
const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
  models: [model('qwen2.5-coder:7b'), model('gpt-oss:20b')],
}
const APPS = [
  { id: 'org.gnome.gedit', name: 'Text Editor', installed: true, path: '/usr/share/applications/org.gnome.gedit.desktop', allowed: false },
  { id: 'gimp', name: 'GIMP', installed: false, path: '', allowed: false },
]

const settingsDialog = () => h.page.getByRole('dialog', { name: 'Settings' })
const openSettings = async (section?: string) => {
  await h.page.getByRole('button', { name: 'Settings' }).click()
  if (section) await settingsDialog().getByRole('button', { name: section, exact: true }).click()
}

describe('start-up', () => {
  it('selects gpt-oss:20b, warms it and shows the server as ready', async () => {
    await openApp(h, { data: ONLINE })
    await h.page.locator('.model-pill').getByText('gpt-oss:20b').waitFor()
    await h.page.locator('.status').getByText('Ready').waitFor()
    expect((await calls(h.page, 'warm_model')).map((c) => c.args)).toEqual([{ modelName: 'gpt-oss:20b' }])
    expect(await calls(h.page, 'sync_auto_model_routing')).toHaveLength(1)
  })

  it('picks a local model that can take actions, marks one run elsewhere, and says when a choice cannot act', async () => {
    const listed = (name: string, capabilities: string[], remote_host: string | null = null) => ({
      ...model(name),
      remote_host,
      remote_model: remote_host ? name.replace(/-cloud$/, '') : null,
      capabilities,
    })
    const models = [
      listed('gemma3:4b', ['completion', 'vision']),
      listed('gpt-oss:20b-cloud', ['completion', 'tools', 'thinking'], 'https://ollama.com:443'),
      listed('qwen2.5-coder:7b', ['completion', 'tools']),
    ]
    await openApp(h, { data: { ...ONLINE, models } })
    await h.page.locator('.model-pill').getByText('qwen2.5-coder:7b').waitFor()
    await openSettings()
    const select = settingsDialog().getByRole('combobox', { name: /^Model/ })
    expect(await select.locator('option').allTextContents()).toEqual([
      'gemma3:4b',
      'gpt-oss:20b-cloud · remote',
      'qwen2.5-coder:7b',
    ])
    const note = settingsDialog().getByText('This model cannot use tools', { exact: false })
    expect(await note.count()).toBe(0)
    await select.selectOption('gemma3:4b')
    await note.waitFor()
    await select.selectOption('gpt-oss:20b-cloud')
    await expect.poll(() => note.count()).toBe(0)
  })

  it('without a server shows the download link and no piped install script', async () => {
    await openApp(h)
    const guide = h.page.locator('.guide')
    await guide.getByText('Connect a local model').waitFor()
    expect(await guide.getByRole('link', { name: 'ollama.com/download' }).getAttribute('href')).toBe('https://ollama.com/download')
    expect(await guide.textContent()).not.toMatch(/curl|\| *sh|brew/)
    expect(await h.page.locator('.status').textContent()).toContain('Offline')
  })

  // The start screen's own steps: start the server, then detect in Settings (or close it,
  // or come back to the window); the frame reads the server again and the steps end in Ready.
  it.each(['detecting installed models', 'closing Settings', 'the window gaining focus'])(
    'notices a server started after the program on %s',
    async (step) => {
      await openApp(h)
      await h.page.locator('.status').getByText('Offline').waitFor()
      await h.page.evaluate((online) => Object.assign((window.__BVZ__ as unknown as { data: object }).data, online), ONLINE)
      if (step === 'the window gaining focus') {
        await h.page.evaluate(() => window.dispatchEvent(new Event('focus')))
      } else {
        await openSettings('Models')
        if (step === 'detecting installed models')
          await settingsDialog().getByRole('button', { name: 'Detect installed models' }).click()
        else await h.page.keyboard.press('Escape')
      }
      await h.page.locator('.status').getByText('Ready').waitFor()
      expect(await h.page.locator('.guide').getByText('Connect a local model').count()).toBe(0)
      if (!(await settingsDialog().count())) await openSettings()
      await settingsDialog().getByRole('button', { name: 'General', exact: true }).click()
      await expect
        .poll(() => settingsDialog().getByRole('combobox', { name: /^Model/ }).locator('option').allTextContents())
        .toEqual(['qwen2.5-coder:7b', 'gpt-oss:20b'])
      expect(await calls(h.page, 'sync_auto_model_routing')).toHaveLength(1)

      // Once ready, coming back to the window reads nothing again.
      const read = (await calls(h.page, 'provider_status')).length
      await h.page.evaluate(() => window.dispatchEvent(new Event('focus')))
      await renderedAfter(h.page)
      expect(await calls(h.page, 'provider_status')).toHaveLength(read)
    },
  )

  it.each([
    [true, 1],
    [false, 0],
  ])('with automatic update checks %s the banner is shown %i times', async (auto, shown) => {
    await openApp(h, {
      settings: { checkAppUpdatesAutomatically: auto },
      data: { appUpdate: { version: '1.1.0', currentVersion: '1.0.9', notes: '', date: null } },
    })
    await h.page.locator('.intro').waitFor()
    await expect.poll(async () => (await calls(h.page, 'get_engine_settings')).length).toBe(1)
    await expect.poll(() => h.page.locator('.update-banner').count()).toBe(shown)
    expect(await calls(h.page, 'check_app_update')).toHaveLength(shown)
    if (!shown) return
    await h.page.getByText('Brindlecot Vuzi 1.1.0 is ready').waitFor()
    await h.page.getByText('A signed application update is available.').waitFor()
    await h.page.getByRole('button', { name: 'Not now' }).click()
    expect(await h.page.locator('.update-banner').count()).toBe(0)
  })
})

describe('sidebar', () => {
  it('deleting the selected project moves its conversations to Other conversations', async () => {
    await openApp(h, {
      data: {
        projects: [
          { id: 'p1', name: 'Website', workspacePath: '/srv/site' },
          { id: 'p2', name: 'Compiler', workspacePath: '' },
        ],
        sessions: [session('s1', 'Fix the header', 'p1'), session('s2', 'Explain monads', null), session('s3', 'Parse it', 'p2')],
      },
    })
    const project = h.page.locator('.project', { hasText: 'Website' })
    await project.getByText('Fix the header').waitFor()
    await project.getByRole('button', { name: /Website/ }).first().click()
    await h.page.getByRole('button', { name: '+ New task in project' }).waitFor()
    const asked: string[] = []
    h.page.on('dialog', (d) => {
      asked.push(d.message())
      void d.accept()
    })
    await h.page.getByRole('button', { name: 'Delete project Website' }).click()
    await expect.poll(() => project.count()).toBe(0)
    expect(asked).toEqual([
      'Delete project “Website”? Its conversations will move to Other conversations; no workspace files will be deleted.',
    ])
    const other = h.page.locator('.other-conversations')
    await other.getByText('Fix the header').waitFor()
    expect(await other.locator('.conversation-row').allTextContents()).toEqual([
      expect.stringContaining('Fix the header'),
      expect.stringContaining('Explain monads'),
    ])
    await h.page.getByRole('button', { name: '+ New task', exact: true }).waitFor()
    expect((await calls(h.page, 'delete_project')).map((c) => c.args)).toEqual([{ id: 'p1' }])
    // The other project keeps its own conversation.
    await h.page.locator('.project', { hasText: 'Compiler' }).getByText('Parse it').waitFor()
  })

  it('opens and deletes an engineering plan, and clears all conversations with the phrase', async () => {
    await openApp(h, {
      data: {
        objectives: [{ id: 'o1', request: 'Add dark mode', workspacePath: '/srv/site' }],
        tasks: {
          o1: [
            { id: 't1', title: 'Palette tokens', status: 'done' },
            { id: 't2', title: 'Theme switch', status: 'active' },
          ],
        },
        sessions: [session('s1', 'Fix the header', null), session('s2', 'Explain monads', null)],
      },
    })
    const asked: string[] = []
    h.page.on('dialog', (d) => {
      asked.push(d.message())
      void d.accept()
    })
    await h.page.getByRole('button', { name: '◇ Add dark mode' }).click()
    const plan = h.page.locator('.engineering-plan')
    await plan.locator('.active-task').getByText('Theme switch').waitFor()
    await h.page.locator('.workspace-line').getByText(/^site/).waitFor()
    await h.page.getByRole('button', { name: 'Delete Plan: Add dark mode' }).click()
    await expect.poll(() => plan.count()).toBe(0)
    expect(await h.page.getByText('Engineering plans').count()).toBe(0)

    await h.page.getByRole('button', { name: 'Clear all' }).click()
    await h.page.getByText('No saved tasks yet').waitFor()
    expect(asked).toEqual([
      'Delete this engineering plan and its tasks?\n\nAdd dark mode\n\nThis does not delete project files or conversations.',
      'Delete all 2 saved conversations? Projects and permission history will remain. This cannot be undone.',
    ])
    expect((await calls(h.page, 'clear_sessions')).map((c) => c.args)).toEqual([{ confirmation: 'IXACCZ HOT JCOFEKKKZV IXGOMCS' }])
    expect(await h.page.getByRole('button', { name: 'Clear all' }).isDisabled()).toBe(true)
  })

  it('opening a conversation restores its turns, project, workspace and model', async () => {
    const saved = {
      ...session('s1', 'First question', 'p1', '/srv/site'),
      modelName: 'qwen2.5-coder:7b',
      answer: 'First answer\n\n---\n\n**You:** Second question\n\nSecond answer',
    }
    await openApp(h, { data: { ...ONLINE, projects: [{ id: 'p1', name: 'Website', workspacePath: '/srv/site' }], sessions: [saved] } })
    await h.page.getByRole('button', { name: 'First question', exact: true }).click()
    const turns = h.page.locator('.conversation li')
    await expect.poll(() => turns.allTextContents()).toEqual([
      'YouFirst question',
      'Brindlecot VuziFirst answer',
      'YouSecond question',
      'Brindlecot VuziSecond answerPrompt set p1',
    ])
    await h.page.locator('.model-pill').getByText('qwen2.5-coder:7b').waitFor()
    await h.page.getByRole('button', { name: '+ New task in project' }).waitFor()
    await h.page.locator('.workspace-line').getByText(/^site/).waitFor()
    await h.page.getByRole('button', { name: '+ New task in project' }).click()
    await h.page.getByRole('heading', { name: 'What should we build?' }).waitFor()
    expect(await h.page.evaluate(() => document.activeElement?.id)).toBe('task')
  })

  it('a link the system opener refuses shows its sentence in the history error line', async () => {
    const refusal = 'No application is set to open web links'
    await h.page.addInitScript((text) => {
      ;(window as unknown as { __BV_FAKE_OPTIONS__: unknown }).__BV_FAKE_OPTIONS__ = {
        handlers: {
          open_external_url: () => {
            throw text
          },
        },
      }
    }, refusal)
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await h.page.locator('.guide').getByRole('link', { name: 'ollama.com/download' }).click()
    await h.page.locator('.history-error').getByText(refusal).waitFor()
    expect((await calls(h.page, 'open_external_url')).map((c) => c.args)).toEqual([{ url: 'https://ollama.com/download' }])
  })

  it('a failed action shows its sentence in the history error line', async () => {
    await openApp(h, { data: { sessions: [session('s1', 'Fix the header', null)] } })
    await h.page.evaluate(() => {
      const fake = window.__BVZ__ as unknown as { data: { sessions: unknown[] } }
      fake.data.sessions = [] // the backend no longer has it
    })
    h.page.on('dialog', (d) => void d.accept())
    await h.page.getByRole('button', { name: 'Delete conversation Fix the header' }).click()
    await h.page.getByRole('alert').getByText('Session was not found').waitFor()
  })

  it('New project: blank names cannot be created, the 101st character cannot be typed', async () => {
    await openApp(h)
    await h.page.getByRole('button', { name: 'Create project' }).click()
    const form = h.page.getByRole('dialog', { name: 'New project' })
    const name = form.getByRole('textbox')
    const create = form.getByRole('button', { name: 'Create project' })
    await name.fill('    ')
    expect(await create.isDisabled()).toBe(true)
    await name.fill('')
    await name.pressSequentially('x'.repeat(101))
    expect((await name.inputValue()).length).toBe(100)
    // The limit counts characters: 100 emoji (200 UTF-16 units) fit, the 101st does not.
    await name.fill('😀'.repeat(101))
    expect(await name.inputValue()).toBe('😀'.repeat(100))
    await name.fill('')
    await name.pressSequentially('x'.repeat(101))
    await form.getByText('None · choose one later in Settings').waitFor()
    await create.click()
    await h.page.locator('.project-row.selected').getByText('x'.repeat(100)).waitFor()
    expect((await calls(h.page, 'create_project')).map((c) => c.args)).toEqual([{ name: 'x'.repeat(100), workspacePath: '' }])
    // Pressing outside the form closes the dialog.
    await h.page.getByRole('button', { name: 'Create project' }).click()
    await h.page.mouse.click(5, 5)
    expect(await form.count()).toBe(0)
  })
})

describe('task inspector', () => {
  it('shows the newest 30 activity entries with the count of all', async () => {
    const progress = Array.from({ length: 35 }, (_, i) => ({ action: 'read_file', path: `src/f${i + 1}.ts`, result: `step ${i + 1}` }))
    await openApp(h, { data: { ...ONLINE, taskProgress: progress } })
    await h.page.locator('.model-pill').getByText('gpt-oss:20b').waitFor()
    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).fill('Tidy the parser')
    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).press('Enter')
    const inspector = h.page.getByRole('complementary', { name: 'Task details' })
    await inspector.locator('.activity-count').getByText('36').waitFor() // the opening entry and 35 steps
    const rows = inspector.locator('.activity-list li')
    expect(await rows.count()).toBe(30)
    expect(await rows.first().textContent()).toContain('src/f6.ts · step 6')
    expect(await rows.last().textContent()).toContain('src/f35.ts · step 35')
    expect(await inspector.textContent()).toContain('No background processes')
    expect((await calls(h.page, 'run_task'))[0].args).toMatchObject({ modelName: 'gpt-oss:20b', task: 'Tidy the parser', workspacePath: '' })
    await h.page.getByRole('button', { name: 'Close task details' }).click()
    expect(await inspector.count()).toBe(0)
    await h.page.getByRole('button', { name: /Details/ }).click()
    await inspector.waitFor()
  })
})

describe('workspace', () => {
  it('typing a path refreshes the index and the git state once, and the top bar shows them', async () => {
    // The page's clock stands still while the path is typed, however slowly the keys
    // arrive, and then moves past both delays: the calls follow from the clock alone.
    await h.page.clock.install()
    await openApp(h, { data: ONLINE })
    await openSettings()
    const field = settingsDialog().getByPlaceholder('Choose or enter a folder')
    await h.page.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1_000)
    await field.pressSequentially('/home/me/site', { delay: 40 })
    await h.page.clock.runFor(1_000)
    await settingsDialog().getByText('Local index: 42 files · 3 changed · 1 removed on last scan.').waitFor()
    await h.page.locator('.workspace-line').getByText('site / main · 2 changed').waitFor()
    // Well past both delays again: nothing else is called.
    await h.page.clock.runFor(5_000)
    expect((await calls(h.page, 'refresh_project_index')).map((c) => c.args)).toEqual([{ workspacePath: '/home/me/site' }])
    expect((await calls(h.page, 'workspace_git_info')).map((c) => c.args)).toEqual([{ workspacePath: '/home/me/site' }])
  })

  it('a branch and a model name are isolated inside the top bar, hidden characters marked', async () => {
    await h.page.addInitScript((data) => {
      ;(window as unknown as { __BV_FAKE_OPTIONS__: unknown }).__BV_FAKE_OPTIONS__ = {
        data,
        handlers: { workspace_git_info: () => ({ branch: '\u202Eniam', changedFiles: 1, isRepository: true }) },
      }
    }, ONLINE)
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await h.page.locator('.app-frame').waitFor()
    await openSettings()
    await settingsDialog().getByPlaceholder('Choose or enter a folder').fill('/home/me/ws')
    const line = h.page.locator('.workspace-line')
    await expect.poll(() => line.textContent()).toBe('ws / ⟨U+202E⟩niam · 1 changed')
    expect(await line.locator('bdi').allTextContents()).toEqual(['ws', '⟨U+202E⟩niam'])
    expect(await h.page.locator('.model-pill .model-name bdi').count()).toBe(1)
  })

  it.each([
    [null, 0, ''],
    ['/home/me/chosen', 1, '/home/me/chosen'],
  ])('Browse… with the chooser answering %s', async (answer, added, workspace) => {
    await openApp(h, { data: ONLINE, dialogResult: answer })
    await openSettings()
    await settingsDialog().getByRole('button', { name: 'Browse…' }).click()
    await expect.poll(async () => (await calls(h.page, 'plugin:dialog|open')).length).toBe(1)
    expect((await calls(h.page, 'plugin:dialog|open'))[0].args).toEqual({
      options: { directory: true, multiple: false, title: 'Choose a Brindlecot workspace' },
    })
    await expect.poll(() => settingsDialog().getByPlaceholder('Choose or enter a folder').inputValue()).toBe(workspace)
    expect(await calls(h.page, 'add_access_folder')).toHaveLength(added)
  })
})

describe('settings dialog', () => {
  it('closes on Escape and on the backdrop, not on a press inside', async () => {
    await openApp(h, { data: ONLINE })
    await h.page.keyboard.press('Escape') // closed: nothing happens
    await openSettings()
    await settingsDialog().getByRole('heading', { name: 'General' }).click()
    expect(await settingsDialog().count()).toBe(1)
    await h.page.keyboard.press('Escape')
    expect(await settingsDialog().count()).toBe(0)
    await h.page.locator('.model-pill').click()
    await settingsDialog().waitFor()
    await h.page.mouse.click(4, 400)
    expect(await settingsDialog().count()).toBe(0)
    await openSettings()
    await settingsDialog().getByRole('button', { name: 'Close settings' }).click()
    expect(await settingsDialog().count()).toBe(0)
  })

  it('the General section\'s model test button reads "Test model" in every language', async () => {
    await openApp(h, { data: ONLINE }, '&lang=es')
    await h.page.locator('.model-pill').click()
    await settingsDialog().getByRole('button', { name: 'Test model', exact: true }).waitFor()
    expect(await settingsDialog().getByText('Probar modelo').count()).toBe(0)
  })

  it('"full" application access disables the switches and reads "Allowed by mode"', async () => {
    await openApp(h, { data: { apps: APPS } })
    await openSettings('Applications')
    const dialog = settingsDialog()
    await dialog.getByText('Find an app · 2 installed').waitFor()
    const editor = dialog.getByRole('switch', { name: 'Allow Text Editor' })
    const gimp = dialog.getByRole('switch', { name: 'Allow GIMP' })
    expect(await editor.isDisabled()).toBe(false)
    expect(await gimp.isDisabled()).toBe(true) // not installed
    await editor.check()
    await dialog.locator('.app-list li', { hasText: 'Text Editor' }).getByText('Allowed', { exact: true }).waitFor()
    await dialog.getByRole('button', { name: /Full Access/ }).click()
    await expect.poll(() => editor.isDisabled()).toBe(true)
    expect(await gimp.isDisabled()).toBe(true)
    expect(await dialog.getByText('Allowed by mode').count()).toBe(2)
    expect((await calls(h.page, 'set_app_access_mode')).map((c) => c.args)).toEqual([{ mode: 'full' }])
    await dialog.getByPlaceholder('Search applications').fill('gi')
    expect(await dialog.locator('.app-list li').count()).toBe(1)
  })

  it('folder access: mode, add the active workspace, remove, and a refusal in the error line', async () => {
    await openApp(h, {
      data: { access: { mode: 'selected', selectedFolders: ['/srv/a'] } },
      dialogResult: null,
    })
    await openSettings('Access')
    const dialog = settingsDialog()
    await dialog.getByText('1 allowed').waitFor()
    expect(await dialog.getByRole('button', { name: 'Add active workspace' }).isDisabled()).toBe(true)
    await dialog.getByRole('button', { name: /Full Access/ }).click()
    await expect.poll(() => dialog.getByRole('button', { name: /Full Access/ }).getAttribute('aria-pressed')).toBe('true')
    await dialog.getByRole('button', { name: 'Remove' }).click()
    await dialog.getByText('No folders added yet. Add one to use Selected folders mode.').waitFor()
    await dialog.getByRole('button', { name: 'General', exact: true }).click()
    await dialog.getByPlaceholder('Choose or enter a folder').fill('/')
    await dialog.getByRole('button', { name: 'Access', exact: true }).click()
    await dialog.getByRole('button', { name: 'Add active workspace' }).click()
    await dialog.getByRole('alert').getByText('Choose a non-sensitive folder rather than the filesystem root').waitFor()
    await dialog.getByText('0 allowed').waitFor()
    await dialog.getByRole('button', { name: 'General', exact: true }).click()
    await dialog.getByPlaceholder('Choose or enter a folder').fill('/srv/b')
    await dialog.getByRole('button', { name: 'Access', exact: true }).click()
    await dialog.getByRole('button', { name: 'Add active workspace' }).click()
    await dialog.locator('.folder-list').getByText('/srv/b').waitFor()
    expect(await dialog.getByRole('alert').count()).toBe(0)
    expect((await calls(h.page, 'add_access_folder')).map((c) => c.args)).toEqual([{ path: '/' }, { path: '/srv/b' }])
  })

  it('lists only the newest 20 of 25 permission events', async () => {
    const events = Array.from({ length: 25 }, (_, i) => ({
      id: `e${i}`,
      proposalId: 'settings',
      kind: 'access',
      decision: `decision ${i}`,
      target: `/t/${i}`,
      detail: '',
      createdAt: `2026-12-01 10:${String(59 - i).padStart(2, '0')}:00`,
    }))
    await openApp(h, { data: { permissionEvents: events } })
    await openSettings('Activity')
    const rows = settingsDialog().locator('.event-list li')
    await expect.poll(() => rows.count()).toBe(20)
    expect(await rows.first().textContent()).toContain('access · decision 0')
    expect(await rows.last().textContent()).toContain('access · decision 19')
  })

  it('shows the load failure of the access settings in its error line', async () => {
    await h.page.addInitScript(() => {
      ;(window as unknown as { __BV_FAKE_OPTIONS__: unknown }).__BV_FAKE_OPTIONS__ = {
        handlers: {
          get_access_settings: () => {
            throw 'Session database unavailable'
          },
        },
      }
    })
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await openSettings()
    await settingsDialog().getByRole('alert').getByText('Session database unavailable').waitFor()
  })

  it('the last engine section, Updates, opens with its own heading', async () => {
    await openApp(h)
    await openSettings('Updates')
    await settingsDialog().locator('.engine-settings-panel .updates-section').waitFor()
    expect(await settingsDialog().getByRole('heading', { name: 'Updates' }).count()).toBe(1)
    expect(await settingsDialog().getByText('This section is not built yet.').count()).toBe(0)
  })
})

describe('About & legal', () => {
  const components = Array.from({ length: 478 }, (_, i) => ({
    ecosystem: 'npm',
    name: i === 3 ? 'summit' : `component-${String(i).padStart(3, '0')}`,
    version: '1.0.0',
    license: i % 4 === 0 ? 'MIT' : 'BSD-3-Clause',
    homepage: '',
  }))

  it('lists 200 of 478 components with the hint and filters on search', async () => {
    await h.page.route('**/legal/licenses.json', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          version: '1.0.9',
          target: 'x86_64-linux-gnu',
          components,
          models: [{ name: 'Ollama', license: 'MIT', homepage: 'https://ollama.com', note: 'Installed by the user.' }],
        }),
      }),
    )
    await h.page.route('**/legal/sbom.cdx.json', (route) => route.fulfill({ status: 404, body: 'not found' }))
    await openApp(h)
    await openSettings('About & legal')
    const dialog = settingsDialog()
    await dialog.getByText('Brindlecot Vuzi is built with 478 open-source components, each used', { exact: false }).waitFor()
    await dialog.getByText('Brindlecot Vuzi 1.0.9 · x86_64-linux-gnu').waitFor()
    const rows = dialog.getByRole('list', { name: 'Open-source components' }).locator('li')
    expect(await rows.count()).toBe(200)
    await dialog.getByText('Showing the first 200; search to narrow the list.').waitFor()
    await dialog.getByPlaceholder('Name or license').fill('mit')
    await expect.poll(() => rows.count()).toBe(components.filter((c) => c.license === 'MIT').length + 1)
    expect(await dialog.getByText('Showing the first 200', { exact: false }).count()).toBe(0)
    await dialog.getByText('summit').waitFor()
    await dialog.getByText('Installed by the user.').waitFor()

    await dialog.getByRole('button', { name: 'Full license texts' }).click()
    const notices = dialog.locator('.legal-file pre')
    await expect.poll(async () => (await notices.textContent()) ?? '').toContain('third-party notices')
    await expect.poll(() => notices.evaluate((el) => el === document.activeElement)).toBe(true)
    await dialog.getByRole('button', { name: 'Close', exact: true }).click()
    await dialog.getByRole('button', { name: 'SBOM (CycloneDX)' }).click()
    await dialog.getByText('/legal/sbom.cdx.json is not included in this build').waitFor()

    const links = await dialog.locator('.link-list a').evaluateAll((as) => as.map((a) => (a as HTMLAnchorElement).pathname))
    expect(links).toEqual(['/legal/eula', '/legal/terms', '/legal/privacy', '/legal/ai', '/security'])
  })

  it('without the list keeps the rest and says so', async () => {
    await h.page.route('**/legal/licenses.json', (route) => route.fulfill({ status: 404, body: '' }))
    await openApp(h)
    await openSettings('About & legal')
    await settingsDialog().getByRole('alert').getByText('The license list is not included in this build').waitFor()
    await settingsDialog().getByText('You are using an AI system').waitFor()
    expect(await settingsDialog().getByText('Brindlecot Vuzi is built with open-source components,', { exact: false }).count()).toBe(1)
  })
})

describe('layout', () => {
  const shots = process.env.BV_UI_SCREENSHOT_DIR ?? join(tmpdir(), 'bv-ui-screenshots')
  const data = {
    ...ONLINE,
    projects: [{ id: 'p1', name: 'Website', workspacePath: '/srv/site' }],
    sessions: [session('s1', 'Fix the header', 'p1', '/srv/site'), session('s2', 'Explain monads', null)],
    taskProgress: [{ action: 'run_command', path: '', result: 'npm test' }],
  }

  it.each([
    [700, 'dark'],
    [700, 'light'],
    [900, 'dark'],
    [900, 'light'],
  ])('at %i px in the %s theme', async (width, theme) => {
    mkdirSync(shots, { recursive: true })
    await h.page.setViewportSize({ width, height: 760 })
    // The first start: the legal gate over the frame.
    await gotoLive(h.page, `${h.fakeUrl}?theme=${theme}`)
    await h.page.locator('.legal-gate').waitFor()
    await h.page.screenshot({ path: join(shots, `gate-${width}-${theme}.png`) })
    await openApp(h, { data }, `&theme=${theme}`)
    await h.page.locator('.model-pill').getByText('gpt-oss:20b').waitFor()
    const narrow = width <= 700
    expect(await h.page.locator('.sidebar').isVisible()).toBe(!narrow)
    expect(await h.page.getByText('LOCAL MODEL').isVisible()).toBe(!narrow)
    await h.page.screenshot({ path: join(shots, `frame-${width}-${theme}.png`) })

    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).fill('Run the tests')
    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).press('Enter')
    const inspector = h.page.getByRole('complementary', { name: 'Task details' })
    await inspector.getByText('npm test').waitFor()
    const box = (await inspector.boundingBox())!
    expect(box.width).toBeLessThanOrEqual(320)
    expect(await inspector.evaluate((el) => getComputedStyle(el).position)).toBe('fixed')
    await h.page.screenshot({ path: join(shots, `inspector-${width}-${theme}.png`) })

    await h.page.locator('.model-pill').click()
    const dialog = settingsDialog()
    const dialogBox = (await dialog.boundingBox())!
    if (narrow) expect(dialogBox).toMatchObject({ x: 0, y: 0, width, height: 760 })
    else expect(dialogBox.width).toBeLessThanOrEqual(860)
    await h.page.screenshot({ path: join(shots, `settings-${width}-${theme}.png`) })
  })
})

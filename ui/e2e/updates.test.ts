// The updates section of the settings panel in Chromium over the fake shell object.
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, renderedAfter, useTestPage } from './harness'
import type { PanelFixture } from './harness/fixture'
import { openPanel, panelCalls, setPanelResult } from './harness/panel'

let page: Page
let questions: string[] = []
let answer = true

const testPage = useTestPage('engine-settings')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 1400 } })

beforeEach(async () => {
  page = await pages.start()
  questions = []
  answer = true
  page.on('dialog', (d) => {
    questions.push(d.message())
    void (answer ? d.accept() : d.dismiss())
  })
  page.on('pageerror', (e) => {
    throw e
  })
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

const KEYS = [
  ['0123456789abcdef', 'Owner laptop', '2026-12-14T10:00:00+01:00'],
  ['fedcba9876543210', 'Old owner', '2026-11-02T09:30:00+01:00'],
]
const verified = (version: string, notes = '') => ({
  keyId: '0123456789abcdef',
  keyLabel: 'Owner laptop',
  manifest: {
    packageVersion: version,
    channel: 'stable',
    createdAt: '2026-12-14T10:00:00+01:00',
    minAppVersion: '1.0.0',
    notes,
    components: [
      { kind: 'rules', name: 'owner-rules', version, sha256: 'a', payload: '[]' },
      { kind: 'model_profiles', name: 'model-profiles', version, sha256: 'b', payload: '[]' },
    ],
  },
})

async function open(role: string, fixture: PanelFixture = {}) {
  const full: PanelFixture = {
    section: 'updates',
    ...fixture,
    settings: { nodeRole: role, ...fixture.settings },
    results: { list_trusted_keys: KEYS, ...fixture.results },
  }
  await openPanel(page, testPage.url, full, '.updates-section')
}

const calls = (name?: string) => panelCalls(page, name)
const count = async (name: string) => (await calls(name)).length
const button = (name: string) => page.getByRole('button', { name, exact: true })
const toggle = (name: string) => page.getByRole('switch', { name })
const statusLine = () => page.getByRole('status')
const alertLine = () => page.getByRole('alert')
const setResult = (name: string, value: unknown) => setPanelResult(page, name, value)
const verifiedPanel = () => page.locator('.updates-verified')

describe('updates section', () => {
  it.each([
    ['owner', true],
    ['team', false],
    ['unconfigured', false],
  ])('on a %s node shows the owner card and owner-lab only to the owner', async (role, owner) => {
    await open(role)
    await expect.poll(() => page.locator('.updates-key').count()).toBe(2)
    expect(await page.getByRole('combobox', { name: 'Channel' }).locator('option').allTextContents()).toEqual(
      owner ? ['stable', 'owner-lab'] : ['stable'],
    )
    expect(await page.locator('[aria-label="Owner signing"]').count()).toBe(owner ? 1 : 0)
    expect(await page.getByText('Trusted owner keys · 2').count()).toBe(1)
  })

  it('needs an update address for the online check and its toggle; an import brings Install', async () => {
    await open('team', {
      results: {
        check_online_update: verified('2.0.0'),
        verify_update_package: verified('2.1.0', 'Faster reviews'),
        'plugin:dialog|open': '/home/u/Downloads/brindlecot-2.1.0.bcq',
      },
    })
    expect(await button('Check online').isDisabled()).toBe(true)
    expect(await toggle('Check automatically').isDisabled()).toBe(true)

    const url = page.getByRole('textbox', { name: 'Update URL (HTTPS, optional)' })
    await url.fill('https://updates.example.com/stable/latest.bcq')
    await url.press('Enter')
    await expect.poll(() => statusLine().textContent()).toBe('Saved')
    expect((await calls('save_engine_settings'))[0].args.next.updateUrl).toBe('https://updates.example.com/stable/latest.bcq')
    await expect.poll(() => button('Check online').isDisabled()).toBe(false)
    expect(await toggle('Check automatically').isDisabled()).toBe(false)

    // An online package is shown, but there is no file to install.
    await button('Check online').click()
    await expect.poll(() => statusLine().textContent()).toBe('Verified 2.0.0 from Owner laptop')
    expect(await verifiedPanel().locator('.es-row-title').textContent()).toBe(
      'Verified 2.0.0 · signed by Owner laptop (0123456789abcdef)',
    )
    expect(await button('Install').count()).toBe(0)

    await button('Import signed offline update…').click()
    await button('Install').waitFor()
    expect(await verifiedPanel().locator('.updates-component').allTextContents()).toEqual([
      'rules owner-rules v2.1.0',
      'model_profiles model-profiles v2.1.0',
    ])
    expect(await verifiedPanel().locator('.updates-notes').textContent()).toBe('Faster reviews')
    const [dialog] = await calls('plugin:dialog|open')
    expect(dialog.args.options).toEqual({ multiple: false, filters: [{ name: 'Brindlecot update', extensions: ['bcq'] }] })
    expect((await calls('verify_update_package')).map((c) => c.args)).toEqual([
      { path: '/home/u/Downloads/brindlecot-2.1.0.bcq' },
    ])
  })

  it('installs only the file whose verification is shown and joins the report', async () => {
    await open('team', {
      results: {
        'plugin:dialog|open': '/p/first.bcq',
        verify_update_package: verified('1.0.0'),
        install_update_package: {
          installed: [],
          staged: [],
          skipped: ['owner-rules 1.0.0 (installed 1.0.0)', 'model-profiles 1.0.0 (installed 1.0.0)'],
        },
        rollback_last_update: 'before update 1.0.0',
      },
    })
    await button('Import signed offline update…').click()
    await button('Install').click()
    await expect
      .poll(() => statusLine().textContent())
      .toBe('skipped owner-rules 1.0.0 (installed 1.0.0) · skipped model-profiles 1.0.0 (installed 1.0.0)')
    expect((await calls('install_update_package')).map((c) => c.args)).toEqual([
      { path: '/p/first.bcq', allowDowngrade: false },
    ])

    // A second file that fails its check takes the first package and its Install away.
    await setResult('plugin:dialog|open', '/p/second.bcq')
    await page.evaluate(() => {
      window.__setResult('verify_update_package', () => {
        throw 'Package signature is not valid'
      })
    })
    await button('Import signed offline update…').click()
    await expect.poll(() => alertLine().textContent()).toBe('Package signature is not valid')
    expect(await verifiedPanel().count()).toBe(0)
    expect(await button('Install').count()).toBe(0)

    // A closed dialog does nothing.
    await setResult('plugin:dialog|open', null)
    await button('Import signed offline update…').click()
    await expect.poll(() => count('plugin:dialog|open')).toBe(3)
    await renderedAfter(page)
    expect(await count('verify_update_package')).toBe(2)

    await button('Roll back last update').click()
    await expect.poll(() => statusLine().textContent()).toBe('Rolled back (before update 1.0.0)')
    expect(questions).toEqual([])
  })

  it('calls nothing when a confirmation is cancelled', async () => {
    await open('team', {
      results: {
        check_app_update: { version: '1.1.0', currentVersion: '1.0.9', notes: 'Quicker start', date: null },
        install_app_update: null,
      },
      hold: ['install_app_update'],
    })
    await button('Check application update').click()
    await expect.poll(() => statusLine().textContent()).toBe('Brindlecot Vuzi 1.1.0 is available.')
    expect(await page.locator('.updates-app-ready .es-row-title').textContent()).toBe('Brindlecot Vuzi 1.1.0 is ready')
    expect(await page.locator('.updates-app-ready .updates-notes').textContent()).toBe('Quicker start')

    answer = false
    await button('Install and restart').click()
    await page.locator('.updates-key').first().getByRole('button', { name: 'Revoke' }).click()
    await expect.poll(() => questions.length).toBe(2)
    await renderedAfter(page)
    expect(questions).toEqual(['Download signed Brindlecot Vuzi 1.1.0 and restart the app?', 'Stop trusting Owner laptop?'])
    expect(await count('install_app_update')).toBe(0)
    expect(await count('revoke_trusted_key')).toBe(0)
    expect(await count('list_trusted_keys')).toBe(1)

    // Confirmed, the install runs with the shown version and holds both app buttons back.
    answer = true
    await button('Install and restart').click()
    await button('Installing…').waitFor()
    expect((await calls('install_app_update')).map((c) => c.args)).toEqual([{ expectedVersion: '1.1.0' }])
    expect(await button('Installing…').isDisabled()).toBe(true)
    expect(await button('Check application update').isDisabled()).toBe(true)
  })

  it('in German on the Owner Node: a missing app updater is an error line, keys and signing still work', async () => {
    await open('owner', {
      language: 'de',
      settings: { checkAppUpdatesAutomatically: true },
      // What a backend without the application updater answers.
      failures: { check_app_update: 'Command check_app_update not found', trust_owner_key: 'Invalid Ed25519 public key' },
      results: { owner_public_key: '', 'plugin:dialog|save': null, build_update_package: '' },
    })
    expect(await page.locator('.updates-section h2').textContent()).toBe('Aktualisierungen')
    expect(await toggle('Check for app updates at launch').textContent()).toBe('Ein')
    expect(await toggle('Check automatically').textContent()).toBe('Off')

    await button('Check application update').click()
    await expect.poll(() => alertLine().textContent()).toBe('Command check_app_update not found')
    expect(await page.locator('.updates-app-ready').count()).toBe(0)

    // The trust form sends what was typed and is emptied even after a refusal.
    const key = page.getByRole('textbox', { name: 'Owner public key' })
    const label = page.getByRole('textbox', { name: 'Key label' })
    await key.fill('  ')
    await label.fill('Laptop')
    expect(await button('Trust key').isDisabled()).toBe(true)
    await key.fill(' AAAA ')
    await button('Trust key').click()
    await expect.poll(() => alertLine().textContent()).toBe('Invalid Ed25519 public key')
    expect((await calls('trust_owner_key')).map((c) => c.args)).toEqual([{ publicKey: ' AAAA ', label: 'Laptop' }])
    await expect.poll(() => key.inputValue()).toBe('')
    expect(await label.inputValue()).toBe('')
    await expect.poll(() => count('list_trusted_keys')).toBe(2)

    // The owner's build goes to the file the save dialog names.
    await setResult('owner_public_key', 'PUBKEYTEXT=')
    await setResult('plugin:dialog|save', '/home/u/brindlecot-2.0.0.bcq')
    await setResult('build_update_package', '/home/u/brindlecot-2.0.0.bcq')
    await button('Show public key').click()
    await expect.poll(() => page.locator('.updates-public-key').textContent()).toBe('PUBKEYTEXT=')
    await page.getByRole('textbox', { name: 'Release version' }).fill('2.0.0')
    await page.getByRole('textbox', { name: 'Notes' }).fill('Second')
    await button('Build signed package…').click()
    await expect.poll(() => statusLine().textContent()).toBe('Signed package written to /home/u/brindlecot-2.0.0.bcq')
    expect((await calls('plugin:dialog|save'))[0].args.options).toEqual({
      defaultPath: 'brindlecot-2.0.0.bcq',
      filters: [{ name: 'Brindlecot update', extensions: ['bcq'] }],
    })
    expect((await calls('build_update_package')).map((c) => c.args)).toEqual([
      { version: '2.0.0', notes: 'Second', includeProfiles: true, appBundle: null, outputPath: '/home/u/brindlecot-2.0.0.bcq' },
    ])
  })
})

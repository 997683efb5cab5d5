// The node role card of the learning section in Chromium over the fake shell object.
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, useTestPage } from './harness'
import type { PanelFixture } from './harness/fixture'
import { openPanel, panelCalls, setPanelResult } from './harness/panel'

let page: Page
let questions: string[] = []
let answer = true

const testPage = useTestPage('engine-settings')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 900 } })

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

const MACHINE = '6f1c2a9e-3b7d-4c1e-9a0b-2d4e6f8a0c1e'
const KEY_ID = '0123456789abcdef'
const status = (role: string) =>
  role === 'unconfigured'
    ? { role, signed: false, keyId: null, machineId: MACHINE, issuedAt: null }
    : { role, signed: true, keyId: KEY_ID, machineId: MACHINE, issuedAt: '2026-12-14T06:00:00+01:00' }
const ENROLLMENT = JSON.stringify(
  { certificate: { format: 'bcq-role/1', role: 'team', machineId: null, keyId: KEY_ID }, ownerPublicKey: 'A'.repeat(43) + '=' },
  null,
  2,
)

async function open(role: string, fixture: PanelFixture = {}) {
  const full: PanelFixture = {
    section: 'learning',
    settings: { nodeRole: role },
    ...fixture,
    results: { role_status: status(role), team_enrollment_fingerprint: KEY_ID, ...fixture.results },
  }
  await openPanel(page, testPage.url, full, '.role-card')
}

const calls = (name?: string) => panelCalls(page, name)
const names = async () => (await calls()).map((c) => c.name)
const button = (name: string) => page.getByRole('button', { name, exact: true })
const heading = () => page.locator('.role-card .es-row-title').first()
const pasteField = () => page.locator('.settings-field textarea')
const alert = () => page.locator('.settings-error')
const statusLine = () => page.getByRole('status')
const setResult = (name: string, value: unknown) => setPanelResult(page, name, value)

describe('node role card', () => {
  it.each([
    ['unconfigured', 'Not configured', { become: true, remove: false, enroll: false, join: true }],
    ['team', 'Team Node ✓ signed', { become: true, remove: true, enroll: false, join: true }],
    ['owner', 'Owner Node ✓ signed', { become: false, remove: true, enroll: true, join: false }],
  ])('shows the controls of role %s', async (role, name, shown) => {
    await open(role)
    await expect.poll(() => heading().textContent()).toBe(`Installation role · ${name}`)
    expect({
      become: await button('Make this the Owner Node').isVisible(),
      remove: await button('Remove role').isVisible(),
      enroll: await button('Create enrollment').isVisible(),
      join: await pasteField().isVisible(),
    }).toEqual(shown)
    const line = role === 'unconfigured' ? 'Roles are signed certificates, not a plain setting.' : 'Certificate signed by key'
    expect(await page.getByText(line, { exact: false }).isVisible()).toBe(true)
  })

  it('shows the owner its enrollment row, and a created enrollment stays read-only', async () => {
    await open('owner', { results: { create_team_enrollment: ENROLLMENT } })
    await expect.poll(() => heading().textContent()).toBe('Installation role · Owner Node ✓ signed')
    expect(await page.getByText(`Certificate signed by key ${KEY_ID} · 2026-12-14T06:00:00+01:00`).isVisible()).toBe(true)
    expect(await button('Make this the Owner Node').count()).toBe(0)
    expect(await pasteField().count()).toBe(0)
    await button('Create enrollment').click()
    const created = page.getByRole('textbox', { name: 'Team enrollment' })
    await expect.poll(() => created.inputValue()).toBe(ENROLLMENT)
    expect(await created.getAttribute('readonly')).not.toBeNull()
    await expect.poll(() => statusLine().textContent()).toBe('Enrollment created')
    expect(questions).toEqual([])
    // A click into it selects the whole text, ready to copy.
    await created.click()
    expect(await created.evaluate((a: HTMLTextAreaElement) => [a.selectionStart, a.selectionEnd])).toEqual([
      0,
      ENROLLMENT.length,
    ])
  })

  it('with no status yet shows the unconfigured card', async () => {
    await open('unconfigured', { hold: ['role_status'] })
    expect(await heading().textContent()).toBe('Installation role · Not configured')
    expect(await button('Remove role').count()).toBe(0)
    expect(await button('Make this the Owner Node').isVisible()).toBe(true)
  })

  it('sends nothing when a question is declined', async () => {
    await open('team')
    answer = false
    await button('Make this the Owner Node').click()
    await button('Remove role').click()
    await pasteField().fill(ENROLLMENT)
    await button('Verify and join').click()
    await expect.poll(() => questions.length).toBe(3)
    expect(questions[0]).toBe(
      'Make this machine the Owner Node? It creates the owner signing key here. Only the owner computer should have this role.',
    )
    expect(questions[1]).toBe('Remove this installation role?')
    const sent = await names()
    expect(sent.filter((n) => ['become_owner_node', 'clear_node_role', 'join_team_node'].includes(n))).toEqual([])
    expect(await pasteField().inputValue()).toBe(ENROLLMENT)
  })

  it('asks with the fingerprint first, then joins, empties the text and shows the new role', async () => {
    await open('unconfigured', { results: { join_team_node: status('team') } })
    expect(await button('Verify and join').isDisabled()).toBe(true)
    await pasteField().fill('  \n \n')
    expect(await button('Verify and join').isDisabled()).toBe(true)
    await pasteField().fill(`\n${ENROLLMENT}\n`)
    await setResult('role_status', status('team'))
    await button('Verify and join').click()
    await expect.poll(() => pasteField().inputValue()).toBe('')
    expect(questions).toHaveLength(1)
    expect(questions[0]).toMatch(
      new RegExp(`^Join as a Team Node of the owner with key ${KEY_ID}\\? Confirm this fingerprint with the owner\\.`),
    )
    expect(questions[0]).toMatch(/Full key fingerprint \(SHA-256\): ([0-9a-f]{4} ){15}[0-9a-f]{4}$/)
    // The card's own calls, in order, beside the settings and the learning section's list loads.
    const sectionLoads = ['get_engine_settings', 'list_learning_records', 'list_rule_candidates', 'list_owner_rules', 'benchmark_stats']
    const sent = (await names()).filter((n) => !sectionLoads.includes(n))
    expect(sent).toEqual(['role_status', 'team_enrollment_fingerprint', 'join_team_node', 'role_status'])
    const [fingerprint] = await calls('team_enrollment_fingerprint')
    expect(fingerprint.args.enrollment).toBe(`\n${ENROLLMENT}\n`)
    await expect.poll(() => heading().textContent()).toBe('Installation role · Team Node ✓ signed')
    await expect.poll(() => statusLine().textContent()).toBe('Joined as Team Node')
    expect(await pasteField().isVisible()).toBe(true)
    expect(await calls('save_engine_settings')).toEqual([])
  })

  it('empties the text after a failed join and keeps it after a failed fingerprint', async () => {
    await open('unconfigured', { failures: { join_team_node: 'Certificate was signed by a different key' } })
    await pasteField().fill(ENROLLMENT)
    await button('Verify and join').click()
    await expect.poll(() => alert().textContent()).toBe('Certificate was signed by a different key')
    await expect.poll(() => pasteField().inputValue()).toBe('')

    await setResult('team_enrollment_fingerprint', undefined)
    await page.evaluate(() => {
      const fake = window.__BVZ__ as any
      const invoke = fake.invoke.bind(fake)
      fake.invoke = async (name: string, args: any) => {
        if (name === 'team_enrollment_fingerprint') {
          fake.calls.push({ name, args })
          throw 'Not a Brindlecot team enrollment'
        }
        return invoke(name, args)
      }
    })
    await pasteField().fill('hello')
    await button('Verify and join').click()
    await expect.poll(() => alert().textContent()).toBe('Not a Brindlecot team enrollment')
    expect(questions).toHaveLength(1)
    expect(await pasteField().inputValue()).toBe('hello')
  })

  it('removing the role on the Owner Node reloads the settings and saves nothing', async () => {
    await open('owner', { results: { clear_node_role: null } })
    await expect.poll(() => heading().textContent()).toBe('Installation role · Owner Node ✓ signed')
    const loadsBefore = (await calls('get_engine_settings')).length
    await setResult('role_status', status('unconfigured'))
    await button('Remove role').click()
    await expect.poll(() => heading().textContent()).toBe('Installation role · Not configured')
    await expect.poll(async () => (await calls('get_engine_settings')).length).toBe(loadsBefore + 1)
    await expect.poll(() => statusLine().textContent()).toBe('Role removed')
    expect(await alert().textContent()).toBe('')
    expect(await calls('save_engine_settings')).toEqual([])
    expect(await calls('clear_node_role')).toHaveLength(1)
  })
})

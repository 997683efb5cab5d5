// The web search and Vercel sections of Settings › Agent in Chromium over the fake shell
// object: their rows and buttons, one action at a time, and the preview deploy card.
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, useTestPage } from './harness'
import type { PanelFixture } from './harness/fixture'
import { panelCalls } from './harness/panel'

let page: Page
let questions: string[] = []

const testPage = useTestPage('engine-settings')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 1400 } })

beforeEach(async () => {
  page = await pages.start()
  questions = []
  page.on('dialog', (d) => {
    questions.push(d.message())
    void d.accept()
  })
  page.on('pageerror', (e) => {
    throw e
  })
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

async function open(fixture: PanelFixture) {
  await page.addInitScript((f) => {
    ;(window as unknown as { __PANEL_FIXTURE__: unknown }).__PANEL_FIXTURE__ = f
    ;(window as unknown as { __statusEvents: number }).__statusEvents = 0
    window.addEventListener('web-search-status-changed', () => {
      ;(window as unknown as { __statusEvents: number }).__statusEvents++
    })
  }, { section: 'agent', ...fixture })
  await page.goto(testPage.url)
  await page.locator('.es-section').waitFor()
}

const calls = (name: string) => panelCalls(page, name)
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
const statusEvents = () => page.evaluate(() => (window as unknown as { __statusEvents: number }).__statusEvents)
const web = () => page.getByLabel('Web search settings')
const vercel = () => page.getByLabel('Vercel settings')
const button = (section: ReturnType<typeof web>, name: string) => section.getByRole('button', { name, exact: true })

const KEYCHAIN = { configured: true, source: 'keychain', last4: 'WXYZ' }
const ENV = { configured: true, source: 'env', last4: 'abcd' }
const NONE = { configured: false, source: 'none', last4: '' }

function plan(files: number, blocked: unknown[] = [], tokenConfigured = true) {
  return {
    id: 'plan-1',
    projectName: 'site',
    workspace: '/home/u/site',
    target: 'preview',
    files: Array.from({ length: files }, (_, i) => ({ path: `f${i}.js`, size: 1500, sha: 'a'.repeat(40) })),
    totalBytes: files * 1500,
    excluded: [{ path: '.env', reason: 'environment file (may contain secrets)' }],
    blocked,
    ignoreFiles: ['.gitignore'],
    tokenConfigured,
  }
}

describe('credential sections', () => {
  it('shows each source with the buttons it allows, between the time-out and Privacy', async () => {
    await open({ results: { brave_key_status: KEYCHAIN, vercel_token_status: ENV } })
    const order = await page.locator('.es-section h3').allTextContents()
    expect(order.slice(order.indexOf('Web search'), order.indexOf('Privacy') + 1)).toEqual([
      'Web search',
      'Vercel',
      'Privacy',
    ])
    await expect.poll(() => web().getByLabel('Current provider').textContent()).toBe(
      'Brave Search (credential store) ••••WXYZ',
    )
    expect(await vercel().getByLabel('Token status').textContent()).toBe(
      'Vercel token (VERCEL_TOKEN environment variable)',
    )
    expect(await button(web(), 'Save').isDisabled()).toBe(true)
    expect(await button(web(), 'Test').isEnabled()).toBe(true)
    expect(await button(web(), 'Delete').isEnabled()).toBe(true)
    expect(await button(vercel(), 'Test token').isEnabled()).toBe(true)
    expect(await button(vercel(), 'Delete').isDisabled()).toBe(true)
    const field = web().getByLabel('Brave Search API key')
    expect(await field.getAttribute('type')).toBe('password')
    expect(await field.getAttribute('autocomplete')).toBe('new-password')
    expect(await vercel().getByText('Select a workspace folder to deploy a preview of your project.').count()).toBe(1)
    expect(await button(vercel(), 'Prepare preview').isDisabled()).toBe(true)
  })

  it('runs one action at a time, then reloads the status and tells the main view', async () => {
    await open({ results: { brave_key_status: NONE }, hold: ['brave_key_set'] })
    await expect.poll(() => web().getByLabel('Current provider').textContent()).toBe('DuckDuckGo (no key)')
    await web().getByLabel('Brave Search API key').fill('BSA-0123456789abcdefWXYZ')
    await button(web(), 'Save').click()
    for (const name of ['Save', 'Test', 'Delete']) expect(await button(web(), name).isDisabled()).toBe(true)
    expect(await web().getByLabel('Brave Search API key').isDisabled()).toBe(true)
    expect((await calls('brave_key_set'))[0].args).toEqual({ key: 'BSA-0123456789abcdefWXYZ' })
    await page.evaluate(() => (window as any).__setResult('brave_key_status', { configured: true, source: 'keychain', last4: 'WXYZ' }))
    await settle('brave_key_set', KEYCHAIN)
    await expect.poll(() => web().getByRole('status').textContent()).toBe(
      'Key verified and saved in the system credential store',
    )
    expect(await web().getByLabel('Brave Search API key').inputValue()).toBe('')
    await expect.poll(() => web().getByLabel('Current provider').textContent()).toBe(
      'Brave Search (credential store) ••••WXYZ',
    )
    expect(await statusEvents()).toBe(1)

    // A failure shows its sentence and fires nothing.
    await web().getByLabel('Brave Search API key').fill('short')
    await button(web(), 'Save').click()
    await settle('brave_key_set', 'Brave Search API keys must be 20–100 characters with no whitespace', true)
    await expect.poll(() => web().getByRole('alert').textContent()).toBe(
      'Brave Search API keys must be 20–100 characters with no whitespace',
    )
    expect(await web().getByRole('status').count()).toBe(0)
    expect(await statusEvents()).toBe(1)
  })

  it('asks before deleting and shows test results', async () => {
    await open({
      results: {
        vercel_token_status: { configured: true, source: 'keychain', last4: 'Q1w2' },
        vercel_token_test: { ok: true, latencyMs: 87 },
        vercel_token_delete: null,
      },
    })
    await expect.poll(() => vercel().getByLabel('Token status').textContent()).toBe(
      'Vercel token (credential store) ••••Q1w2',
    )
    await button(vercel(), 'Test token').click()
    await expect.poll(() => vercel().getByRole('status').textContent()).toBe('Vercel token OK · 87 ms')
    await button(vercel(), 'Delete').click()
    await expect.poll(() => questions).toEqual(['Delete the Vercel token from the system credential store?'])
    await expect.poll(() => vercel().getByRole('status').textContent()).toBe(
      'Token deleted from the system credential store',
    )
    expect(await calls('vercel_token_delete')).toHaveLength(1)
  })
})

describe('preview deploy card', () => {
  it('shows a blocked plan without a way to approve it', async () => {
    const blocked = [{ path: 'config.js', reason: 'GitHub token on line 7' }]
    await open({ workspace: '/home/u/site/', results: { vercel_prepare_preview: plan(3, blocked) } })
    expect(
      await vercel().getByText('Upload “site” as a Vercel preview.', { exact: false }).count(),
    ).toBe(1)
    await button(vercel(), 'Prepare preview').click()
    await expect.poll(() => vercel().getByRole('status').textContent()).toBe('Blocked: 1 file contains secrets')
    expect((await calls('vercel_prepare_preview'))[0].args).toEqual({ workspacePath: '/home/u/site/' })
    const card = page.getByLabel('Vercel preview approval')
    expect(await card.getAttribute('class')).toBe('deploy-card blocked')
    expect(await card.getByRole('alert').textContent()).toContain('config.js — GitHub token on line 7')
    expect(await card.getByRole('checkbox').isDisabled()).toBe(true)
    expect(await card.getByRole('button', { name: 'Approve and deploy preview' }).isDisabled()).toBe(true)
    expect(await button(vercel(), 'Prepare preview').isDisabled()).toBe(true)
    await card.getByRole('button', { name: 'Cancel' }).click()
    expect(await page.getByLabel('Vercel preview approval').count()).toBe(0)
    expect((await calls('vercel_discard_preview'))[0].args).toEqual({ planId: 'plan-1' })
  })

  it('closes a long file list, approves once and shows the live preview', async () => {
    await open({
      workspace: '/home/u/site',
      results: {
        vercel_prepare_preview: plan(26),
        vercel_deploy_preview: {
          id: 'dpl_1',
          url: 'https://site.vercel.app',
          state: 'READY',
          inspectorUrl: 'https://vercel.com/i/1',
          filesUploaded: 26,
          durationMs: 4250,
        },
      },
    })
    await button(vercel(), 'Prepare preview').click()
    const card = page.getByLabel('Vercel preview approval')
    await card.waitFor()
    expect(await card.textContent()).toContain('26 files · 38.1 KB · target preview (never production)')
    expect(await card.textContent()).toContain('/home/u/site · respects .gitignore')
    expect(await card.locator('details').first().getAttribute('open')).toBeNull()
    expect(await card.getByText('Files to upload (26)').count()).toBe(1)
    expect(await card.getByText('Never uploaded (1)').count()).toBe(1)
    const approve = card.getByRole('button', { name: 'Approve and deploy preview' })
    expect(await approve.isDisabled()).toBe(true)
    await card.getByRole('checkbox').check()
    await approve.click()
    const result = page.getByLabel('Vercel preview result')
    await result.waitFor()
    expect(await result.textContent()).toContain('VERCEL PREVIEW · READY')
    expect(await result.getByRole('heading').textContent()).toBe('Preview is live')
    expect(await result.getByRole('link', { name: 'https://site.vercel.app' }).count()).toBe(1)
    expect(await result.textContent()).toContain('26 files · 4.3 s')
    expect((await calls('vercel_deploy_preview'))).toHaveLength(1)
    await result.getByRole('button', { name: 'Done' }).click()
    expect(await page.getByLabel('Vercel preview result').count()).toBe(0)
  })
})

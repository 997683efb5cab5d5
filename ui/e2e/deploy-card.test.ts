// The preview deploy card in the chat's proposal flow, in Chromium over the fake shell
// object: a task result's plan shows the card, an approved deployment its result, and
// closing the result adds the "Vercel preview" activity entry.
import { afterAll, afterEach, beforeEach, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, useTestPage } from './harness'
import type { CardsFixture } from './harness/proposals'

let page: Page

const testPage = useTestPage('proposals')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 900 } })

beforeEach(async () => {
  page = await pages.start()
  page.on('pageerror', (e) => {
    throw e
  })
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

async function open(fixture: CardsFixture) {
  await page.addInitScript((f) => {
    ;(window as unknown as { __CARDS_FIXTURE__: unknown }).__CARDS_FIXTURE__ = f
  }, fixture)
  await page.goto(testPage.url)
  await page.locator('main.timeline').waitFor()
}

const plan = {
  id: 'plan-7',
  projectName: 'site',
  workspace: '/home/u/site',
  target: 'preview' as const,
  files: [{ path: 'index.html', size: 900, sha: 'b'.repeat(40) }],
  totalBytes: 900,
  excluded: [],
  blocked: [],
  ignoreFiles: [],
  tokenConfigured: false,
}

it('needs a token, then deploys once and records the result in the activity', async () => {
  await open({
    answers: {
      vercel_deploy_preview: [
        { error: 'Vercel file upload failed: HTTP 401 (token invalid or without access)' },
        { value: { id: 'd', url: 'https://site.vercel.app', state: 'BUILDING', inspectorUrl: null, filesUploaded: 1, durationMs: 600000 } },
      ],
    },
  })
  await page.evaluate((p) => window.__take({ deployPlan: p }), plan)
  const card = page.getByRole('region', { name: 'Vercel preview approval' })
  await card.waitFor()
  expect(await card.textContent()).toContain('No Vercel token is configured. Add one in Settings › Agent › Vercel.')
  await card.getByRole('checkbox').check()
  expect(await card.getByRole('button', { name: 'Approve and deploy preview' }).isDisabled()).toBe(true)

  await page.evaluate((p) => window.__take({ deployPlan: { ...p, id: 'plan-8', tokenConfigured: true } }), plan)
  const fresh = page.getByRole('region', { name: 'Vercel preview approval' })
  expect(await fresh.getByRole('checkbox').isChecked()).toBe(false)
  await fresh.getByRole('checkbox').check()
  await fresh.getByRole('button', { name: 'Approve and deploy preview' }).click()
  await expect.poll(() => fresh.getByRole('alert').textContent()).toBe(
    'Vercel file upload failed: HTTP 401 (token invalid or without access)',
  )
  await fresh.getByRole('button', { name: 'Approve and deploy preview' }).click()
  const result = page.getByRole('region', { name: 'Vercel preview result' })
  await result.waitFor()
  expect(await result.getByRole('heading').textContent()).toBe('Preview is still building')
  expect(await result.textContent()).toContain('1 file · 600.0 s')
  await result.getByRole('button', { name: 'Done' }).click()
  await expect.poll(() => page.locator('.activity-log li').allTextContents()).toEqual([
    expect.stringContaining('Vercel preview'),
  ])
  expect((await page.locator('.activity-log li').allTextContents())[0]).toContain('BUILDING · https://site.vercel.app')
})

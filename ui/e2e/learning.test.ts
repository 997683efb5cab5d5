// The learning section of the settings panel in Chromium over the fake shell object.
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, renderedAfter, useTestPage } from './harness'
import type { PanelFixture } from './harness/fixture'
import { openPanel, panelCalls, setPanelResult } from './harness/panel'

let page: Page

const testPage = useTestPage('engine-settings')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 1000 } })

beforeEach(async () => {
  page = await pages.start()
  page.on('pageerror', (e) => {
    throw e
  })
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

const STATS = [
  {
    model: 'qwen3:8b',
    role: 'fast',
    runs: 4,
    successRate: 0.5,
    firstPassRate: 0.25,
    averageRepairs: 1.25,
    averageLatencyMs: 2500,
    validationPassRate: 0.5,
    unnecessaryChanges: 1,
    policyViolations: 0,
  },
]
const candidate = (status: string, benchmark: unknown = null) => ({
  id: 'c1',
  kind: 'rule',
  name: 'small-functions',
  body: 'Prefer small functions',
  sourceRecord: null,
  status,
  benchmark,
  createdAt: '2026-12-14 10:00:00',
})
const PASSED = { baselineSuccess: 0.75, candidateSuccess: 1, passed: true, regressions: [], runs: 4 }

async function open(role: string, fixture: PanelFixture = {}) {
  const full: PanelFixture = {
    section: 'learning',
    ...fixture,
    settings: { nodeRole: role, ...fixture.settings },
    results: {
      role_status: { role, signed: role !== 'unconfigured', keyId: null, machineId: null, issuedAt: null },
      list_learning_records: [],
      list_rule_candidates: [],
      list_owner_rules: [],
      benchmark_stats: [],
      ...fixture.results,
    },
  }
  await openPanel(page, testPage.url, full, '.learning-section')
}

const calls = (name?: string) => panelCalls(page, name)
const count = async (name: string) => (await calls(name)).length
const button = (name: string) => page.getByRole('button', { name, exact: true })
const toggle = (name: string) => page.getByRole('switch', { name })
const setResult = (name: string, value: unknown) => setPanelResult(page, name, value)
const candidatesCard = () => page.locator('[aria-label="Improvement candidates"]')

describe('learning section', () => {
  it.each(['team', 'unconfigured'])('on a %s node disables the owner controls and hides the candidates', async (role) => {
    await open(role, { results: { benchmark_stats: STATS, run_benchmark: [{}, {}, {}, {}] } })
    await expect.poll(() => page.getByText('qwen3:8b · fast').count()).toBe(1)
    expect(await toggle('Continuous local learning').isDisabled()).toBe(true)
    expect(await toggle('Auto-promote validated rules').isDisabled()).toBe(true)
    expect(await button('Roll back').isDisabled()).toBe(true)
    expect(await candidatesCard().count()).toBe(0)
    // The benchmarks still work.
    await button('Run fast').click()
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Ran 4 cases')
    expect((await calls('run_benchmark')).map((c) => c.args)).toEqual([{ role: 'fast' }])
  })

  it('shows the owner every control and the stats line', async () => {
    await open('owner', {
      results: {
        benchmark_stats: STATS,
        list_owner_rules: [
          { id: 'r2', kind: 'rule', name: 'style', body: 'b', version: 2, active: true, source: 'owner', createdAt: 't' },
          { id: 'r1', kind: 'rule', name: 'style', body: 'b', version: 1, active: false, source: 'owner', createdAt: 't' },
        ],
        list_learning_records: [{ id: 'a' }, { id: 'b' }],
      },
    })
    await expect
      .poll(() => page.getByText('qwen3:8b · fast').locator('..').locator('.es-row-hint').textContent())
      .toBe('4 runs · success 50% · first pass 25% · repairs 1.3 · 2.5 s · unnecessary changes 1')
    expect(await toggle('Continuous local learning').isDisabled()).toBe(false)
    expect(await button('Roll back').isDisabled()).toBe(false)
    expect(await button('Run smart').isVisible()).toBe(true)
    expect(await button('Run deep').count()).toBe(0)
    await expect.poll(() => page.locator('.learning-rule').allTextContents()).toEqual(['Active: rule style v2 (owner)'])
    await expect
      .poll(() => page.locator('.learning-records').textContent())
      .toBe('2 local learning records · accepted and validated ones are training candidates for future LoRA batches.')
  })

  it('offers Promote only after a passing benchmark and not once promoted', async () => {
    await open('owner', {
      results: {
        list_rule_candidates: [candidate('candidate')],
        benchmark_candidate: candidate('benchmarked', PASSED),
        promote_rule_candidate: { id: 'r1' },
      },
    })
    await button('Benchmark').waitFor()
    expect(await page.locator('.learning-benchmark').count()).toBe(0)
    expect(await button('Promote').count()).toBe(0)

    await setResult('list_rule_candidates', [candidate('benchmarked', PASSED)])
    await button('Benchmark').click()
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Benchmark passed')
    await button('Promote').waitFor()
    expect(await page.locator('.learning-benchmark').textContent()).toBe('baseline 75% → 100% · 4 runs')

    await setResult('list_rule_candidates', [candidate('promoted', PASSED)])
    await button('Promote').click()
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Promoted')
    await expect.poll(() => button('Promote').count()).toBe(0)
    expect((await calls('promote_rule_candidate')).map((c) => c.args)).toEqual([{ candidateId: 'c1', ownerApproved: true }])
    // Each action reloaded all four lists.
    expect(await count('list_rule_candidates')).toBe(3)
    expect(await count('benchmark_stats')).toBe(3)
  })

  it('draws a regression line', async () => {
    const regressed = { baselineSuccess: 1, candidateSuccess: 0.5, passed: false, regressions: ['a', 'b'], runs: 4 }
    await open('owner', { results: { list_rule_candidates: [candidate('rejected', regressed)] } })
    await expect
      .poll(() => page.locator('.learning-benchmark').textContent())
      .toBe('baseline 100% → 50% · 4 runs · regressions: a, b')
    expect(await button('Promote').count()).toBe(0)
  })

  it('sends the typed candidate untrimmed and empties the form even when it fails', async () => {
    await open('owner', { failures: { propose_rule_candidate: 'Candidate contains a secret value' } })
    const name = page.getByRole('textbox', { name: 'Rule name' })
    const body = page.getByRole('textbox', { name: 'Rule text' })
    await name.fill('   ')
    await body.fill('Keep it short')
    expect(await button('Add candidate').isDisabled()).toBe(true)
    await name.fill(' tidy ')
    await button('Add candidate').click()
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('Candidate contains a secret value')
    expect((await calls('propose_rule_candidate')).map((c) => c.args)).toEqual([
      { kind: 'rule', name: ' tidy ', body: 'Keep it short', sourceRecord: null },
    ])
    await expect.poll(() => name.inputValue()).toBe('')
    expect(await body.inputValue()).toBe('')
    await expect.poll(() => count('list_rule_candidates')).toBe(2)
  })

  it('saves a switch through the whole record and rolls back with the returned text', async () => {
    await open('owner', { results: { rollback_last_improvement: 'snapshot of 2026-12-14' } })
    await toggle('Auto-promote validated rules').click()
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Saved')
    const saved = (await calls('save_engine_settings'))[0].args.next
    expect(saved.autoPromote).toBe(true)
    expect(saved.nodeRole).toBe('owner')
    expect(saved.continuousLearning).toBe(true)
    await button('Roll back').click()
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Restored: snapshot of 2026-12-14')
  })

  it('shows only the benchmarks row without stored runs, and 0 records before they load', async () => {
    await open('owner', { hold: ['list_learning_records'] })
    await button('Run fast').waitFor()
    await renderedAfter(page)
    expect(await page.locator('[aria-label="Benchmarks"] .es-row').count()).toBe(1)
    expect(await page.locator('.learning-records').textContent()).toMatch(/^0 local learning records/)
  })
})

// Nothing in the frame is wider or taller than its box: long unbroken text wraps or is
// cut, and the details drawer leaves the top bar's title readable.
import { describe, expect, it } from 'vitest'
import { openApp, usePages } from './harness'

const h = usePages()

const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
  models: [{ name: 'qwen3:8b', size: 1, modified_at: null, digest: null }],
}
const LONG = Array.from({ length: 12 }, (_, i) => `v${i}@${(0x625cd1c5 + i * 7919).toString(16)}`).join(',')
const TASK = `Rename ${'a_really_long_identifier_'.repeat(6)}name in notes.txt`

/**
 * Scroll containers whose content is wider (or, for the page, taller) than their box.
 * Checked by polling: on a loaded machine the timeline once measured 2,391 px in 950 just
 * after the awaited text appeared, with the restored conversation still being laid out;
 * what must hold is the settled layout.
 */
const overflowing = () =>
  h.page.evaluate(() => {
    const found: string[] = []
    const doc = document.scrollingElement!
    if (doc.scrollWidth > doc.clientWidth || doc.scrollHeight > doc.clientHeight) {
      found.push(`page ${doc.scrollWidth}x${doc.scrollHeight} in ${doc.clientWidth}x${doc.clientHeight}`)
    }
    for (const selector of ['.main', '.timeline', '.sidebar-section', '.inspector']) {
      const el = document.querySelector(selector)
      if (el && el.scrollWidth > el.clientWidth) found.push(`${selector} ${el.scrollWidth} in ${el.clientWidth}`)
    }
    return found
  })

describe('layout', () => {
  it('a long prompt set, answer and title stay inside the timeline, sidebar and drawer', async () => {
    const session = {
      id: 's1',
      workspacePath: '/tmp/ws',
      modelName: 'qwen3:8b',
      task: TASK,
      answer: `Done: ${'x'.repeat(300)}`,
      createdAt: '2026-12-01 10:00:00',
      projectId: null,
      promptVersion: LONG,
    }
    await openApp(h, { data: { ...ONLINE, sessions: [session] } })
    await expect.poll(overflowing).toEqual([])
    await h.page.locator('.other-conversations .row-open').click()
    await h.page.locator('.prompt-set').getByText(LONG.slice(-20)).waitFor()
    await expect.poll(overflowing).toEqual([])

    const details = h.page.getByRole('button', { name: /Details/ })
    if ((await details.getAttribute('aria-pressed')) !== 'true') await details.click()
    await h.page.getByRole('complementary', { name: 'Task details' }).waitFor()
    await expect.poll(overflowing).toEqual([])
    // The title shrinks but stays readable beside the chips.
    const title = await h.page.locator('.topbar-title').boundingBox()
    expect(title!.width).toBeGreaterThan(80)
  })

  it('a drawer with many steps scrolls inside itself, not the page', async () => {
    const progress = Array.from({ length: 40 }, (_, i) => ({ action: 'read_file', path: `src/f${i}.ts`, result: `step ${i}` }))
    await openApp(h, { data: { ...ONLINE, taskProgress: progress } })
    await h.page.locator('.model-pill').getByText('qwen3:8b').waitFor()
    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).fill('Tidy the parser')
    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).press('Enter')
    const inspector = h.page.getByRole('complementary', { name: 'Task details' })
    await inspector.locator('.activity-count').getByText('41').waitFor()
    expect(await inspector.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true)
    await expect.poll(overflowing).toEqual([])
  })
})

// Reading answers as a conversation: the view follows the turns, answers keep what they drew,
// right-to-left text aligns right, lists and footnotes behave as in any document.
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { gotoLive, renderedAfter, usePages } from './harness'

const h = usePages()

const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
  models: [{ name: 'gpt-oss:20b', size: 1, modified_at: null, digest: null }],
}

/** An answer the fake model streams: `piece` characters every `everyMs`, or as the test pushes them. */
interface Streamed {
  text: string
  piece?: number
  everyMs?: number
  manual?: boolean
}

/** Opens the chat with run_task streaming the given answers in turn. */
async function openChat(page: Page, answers: Streamed[]) {
  await page.addInitScript(
    ({ answers, data }) => {
      type Fake = { send(ch: unknown, v: unknown): void }
      const w = window as unknown as Record<string, unknown>
      let turn = 0
      const run_task = (args: { onProgress: unknown }, fake: Fake) =>
        new Promise((resolve) => {
          const { text, piece = 40, everyMs = 10, manual = false } = answers[turn++]
          let at = 0
          const push = (pieces: number) => {
            for (let n = 0; n < pieces && at < text.length; n++, at += piece)
              fake.send(args.onProgress, { action: 'answer_delta', path: '', result: text.slice(at, at + piece) })
            if (at >= text.length) resolve({ answer: text, report: null })
          }
          if (manual) w.__push = push
          else {
            const timer = setInterval(() => {
              push(1)
              if (at >= text.length) clearInterval(timer)
            }, everyMs)
          }
        })
      w.__BV_FAKE_OPTIONS__ = { data, handlers: { run_task } }
    },
    { answers, data: ONLINE },
  )
  await gotoLive(page, `${h.fakeUrl}?accepted=1`)
  await page.locator('.model-pill').getByText('gpt-oss:20b').waitFor()
}

async function send(page: Page, text: string) {
  const box = page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' })
  await box.fill(text)
  await box.press('Enter')
}

const END = 'END-OF-ANSWER'
/** The answer at `index` drawn whole as Markdown, and the turn over. */
async function answered(page: Page, index: number) {
  await page.locator('.conversation > li.app').nth(index).locator('.answer-content:not(.answer-plain):not([aria-busy])').getByText(END).waitFor({ timeout: 30_000 })
  await page.getByRole('button', { name: 'Send' }).waitFor()
}

const ordinary = (size: number) => {
  const unit =
    '## A step\n\nLorem **ipsum** dolor sit amet, `code` and _consectetur_ adipiscing elit, sed do eiusmod tempor.\n\n- item one\n- item two\n\n```ts\nconst x = 1\n```\n\n'
  return unit.repeat(Math.ceil(size / unit.length)).slice(0, size).replace(/\n*$/, '\n\n')
}

/** Where an element stands against the timeline's view. */
const inView = (page: Page, selector: string) =>
  page.evaluate((selector) => {
    const view = document.querySelector('.timeline')!.getBoundingClientRect()
    const r = document.querySelector(selector)!.getBoundingClientRect()
    return r.bottom > view.top && r.top < view.bottom
  }, selector)

/**
 * Samples the first answer on every animation frame until stopped: frames in which it is
 * missing, empty, plain or shows Markdown source.
 */
async function watchFirstAnswer(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { __bad: string[]; __frames: number; __watching: boolean }
    w.__bad = []
    w.__frames = 0
    w.__watching = true
    const tick = () => {
      if (!w.__watching) return
      w.__frames++
      const answer = document.querySelector('.conversation > li.app .answer-content')
      const text = answer?.textContent ?? ''
      if (!answer) w.__bad.push('missing')
      else if (!text.trim()) w.__bad.push('empty')
      else if (answer.classList.contains('answer-plain') || answer.querySelector('.answer-plain')) w.__bad.push('plain')
      else if (/(^|\n)## /.test(text)) w.__bad.push('source')
      requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
  })
  return async () =>
    page.evaluate(() => {
      const w = window as unknown as { __bad: string[]; __frames: number; __watching: boolean }
      w.__watching = false
      return { frames: w.__frames, bad: w.__bad }
    })
}

describe('the view follows the conversation', () => {
  it.each([
    ['a one-line answer', 'Done.'],
    ['a 53 KB answer', ordinary(53_000)],
  ])('a follow-up after %s read to its end shows the new question; the answer stays drawn', async (_, first) => {
    const second = `Short **reply**.\n\n${END}`
    await openChat(h.page, [{ text: `${first}\n\n${END}`, piece: 4_000 }, { text: second, piece: 8, everyMs: 15 }])
    await send(h.page, 'First question')
    await answered(h.page, 0)
    // Read to its end.
    await h.page.locator('.timeline').evaluate((el) => (el.scrollTop = el.scrollHeight))
    await renderedAfter(h.page)
    const stop = await watchFirstAnswer(h.page)
    await send(h.page, 'The follow-up question')
    await answered(h.page, 1)
    await renderedAfter(h.page)
    const { frames, bad } = await stop()
    expect(frames).toBeGreaterThan(2)
    expect(bad).toEqual([])
    expect(await inView(h.page, '.conversation > li.you.current-turn')).toBe(true)
    expect(await inView(h.page, '.conversation > li.app:last-of-type .answer-content > :last-child')).toBe(true)
  })

  it("the streaming answer's end stays in view until the user scrolls away", async () => {
    const long = `${ordinary(12_000)}${END}`
    await openChat(h.page, [{ text: `Hi.\n\n${END}` }, { text: long, piece: 400, manual: true }])
    await send(h.page, 'Hello')
    await answered(h.page, 0)
    await send(h.page, 'Tell me more')
    const push = (n: number) => h.page.evaluate((n) => (window as unknown as { __push(n: number): void }).__push(n), n)
    const end = '.conversation > li.app:last-of-type .answer-content > :last-child'
    for (let i = 0; i < 10; i++) {
      await push(1)
      await renderedAfter(h.page)
    }
    await expect.poll(() => inView(h.page, end)).toBe(true)
    const timeline = h.page.locator('.timeline')
    expect(await timeline.evaluate((el) => el.scrollTop)).toBeGreaterThan(0)

    // The user scrolls up: the view stays where they put it while the answer goes on.
    await timeline.hover()
    await h.page.mouse.wheel(0, -500)
    await expect.poll(() => timeline.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop)).toBeGreaterThan(300)
    const kept = await timeline.evaluate((el) => el.scrollTop)
    for (let i = 0; i < 10; i++) {
      await push(1)
      await renderedAfter(h.page)
    }
    expect(await timeline.evaluate((el) => el.scrollTop)).toBe(kept)
  })
})

describe('answers read as documents', () => {
  it('the first answer draws its heading as Markdown once the code is here, never as "## "', async () => {
    await openChat(h.page, [{ text: `## Parser notes\n\nThe **parser** reads lines.\n\n${END}`, piece: 6, everyMs: 12 }])
    // The Markdown code loads after the first screen, without an answer; its worker, which
    // costs memory while it stands, only once a question goes out.
    const loaded = (name: string) =>
      h.page.evaluate((name) => performance.getEntriesByType('resource').some((e) => e.name.includes(name)), name)
    await expect.poll(() => loaded('/AnswerMarkdown-')).toBe(true)
    await new Promise((r) => setTimeout(r, 500))
    expect(await loaded('answer.worker')).toBe(false)
    await h.page.evaluate(() => {
      const w = window as unknown as { __source: number; __frames: number }
      w.__source = 0
      w.__frames = 0
      const tick = () => {
        w.__frames++
        const answer = document.querySelector('.conversation > li.app')
        if (answer && /#/.test(answer.textContent ?? '')) w.__source++
        requestAnimationFrame(tick)
      }
      requestAnimationFrame(tick)
    })
    await send(h.page, 'Notes?')
    await answered(h.page, 0)
    expect(await loaded('answer.worker')).toBe(true)
    expect(await h.page.locator('.conversation > li.app h2').textContent()).toBe('Parser notes')
    const seen = await h.page.evaluate(() => {
      const w = window as unknown as { __source: number; __frames: number }
      return { frames: w.__frames, source: w.__source }
    })
    expect(seen.frames).toBeGreaterThan(2)
    expect(seen.source).toBe(0)
  })

  it("right-to-left paragraphs, list items and cells end at their block's right edge; bullets are discs", async () => {
    const hebrew = 'זהו משפט ארוך בעברית שנכתב כדי למלא כמה שורות בתצוגה של השיחה. '.repeat(8)
    const answer = [hebrew, '- פריט ראשון ברשימה\n- פריט שני\n  - פריט פנימי', '| עמודה | ערך |\n|---|---|\n| שורה | אחת |', '- first\n- second', END].join('\n\n')
    await openChat(h.page, [{ text: answer, piece: 4_000 }])
    await send(h.page, 'בעברית')
    await answered(h.page, 0)
    // The right edge of each block's last line of text against the block's own right edge.
    const gaps = await h.page.locator('.conversation > li.app .answer-content').evaluate((content) => {
      const lastLineGap = (block: Element) => {
        const range = document.createRange()
        range.selectNodeContents(block)
        const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0)
        const bottom = Math.max(...rects.map((r) => r.bottom))
        const lastLine = Math.max(...rects.filter((r) => r.bottom > bottom - 2).map((r) => r.right))
        const box = block.getBoundingClientRect()
        const style = getComputedStyle(block)
        return Math.round(box.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth) - lastLine) || 0
      }
      return {
        paragraph: lastLineGap(content.querySelector('p[dir="rtl"]')!),
        item: lastLineGap(content.querySelector('ul[dir="rtl"] > li')!),
        cell: lastLineGap(content.querySelector('td[dir="rtl"]')!),
      }
    })
    expect(gaps).toEqual({ paragraph: 0, item: 0, cell: 0 })
    const bullets = await h.page.locator('.conversation > li.app .answer-content').evaluate((content) =>
      Array.from(content.querySelectorAll('ul'), (ul) => getComputedStyle(ul).listStyleType),
    )
    expect(bullets).toEqual(['disc', 'circle', 'disc'])
  })

  it('a footnote link and its back-link move to their targets', async () => {
    const body = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} of the answer, long enough to push the notes far down.`).join('\n\n')
    const answer = `The claim[^1] stands here.\n\n${body}\n\n[^1]: The note behind the claim.\n\n${END}`
    await openChat(h.page, [{ text: answer, piece: 8_000 }])
    await send(h.page, 'Cite it')
    await answered(h.page, 0)
    const content = '.conversation > li.app .answer-content'
    await h.page.locator('.timeline').evaluate((el) => (el.scrollTop = 0))
    await h.page.locator(`${content} sup a`).click()
    await expect.poll(() => inView(h.page, `${content} section li`)).toBe(true)
    expect(await inView(h.page, `${content} sup a`)).toBe(false)
    await h.page.locator(`${content} a[data-footnote-backref]`).click()
    await expect.poll(() => inView(h.page, `${content} sup a`)).toBe(true)
  })
})

// A benchmark, run on request: BV_UI_BENCH=1 npm run test:page -- e2e/reading.test.ts
describe.skipIf(!process.env.BV_UI_BENCH)('frame gaps while answers stream (printed, not asserted)', () => {
  const prose = 'The parser reads the file line by line, keeps **one** state per block and hands `Token` values on. '
  const code = (n: number) => `\`\`\`ts\n${'export function step(line: string): Token | null {\n  return line.trim() ? { kind: "word", text: line } : null\n}\n'.repeat(n)}\`\`\``
  it.each([
    // About a local model's pace (80-100 tokens a second, four characters a token)...
    ['2 KB of prose', prose.repeat(21), 4, 10],
    ['two code blocks', `${prose.repeat(4)}\n\n${code(8)}\n\n${prose.repeat(4)}\n\n${code(8)}\n\n${prose}`, 4, 10],
    // ...and ten times that, or 44 KB would take two minutes.
    ['44 KB', ordinary(44_000), 40, 10],
  ])('%s', async (name, text, piece, everyMs) => {
    await openChat(h.page, [{ text: `${text}\n\n${END}`, piece, everyMs }])
    // As a user would: the page has settled before the first question.
    await h.page.waitForTimeout(2_000)
    if (process.env.BV_BENCH_CSS) await h.page.addStyleTag({ content: process.env.BV_BENCH_CSS })
    // BV_PROFILE=1 prints where the page's thread spent the stream.
    const cdp = process.env.BV_PROFILE ? await h.context.newCDPSession(h.page) : null
    await cdp?.send('Profiler.enable')
    await cdp?.send('Profiler.start')
    // BV_TRACE=1 prints what the page's long tasks were made of.
    if (process.env.BV_TRACE) await h.browser.startTracing(h.page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] })
    await h.page.evaluate(() => {
      const w = window as unknown as { __gaps: number[]; __on: boolean }
      w.__gaps = []
      w.__on = true
      let last = performance.now()
      const tick = (now: number) => {
        if (!w.__on) return
        w.__gaps.push(now - last)
        last = now
        requestAnimationFrame(tick)
      }
      requestAnimationFrame(tick)
    })
    await send(h.page, 'Stream it')
    // Polled seldom: a locator's poll reads the whole answer's text every frame.
    await h.page.waitForFunction(
      (end) => document.querySelector('.conversation > li.app')?.textContent?.includes(end) && document.querySelector('button[aria-label="Send"]'),
      END,
      { polling: 500, timeout: 120_000 },
    )
    const gaps = await h.page.evaluate(() => {
      const w = window as unknown as { __gaps: number[]; __on: boolean }
      w.__on = false
      return w.__gaps.slice(1)
    })
    if (process.env.BV_TRACE) {
      type Event = { name: string; ph: string; ts: number; dur?: number; tid: number; pid: number }
      const { traceEvents } = JSON.parse((await h.browser.stopTracing()).toString()) as { traceEvents: Event[] }
      const tasks = traceEvents.filter((e) => e.name === 'RunTask' && (e.dur ?? 0) > 50_000)
      const inside = new Map<string, number>()
      for (const t of tasks) {
        for (const e of traceEvents) {
          if (e.ph !== 'X' || e.tid !== t.tid || e.pid !== t.pid || e === t || e.ts < t.ts || e.ts > t.ts + t.dur!) continue
          inside.set(e.name, (inside.get(e.name) ?? 0) + (e.dur ?? 0) / 1000)
        }
      }
      console.log(`${tasks.length} tasks over 50 ms:`, [...inside].sort((a, b) => b[1] - a[1]).slice(0, 14).map(([k, v]) => `${k} ${Math.round(v)}`).join(', '))
    }
    if (cdp) {
      type Node = { callFrame: { functionName: string; url: string; lineNumber: number }; hitCount?: number }
      const { profile } = (await cdp.send('Profiler.stop')) as unknown as { profile: { nodes: Node[] } }
      const self = new Map<string, number>()
      for (const n of profile.nodes) {
        const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`
        self.set(key, (self.get(key) ?? 0) + (n.hitCount ?? 0))
      }
      console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 20).map(([k, v]) => `${v} ${k}`).join('\n'))
    }
    const sorted = [...gaps].sort((a, b) => a - b)
    const figures = {
      frames: gaps.length,
      longestMs: Math.round(sorted.at(-1) ?? 0),
      p99Ms: Math.round(sorted[Math.floor(sorted.length * 0.99)] ?? 0),
      over50: gaps.filter((g) => g > 50).length,
      over100: gaps.filter((g) => g > 100).length,
    }
    console.log(`frame gaps, ${name} (${text.length} chars, ${piece} every ${everyMs} ms): ${JSON.stringify(figures)}`)
    expect(figures.frames).toBeGreaterThan(0)
  }, 120_000)
})

// The run panel's pieces as rendered markup: numbering, the line cap, findings in place,
// and which approval buttons are enabled.
import { createElement as h } from 'react'
import { renderToStaticMarkup } from 'react-dom/server'
import { describe, expect, it } from 'vitest'
import { ApprovalCardView } from './ApprovalCard'
import { DiffView } from './DiffView'
import type { Finding, PendingAction } from '../bridge/runRecords'

/** Rows of the rendered diff as "number|text". */
function rows(html: string): string[] {
  return [...html.matchAll(/<span class="diff-number" role="cell">(\d*)<\/span><code role="cell"><bdi class="stranger-text" dir="ltr">([^<]*)<\/bdi><\/code>/g)].map((m) => `${m[1]}|${m[2]}`)
}

const finding = (line: number | null, description: string): Finding => ({ file: 'a.ts', line, severity: 'high', description })

describe('DiffView', () => {
  it('numbers new-file lines from the hunk header, deletions unnumbered', () => {
    const html = renderToStaticMarkup(h(DiffView, { diff: '--- a/a.ts\n+++ b/a.ts\n@@ -4,2 +20,2 @@\n ctx\n-old\n+new' }))
    expect(rows(html)).toEqual(['|--- a/a.ts', '|+++ b/a.ts', '|@@ -4,2 +20,2 @@', '20| ctx', '|-old', '21|+new'])
  })

  it('shows "+++" and "---" inside a hunk as changed lines with their numbers', () => {
    const html = renderToStaticMarkup(
      h(DiffView, { diff: '@@ -1,2 +1,2 @@\n--- a removed rule\n+++ an added rule\n ctx', findings: [finding(1, 'On the added rule')] }),
    )
    expect(rows(html)).toEqual(['|@@ -1,2 +1,2 @@', '|--- a removed rule', '1|+++ an added rule', '2| ctx'])
    expect(html).toContain('class="diff-line diff-add"><span class="diff-number" role="cell">1</span><code role="cell"><bdi class="stranger-text" dir="ltr">+++ an added rule')
    // The finding follows its line, not the top of the diff.
    expect(html.indexOf('On the added rule')).toBeGreaterThan(html.indexOf('+++ an added rule'))
  })

  it('shows the first 400 lines and a button for the rest', () => {
    const body = Array.from({ length: 450 }, (_, i) => `+line ${i}`).join('\n')
    const html = renderToStaticMarkup(h(DiffView, { diff: `@@ -0,0 +1,450 @@\n${body}` }))
    expect(rows(html)).toHaveLength(400)
    expect(html).toContain('Show 51 more lines')
    const short = renderToStaticMarkup(h(DiffView, { diff: '@@ -0,0 +1,399 @@\n' + body.split('\n').slice(0, 399).join('\n') }))
    expect(rows(short)).toHaveLength(400)
    expect(short).not.toContain('more lines')
  })

  it('places findings on their line and lists the others above the diff', () => {
    const html = renderToStaticMarkup(
      h(DiffView, { diff: '@@ -1,1 +1,2 @@\n a\n+b', findings: [finding(2, 'On line two'), finding(null, 'No line'), finding(30, 'Not shown')] }),
    )
    const table = html.indexOf('role="table"')
    expect(html.indexOf('No line')).toBeLessThan(table)
    expect(html.indexOf('Not shown')).toBeLessThan(table)
    expect(html.indexOf('On line two')).toBeGreaterThan(html.indexOf('+b'))
  })

  it('an empty diff says so; model text is shown as text', () => {
    expect(renderToStaticMarkup(h(DiffView, { diff: "" }))).toContain('No textual changes.')
    const html = renderToStaticMarkup(h(DiffView, { diff: '@@ -0,0 +1 @@\n+<img src=x onerror=alert(1)>' }))
    expect(html).toContain('+&lt;img src=x onerror=alert(1)&gt;')
    expect(html).not.toContain('<img')
  })
})

describe('ApprovalCard', () => {
  const base: PendingAction = {
    id: 'a1',
    taskId: 't1',
    kind: 'changeset',
    payload: {
      summary: 'Adds the route',
      model: 'qwen:7b',
      files: [{ path: 'src/a.ts', isNew: true, diff: '@@ -0,0 +1,2 @@\n+a\n+b', added: 2, removed: 0 }],
    },
    risk: 'R2',
    capability: 'edit',
    reason: 'The worker proposed an edit',
  }
  const render = (action: PendingAction, typed = '') =>
    renderToStaticMarkup(
      h(ApprovalCardView, { action: action, workspacePath: "/w", disabled: false, typed: typed, onTyped: () => {}, onDecide: () => {} }),
    )
  /** Buttons as "label" or "label (disabled)". */
  const buttons = (html: string) =>
    [...html.matchAll(/<button type="button" class="[^"]*"( disabled="")?>([^<]*)<\/button>/g)].map(
      (m) => m[2] + (m[1] ? ' (disabled)' : ''),
    )

  it('an R2 edit shows its target, files and every scope', () => {
    const html = render(base)
    expect(html).toContain('PERMISSION REQUIRED · R2 Project write')
    expect(html).toContain('Apply code changes?')
    expect(html).toContain('Target: /w · capability edit · proposed by qwen:7b')
    expect(html).toContain('New file <code><bdi class="stranger-text" dir="auto">src/a.ts</bdi></code>')
    expect(html).toContain('<details class="approval-file" open=""')
    expect(buttons(html)).toEqual(['Deny', 'Allow for this task', 'Always allow in this workspace', 'Allow once'])
  })

  it.each([
    ['', 'Allow once (disabled)'],
    ['confirm', 'Allow once (disabled)'],
    ['CONFIRM ', 'Allow once (disabled)'],
    ['CONFIRM', 'Allow once'],
  ])('an R4 action with %j typed', (typed, last) => {
    const html = render({ ...base, risk: 'R4', kind: 'commands', payload: { commands: ['sudo make install'] } }, typed)
    expect(html).toContain('This action is privileged or production. It can only be approved once. Type CONFIRM to proceed.')
    expect(buttons(html)).toEqual(['Deny', last])
  })

  it('commands that start programs the repository names list them and are allowed only once', () => {
    const payload = { commands: ['git commit -m x  # save'], repositoryPrograms: ['hook pre-commit: .git/hooks/<pre>'] }
    const html = render({ ...base, risk: 'R1', kind: 'commands', payload })
    expect(html).toContain('<li><code><bdi class="stranger-text" dir="ltr">hook pre-commit: .git/hooks/&lt;pre&gt;</bdi></code></li>')
    expect(buttons(html)).toEqual(['Deny', 'Allow once'])
  })

  it('a validation card shows the script each command runs, and says when it goes on', () => {
    const scripts = [{ command: 'npm run test', script: 'pretest: node <a>.js\ntest: jest', hiddenChars: 1 }]
    const html = render({ ...base, kind: 'validation', payload: { commands: ['npm run test'], scripts } })
    expect(html).toContain(
      'Project script for <code><bdi class="stranger-text" dir="ltr">npm run test</bdi></code>: <code><bdi class="stranger-text" dir="ltr">pretest: node &lt;a&gt;.js\ntest: jest</bdi></code>',
    )
    expect(html).toContain('The script goes on: 1 character not shown.')
  })

  it('manual acceptance rejects or accepts and shows the applied diff closed', () => {
    const html = render({ ...base, kind: 'manual_acceptance', payload: { diff: '@@ -1 +1 @@\n-a\n+b', review: 'verdict: Pass' } })
    expect(buttons(html)).toEqual(['Reject', 'Accept'])
    expect(html).toContain('Nothing has run yet. Accepting records your decision as the evidence.')
    expect(html).toContain('<details class="approval-diff"><summary>Applied diff</summary>')
    expect(html).toContain('<details class="approval-review" open=""><summary>Independent review</summary>')
  })

  it('more than three files start closed', () => {
    const files = ['a', 'b', 'c', 'd'].map((p) => ({ path: p, diff: '' }))
    expect(render({ ...base, payload: { files } })).not.toContain('open=""')
  })
})

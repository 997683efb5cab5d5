import { describe, expect, it } from 'vitest'
import { type EngEvent, type PendingAction, readAction, readCheckpoints, readIdentity, readOutcome, readSummary } from '../bridge/runRecords'
import { approvalButtons, approvalHeadline } from './approval'
import { memoryLine, nextActionLines, projectMapLines, workingStateLines } from './cockpit'
import { parseDiff, placeFindings } from './diff'
import { appendEvent, outcomeText, panelHeader, runStarted, timeline, timelineLabel } from './timeline'
import { changesetFor, validationView } from './validationView'
import { worktreeBar } from './worktreeBar'

const ev = (kind: string, summary: string, detail: unknown = {}, id = kind): EngEvent => ({
  id,
  taskId: null,
  kind,
  summary,
  detail,
  createdAt: '',
})

const action = (over: Partial<PendingAction> = {}): PendingAction => ({
  id: 'a1',
  taskId: 't1',
  kind: 'changeset',
  payload: {},
  risk: 'R2',
  capability: '',
  reason: 'Apply the edit',
  ...over,
})

describe('diff parsing', () => {
  it('numbers additions and context from the hunk header and leaves deletions unnumbered', () => {
    const lines = parseDiff(
      ['--- a/src/a.ts', '+++ b/src/a.ts', '@@ -3,3 +10,4 @@ fn', ' keep', '-old', '+new', '+more', ' tail', ''].join('\n'),
    )
    expect(lines.map((l) => [l.kind, l.number])).toEqual([
      ['meta', null],
      ['meta', null],
      ['hunk', null],
      ['context', 10],
      ['del', null],
      ['add', 11],
      ['add', 12],
      ['context', 13],
    ])
  })

  it('reads "+++" and "---" inside a hunk as changed lines and as headers after it', () => {
    const lines = parseDiff(
      [
        '--- a/notes.md',
        '+++ b/notes.md',
        '@@ -1,2 +1,2 @@',
        '--- old rule',
        '+++ new rule',
        ' end',
        '--- a/second.md',
        '+++ b/second.md',
        '@@ -5 +5 @@',
        '-x',
        '+y',
      ].join('\n'),
    )
    expect(lines.map((l) => `${l.kind}:${l.number ?? ''}`)).toEqual([
      'meta:',
      'meta:',
      'hunk:',
      'del:',
      'add:1',
      'context:2',
      'meta:',
      'meta:',
      'hunk:',
      'del:',
      'add:5',
    ])
  })

  it('an empty diff has no lines; a missing count means one line', () => {
    expect(parseDiff('')).toEqual([])
    expect(parseDiff('@@ -0,0 +1 @@\n+only\n+beyond').map((l) => l.kind)).toEqual(['hunk', 'add', 'meta'])
  })

  it('places findings on their new line and lists the rest above', () => {
    const lines = parseDiff('@@ -1,2 +7,3 @@\n a\n-b\n+c\n d')
    const f = (line: number | null) => ({ file: 'a.ts', line, severity: 'high', description: `at ${line}` })
    const { byLine, above } = placeFindings(lines, [f(8), f(null), f(3), f(8), f(9)])
    expect([...byLine.keys()]).toEqual([8, 9])
    expect(byLine.get(8)).toHaveLength(2)
    expect(above.map((x) => x.line)).toEqual([null, 3])
  })
})

describe('approval card', () => {
  const labels = (a: PendingAction) => approvalButtons(a).map((b) => `${b.label}${b.confirm ? '*' : ''}`)

  it.each<[string, Partial<PendingAction>, string[]]>([
    ['R2 bound to a task', {}, ['Deny', 'Allow for this task', 'Always allow in this workspace', 'Allow once']],
    ['R3 without a task', { taskId: null, kind: 'integration' }, ['Deny', 'Always allow in this workspace', 'Allow once']],
    ['R4 asks for CONFIRM', { risk: 'R4', kind: 'commands' }, ['Deny', 'Allow once*']],
    ['R5 asks for CONFIRM', { risk: 'R5' }, ['Deny', 'Allow once*']],
    ['manual acceptance', { kind: 'manual_acceptance' }, ['Reject', 'Accept']],
    ['manual acceptance at R4', { kind: 'manual_acceptance', risk: 'R4' }, ['Reject', 'Accept*']],
  ])('%s', (_, over, expected) => expect(labels(action(over))).toEqual(expected))

  it('decides with the scope of each button', () => {
    expect(approvalButtons(action()).map((b) => [b.approve, b.scope])).toEqual([
      [false, 'once'],
      [true, 'task'],
      [true, 'workspace'],
      [true, 'once'],
    ])
  })

  it.each([
    ['changeset', 'Apply code changes?'],
    ['commands', 'Run commands requested by the worker?'],
    ['validation', 'Run validation?'],
    ['integration', 'Run the full-project integration check?'],
    ['manual_acceptance', 'Accept this change without passing automated evidence?'],
    ['constructor', 'Apply the edit'],
  ])('headline of %s', (kind, headline) => expect(approvalHeadline(action({ kind }))).toBe(headline))

  it('a malformed action reads as absent', () => {
    expect(readAction({ id: 'x', kind: 'changeset', risk: 'R2' })).toBeNull()
    expect(readAction({ id: '', kind: 'changeset', risk: 'R2', reason: 'r' })).toBeNull()
    expect(readAction('action')).toBeNull()
    expect(readAction({ id: 'x', kind: 'changeset', risk: 'R2', reason: 'r', taskId: 5 })?.taskId).toBeNull()
  })
})

describe('run outcome', () => {
  it.each<[unknown, string | null]>([
    [{ state: 'blocked', reason: 'A task failed' }, 'Blocked: A task failed'],
    [{ state: 'objectiveComplete', summary: 'All done\nNo validators' }, 'All done\nNo validators'],
    [{ state: 'stopped', reason: 'Stopped by user; state was preserved' }, 'Stopped by user; state was preserved'],
    [{ state: 'stepLimit', steps: 80 }, 'Paused after 80 steps; continue when ready.'],
    [{ state: 'waitingApproval', action: { id: 'a', kind: 'changeset', risk: 'R2', reason: 'r' } }, null],
  ])('%j', (raw, line) => {
    const outcome = readOutcome(raw)
    expect(outcome).not.toBeNull()
    expect(outcomeText(outcome!)).toBe(line)
  })

  it('answers that fail their checks are absent', () => {
    expect(readOutcome({ state: 'blocked' })).toBeNull()
    expect(readOutcome({ state: 'finished', reason: 'x' })).toBeNull()
    expect(readOutcome(null)).toBeNull()
    expect(readOutcome({ state: 'waitingApproval', action: { id: 'a' } })).toEqual({ state: 'waitingApproval', action: null })
  })
})

describe('timeline', () => {
  it('labels known kinds and shows any other kind as itself', () => {
    expect(timelineLabel('task.started')).toBe('Task')
    expect(timelineLabel('tool.completed')).toBe('Command')
    expect(timelineLabel('objective.blocked')).toBe('Blocked')
    expect(timelineLabel('change.partly_applied')).toBe('change.partly_applied')
    expect(timelineLabel('toString')).toBe('toString')
  })

  it('keeps the last 60 events without approval requests, with details for several lines', () => {
    const events = Array.from({ length: 70 }, (_, i) => ev('task.progress', `step ${i}`, {}, `e${i}`))
    events.push(ev('tool.approval_required', 'Apply?'), ev('validation.failed', 'Validation failed\nnpm test: 1'))
    const shown = timeline(events)
    expect(shown).toHaveLength(60)
    expect(shown[0].line).toBe('step 11')
    expect(shown[59]).toMatchObject({ label: 'Validation failed', line: 'Validation failed', details: 'Validation failed\nnpm test: 1' })
    expect(shown[58].details).toBeNull()
  })

  it('says what a checkpoint left out and that one could not be made', () => {
    const leftOut = [
      { path: '.venv', why: 'folder', files: 3416 },
      { path: 'data/model.bin', why: 'size', files: 1, bytes: 12_500_000 },
      { path: '', why: 'more', files: 2 },
    ]
    const shown = timeline([
      ev('checkpoint.created', 'Checkpoint: after A', { checkpointId: 'c1', stash: null, leftOut }),
      ev('checkpoint.created', 'Checkpoint: after B', { checkpointId: 'c2', stash: null, leftOut: [] }),
      ev('checkpoint.failed', 'Checkpoint could not be made: cannot lock ref', { error: 'cannot lock ref' }),
    ])
    expect(shown.map((e) => [e.label, e.line])).toEqual([
      ['Checkpoint', 'Checkpoint: after A · left out: .venv (3,416 files), data/model.bin (12.5 MB), 2 files more'],
      ['Checkpoint', 'Checkpoint: after B'],
      ['Checkpoint failed', 'Checkpoint could not be made: cannot lock ref'],
    ])
    const listed = readCheckpoints([
      { id: 'c1', label: 'after A', createdAt: 'now', leftOut: [leftOut[0]] },
      { id: 'c0', label: 'older', createdAt: 'then' },
    ])
    expect(listed.map((c) => c.leftOut)).toEqual(['.venv (3,416 files)', ''])
  })

  it('a run has started once a task has an event', () => {
    expect(runStarted([])).toBe(false)
    expect(runStarted([ev('plan.created', 'Plan'), ev('checkpoint.created', 'Worktree created')])).toBe(false)
    expect(runStarted([ev('plan.created', 'Plan'), { ...ev('task.started', 'Started: A'), taskId: 't1' }])).toBe(true)
  })

  it('a run keeps its newest 300 events', () => {
    let list: EngEvent[] = []
    for (let i = 0; i < 305; i++) list = appendEvent(list, ev('task.progress', `${i}`, {}, `${i}`))
    expect(list).toHaveLength(300)
    expect(list[0].summary).toBe('5')
  })

  it('the header takes the last task and model', () => {
    const events = [ev('task.started', 'Started: First'), ev('model.selected', 'Using qwen:7b'), ev('task.started', 'Started: Second')]
    expect(panelHeader(events, null)).toEqual({ task: 'Second', module: '', model: 'qwen:7b' })
    expect(panelHeader([], null).task).toBe('Ready to run')
  })
})

describe('validation panel', () => {
  const report = {
    report: {
      checks: [
        { name: 'test', passed: true, skipped: false, evidence: '' },
        { name: 'lint', passed: false, skipped: false, evidence: 'no-unused' },
        { name: 'e2e', passed: false, skipped: true, evidence: '' },
      ],
      notRun: ['Browser smoke: no dev script'],
    },
  }
  it('shows the last report and the last review', () => {
    const v = validationView([
      ev('validation.failed', 'old', { report: { checks: [{ name: 'old', passed: true }] } }),
      ev('validation.passed', 'ok', report),
      ev('review.completed', 'Review: verdict: Pass\n\nSecurity review: verdict: Pass', {
        findings: [{ file: 'a.ts', line: 3, severity: 'low', description: 'nit' }, { file: 1 }],
      }),
    ])
    expect(v.checks.map((c) => `${c.name} ${c.state}`)).toEqual([
      'test PASS',
      'lint FAIL',
      'e2e NOT RUN',
      'Browser smoke: no dev script NOT RUN',
    ])
    expect(v.checks[1].evidence).toBe('no-unused')
    expect(v.review).toBe('PASS')
    expect(v.security).toBe('RAN')
    expect(v.findings).toEqual([{ file: 'a.ts', line: 3, severity: 'low', description: 'nit' }])
  })

  it.each([
    ['Review: verdict: Changes required', 'FINDINGS'],
    ['Review: verdict: Pass\nChanges required elsewhere', 'FINDINGS'],
    ['Review: inconclusive', 'FINDINGS'],
  ])('%s', (summary, state) => expect(validationView([ev('review.completed', summary)]).review).toBe(state))

  it('without events nothing ran', () => {
    expect(validationView([])).toEqual({ checks: [], review: 'NOT RUN', security: 'NOT RUN', findings: [] })
  })

  it('explains against the newest change set touching the file, else the newest', () => {
    const sets = [
      { id: 'c3', files: ['README.md'], appliedAt: '', rolledBack: false },
      { id: 'c2', files: ['/w/src/a.ts'], appliedAt: '', rolledBack: false },
      { id: 'c1', files: ['src/a.ts'], appliedAt: '', rolledBack: false },
    ]
    expect(changesetFor(sets, 'src/a.ts')?.id).toBe('c2')
    expect(changesetFor(sets, 'other.ts')?.id).toBe('c3')
    expect(changesetFor([], 'a.ts')).toBeNull()
  })
})

describe('worktree bar', () => {
  const w = { path: '/data/wt', branch: 'bv/obj-1', baseBranch: 'main', changedFiles: 2, commitsAhead: 0 }
  it.each<[string, Parameters<typeof worktreeBar>[0], unknown]>([
    ['no worktree', null, { isolated: false, line: 'Runs in your working tree.' }],
    ['isolated, nothing committed', w,
      { isolated: true, branch: 'bv/obj-1', counts: ' · 2 uncommitted files · your working tree is untouched', integrateLabel: 'Integrate into main' }],
    ['isolated with commits', { ...w, changedFiles: 0, commitsAhead: 3 },
      { isolated: true, branch: 'bv/obj-1', counts: ' · 0 uncommitted files · 3 commits · your working tree is untouched', integrateLabel: 'Integrate into main' }],
    ['one of each', { ...w, changedFiles: 1, commitsAhead: 1 },
      { isolated: true, branch: 'bv/obj-1', counts: ' · 1 uncommitted file · 1 commit · your working tree is untouched', integrateLabel: 'Integrate into main' }],
  ])('%s', (_, status, bar) => expect(worktreeBar(status)).toEqual(bar))
})

describe('project cockpit', () => {
  it('a summary counts only with its next action and lists', () => {
    const good = { nextAction: 'Start a new objective', changedFiles: ['a', 'b', 'c', 'd'], pendingApprovals: ['x'] }
    expect(readSummary(good)?.nextAction).toBe('Start a new objective')
    expect(readSummary({ ...good, nextAction: null })).toBeNull()
    expect(readSummary({ ...good, changedFiles: 'a' })).toBeNull()
    expect(readSummary({ nextAction: 'x', changedFiles: [] })).toBeNull()
    expect(workingStateLines({ isRepo: true, branch: 'main', changed: 2 }, readSummary(good))).toEqual([
      'main · 2 changed files',
      'Recent: a, b, c',
    ])
    expect(workingStateLines({ isRepo: true, branch: null, changed: 0 }, null)).toEqual([
      'detached HEAD · 0 changed files',
      'No recorded changes yet',
    ])
    expect(workingStateLines({ isRepo: true, branch: 'main', changed: 1 }, null)[0]).toBe('main · 1 changed file')
    expect(workingStateLines({ isRepo: false, branch: null, changed: 0 }, null)[0]).toBe('Not a Git repository')
    expect(nextActionLines(readSummary({ ...good, pendingApprovals: ['x', 'y'] }))[1]).toBe('2 approvals need your decision')
    expect(nextActionLines(readSummary(good))).toEqual(['Start a new objective', '1 approval needs your decision'])
    expect(nextActionLines(null)).toEqual(['Create or continue an engineering plan.', 'Approvals remain explicit'])
  })

  it('project map and memory lines', () => {
    expect(projectMapLines(null)).toEqual(['No local project map yet.', null])
    const id = readIdentity({
      projectType: 'node',
      languages: [['TypeScript', 10], ['CSS', 2]],
      frameworks: ['React'],
      runtimes: ['Node.js'],
      instructionFiles: ['AGENTS.md'],
    })
    expect(projectMapLines(id)).toEqual(['node · TypeScript, CSS', 'React · Node.js'])
    expect(projectMapLines(readIdentity({ projectType: 'unknown' }))).toEqual([
      'unknown · language unknown',
      'No framework/runtime detected',
    ])
    expect(memoryLine(1, null)).toBe('1 saved memory entry')
    expect(memoryLine(3, id)).toBe('3 saved memory entries · 1 instruction file')
  })
})

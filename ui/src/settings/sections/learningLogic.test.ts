import { describe, expect, it } from 'vitest'
import {
  benchmarkLine,
  benchmarkVerdict,
  canPromote,
  readActiveRules,
  readCandidates,
  readStats,
  ruleLine,
  statsLine,
} from './learningLogic'

describe('learning section lines', () => {
  it('draws a stats row with whole percentages and one decimal', () => {
    const [s] = readStats([
      {
        model: 'qwen3:8b',
        role: 'fast',
        runs: 4,
        successRate: 0.755,
        firstPassRate: 0.25,
        averageRepairs: 1.25,
        averageLatencyMs: 12345,
        validationPassRate: 1,
        unnecessaryChanges: 3,
        policyViolations: 9,
      },
    ])
    expect(statsLine(s)).toBe('4 runs · success 76% · first pass 25% · repairs 1.3 · 12.3 s · unnecessary changes 3')
  })

  it.each([
    [{ baselineSuccess: 1, candidateSuccess: 0.5, runs: 4, regressions: ['a', 'b'], passed: false }, 'baseline 100% → 50% · 4 runs · regressions: a, b'],
    [{ baselineSuccess: 0.75, candidateSuccess: 1, runs: 4, regressions: [], passed: true }, 'baseline 75% → 100% · 4 runs'],
  ])('draws the benchmark line of %o', (benchmark, line) => {
    const [c] = readCandidates([{ id: 'c1', name: 'n', body: 'b', status: 'benchmarked', benchmark }])
    expect(benchmarkLine(c.benchmark!)).toBe(line)
  })

  it.each([
    ['candidate', null, false],
    ['benchmarked', { passed: true }, true],
    ['rejected', { passed: false }, false],
    ['promoted', { passed: true }, false],
  ])('offers Promote for status %s with benchmark %o: %s', (status, benchmark, shown) => {
    const [c] = readCandidates([{ id: 'c', name: 'n', body: 'b', status, benchmark }])
    expect(canPromote(c)).toBe(shown)
  })

  it('keeps only active rules and names them', () => {
    const rules = readActiveRules([
      { kind: 'rule', name: 'style', version: 2, active: true, source: 'owner' },
      { kind: 'rule', name: 'style', version: 1, active: false, source: 'owner' },
      'junk',
    ])
    expect(rules.map(ruleLine)).toEqual(['Active: rule style v2 (owner)'])
  })

  it('tolerates malformed answers', () => {
    expect(readStats({ not: 'a list' })).toEqual([])
    expect(readCandidates([{ id: 1, benchmark: 'x' }])[0].benchmark).toBeNull()
    expect(benchmarkVerdict({ benchmark: { passed: true } })).toBe('Benchmark passed')
    expect(benchmarkVerdict(undefined)).toBe('Benchmark failed')
  })
})

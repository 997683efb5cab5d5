import { describe, expect, it } from 'vitest'
import type { DeploymentPlan } from '../bridge/validate'
import { canApprove, checkDeployResult, filesOpen, resultActivity, resultHeading, sizeText } from './deployCard'

const plan = (patch: Partial<DeploymentPlan> = {}): DeploymentPlan => ({
  id: 'p',
  projectName: 'site',
  workspace: '/w/site',
  target: 'preview',
  files: [{ path: 'index.html', size: 10 }],
  excluded: [],
  blocked: [],
  ignoreFiles: [],
  totalBytes: 10,
  tokenConfigured: true,
  ...patch,
})

describe('deploy card', () => {
  it('formats sizes at the unit boundaries', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.0 KB'],
      [1048575, '1024.0 KB'],
      [1048576, '1.0 MB'],
      [262144000, '250.0 MB'],
    ]
    for (const [bytes, text] of cases) expect(sizeText(bytes)).toBe(text)
  })

  it('enables approval only for a reviewed, clean plan with a token and a file', () => {
    const cases: [Partial<DeploymentPlan>, boolean, boolean, boolean][] = [
      [{}, true, false, true],
      [{}, false, false, false],
      [{}, true, true, false],
      [{ blocked: [{ path: '.npmrc', reason: 'npm token on line 1' }] }, true, false, false],
      [{ tokenConfigured: false }, true, false, false],
      [{ files: [] }, true, false, false],
    ]
    for (const [patch, reviewed, deploying, expected] of cases)
      expect(canApprove(plan(patch), reviewed, deploying)).toBe(expected)
  })

  it('opens the file list for at most 25 files', () => {
    const files = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `f${i}`, size: 1 }))
    expect(filesOpen(plan({ files: files(25) }))).toBe(true)
    expect(filesOpen(plan({ files: files(26) }))).toBe(false)
  })

  it('reads results and names their states', () => {
    const r = checkDeployResult({
      id: 'd1',
      url: 'https://site.vercel.app',
      state: 'READY',
      inspectorUrl: null,
      filesUploaded: 2,
      durationMs: 1530,
    })
    expect(resultHeading(r.state)).toBe('Preview is live')
    expect(resultHeading('ERROR')).toBe('The build failed on Vercel')
    expect(resultHeading('BUILDING')).toBe('Preview is still building')
    expect(resultActivity(r)).toEqual({ label: 'Vercel preview', detail: 'READY · https://site.vercel.app' })
    expect(() => checkDeployResult({ ...r, durationMs: -1 })).toThrow('Invalid deployment result')
    expect(() => checkDeployResult({ ...r, inspectorUrl: 3 })).toThrow('Invalid deployment result')
  })
})

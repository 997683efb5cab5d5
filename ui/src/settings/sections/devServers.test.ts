import { describe, expect, it } from 'vitest'
import { terminalTitle } from '../../panels/TerminalPanel'
import { expectedTexts, memoryClass, memoryDetail, memoryTargets, processLine, reportHead, type MemoryReport } from './devServers'

const proc = {
  id: 'a',
  workspacePath: '/w',
  program: 'npm',
  args: ['run', 'dev'],
  pid: 1,
  status: 'running',
  ports: [5173, 24678],
  ownerTask: null,
  startedAt: '',
  outputTail: '',
}

const report: MemoryReport = {
  coreMb: 80.5,
  webviewMb: 219.5,
  totalMb: 300,
  webviewProcesses: 1,
  targetIdleMb: 200,
  targetSessionMb: 300,
  note: 'Measured.',
}

describe('dev servers section', () => {
  it('writes the process row with its ports only when there are some', () => {
    expect(processLine(proc)).toBe('npm run dev · running · :5173, :24678')
    expect(processLine({ ...proc, ports: [], status: 'exited (3)' })).toBe('npm run dev · exited (3)')
  })

  it('splits the expected texts at commas and drops empty pieces', () => {
    expect(expectedTexts(' Welcome ,, Sign in ')).toEqual(['Welcome', 'Sign in'])
    expect(expectedTexts('')).toEqual([])
  })

  it('styles the memory total against the session target and counts processes', () => {
    expect(memoryClass(report)).toBe('memory-ok')
    expect(memoryClass({ ...report, totalMb: 300.1 })).toBe('memory-over')
    expect(memoryDetail(report)).toBe('Core 80.5 MB · web views 219.5 MB (1 process). Measured.')
    expect(memoryDetail({ ...report, webviewProcesses: 2 })).toContain('(2 processes)')
    expect(memoryTargets(null)).toBe('Targets: under 200 MB idle and 300 MB in a session, not counting the local model.')
  })

  it('names the browser or says the check was HTTP only', () => {
    const base = { passed: true, title: '', url: 'http://localhost:5173/', checks: [], consoleErrors: [], failedRequests: [], screenshots: [] }
    expect(reportHead(base)).toBe('http://localhost:5173/ (HTTP only)')
    expect(reportHead({ ...base, title: 'App', browser: 'chromium' })).toBe('App (chromium)')
  })

  it('titles the terminal with the last folder or ~', () => {
    expect(terminalTitle('/home/u/site/')).toBe('site')
    expect(terminalTitle('')).toBe('~')
  })
})

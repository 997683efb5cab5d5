import { useCallback, useEffect, useRef, useState } from 'react'
import { api } from '../../bridge/api'
import { translate } from '../../common/i18n'
import { Field } from './controls'
import type { PanelFrame } from './frame'
import {
  commandLine,
  expectedTexts,
  memoryClass,
  memoryDetail,
  memoryTargets,
  processLine,
  readProcesses,
  reportHead,
  type MemoryReport,
  type ProcessInfo,
  type SmokeReport,
} from './devServers'

/** The application's memory use against its targets; `onSettled` once the first report arrived or failed. */
export function AppMemoryCard({ onSettled }: { onSettled?: () => void }) {
  const [report, setReport] = useState<MemoryReport | null>(null)
  const settledRef = useRef(onSettled)
  settledRef.current = onSettled
  const load = useCallback(async () => {
    try {
      setReport((await api.memoryReport()) as MemoryReport)
    } catch {
      // The card keeps what it showed.
    }
    settledRef.current?.()
  }, [])
  useEffect(() => {
    void load()
  }, [load])
  return (
    <div className="es-card memory-card" aria-label="App memory">
      <strong>App memory</strong>
      <p className="muted">{memoryTargets(report)}</p>
      {report && (
        <div className="memory-report">
          <strong className={memoryClass(report)}>{String(report.totalMb)} MB total</strong>
          <p className="muted">{memoryDetail(report)}</p>
          <button type="button" onClick={() => void load()}>
            Measure again
          </button>
        </div>
      )}
    </div>
  )
}

/** Dev servers: start, watch and stop the workspace's development server; a browser smoke check. */
export function DevServersSettings({ frame, workspacePath }: { frame: PanelFrame; workspacePath: string }) {
  const { language, busy, act } = frame
  const [list, setList] = useState<ProcessInfo[]>([])
  const [url, setUrl] = useState('http://localhost:5173/')
  const [expect, setExpect] = useState('')
  const [report, setReport] = useState<SmokeReport | null>(null)
  // The card's report row arrives late and above everything else, so the rest waits for it.
  const [memorySettled, setMemorySettled] = useState(false)
  const memoryCardSettled = useCallback(() => setMemorySettled(true), [])

  const load = useCallback(async () => {
    try {
      setList(readProcesses(await api.processes()))
    } catch {
      // A failed load keeps the previous list.
    }
  }, [])
  useEffect(() => {
    void load()
  }, [load])

  const start = async () => {
    await act(() => api.startDevServer(workspacePath) as Promise<ProcessInfo>, (p) => 'Started ' + commandLine(p))
    await load()
  }
  const stop = async (id: string) => {
    await act(() => api.stopProcess(id), () => 'Stopped')
    await load()
  }
  const smoke = async () => {
    const result = (await act(() => api.browserSmoke(url, expectedTexts(expect)))) as SmokeReport | undefined
    if (result) setReport(result)
  }

  return (
    <div className="es-section dev-servers" aria-label={translate(language, 'processes')}>
      <AppMemoryCard onSettled={memoryCardSettled} />
      {memorySettled && (
        <>
          <header className="es-head">
            <h2>{translate(language, 'processes')}</h2>
            <p className="muted">
              Supervised processes are tracked (pid, ports, output), reused when healthy and stopped when the app quits.
              Browser checks run a local headless browser only against localhost.
            </p>
          </header>

          <div className="es-card es-panel" aria-label="Processes">
            <div className="memory-card-head">
              <div>
                <strong>Start the workspace dev server</strong>
                <p className="muted">{workspacePath === '' ? 'Choose a workspace first' : workspacePath}</p>
              </div>
              <button type="button" disabled={busy || workspacePath === ''} onClick={() => void start()}>
                Start
              </button>
            </div>
            {list.map((p) => (
              <div className="memory-row" key={p.id}>
                <div>
                  <strong>{processLine(p)}</strong>
                  <details>
                    <summary>Output</summary>
                    <pre>{p.outputTail === '' ? '(no output yet)' : p.outputTail}</pre>
                  </details>
                </div>
                <button type="button" disabled={busy} onClick={() => void stop(p.id)}>
                  Stop
                </button>
              </div>
            ))}
            <div className="es-buttons">
              <button type="button" onClick={() => void load()}>
                Refresh
              </button>
            </div>
          </div>

          <div className="es-card es-panel" aria-label="Browser smoke check">
            <div className="es-fields">
              <Field label="Browser smoke check URL">
                <input value={url} onChange={(e) => setUrl(e.target.value)} />
              </Field>
              <Field label="Text that must appear (optional, comma separated)">
                <input value={expect} onChange={(e) => setExpect(e.target.value)} />
              </Field>
            </div>
            <div className="es-buttons">
              <button type="button" disabled={busy} onClick={() => void smoke()}>
                Run smoke check
              </button>
            </div>
            {report && (
              <div className="smoke-report">
                <p>
                  <strong>{report.passed ? 'PASS' : 'FAIL'}</strong> · {reportHead(report)}
                </p>
                {report.checks.map((c, i) => (
                  <div key={i} className={`validation-row ${c.passed ? 'pass' : 'fail'}`}>
                    <span>
                      {c.name} {c.detail}
                    </span>
                    <span>{c.passed ? 'PASS' : 'FAIL'}</span>
                  </div>
                ))}
                {report.consoleErrors.map((t, i) => (
                  <small key={`c${String(i)}`}>console: {t}</small>
                ))}
                {report.failedRequests.map((t, i) => (
                  <small key={`r${String(i)}`}>request: {t}</small>
                ))}
                {report.screenshots.map((t, i) => (
                  <small key={`s${String(i)}`}>screenshot: {t}</small>
                ))}
              </div>
            )}
          </div>
        </>
      )}
    </div>
  )
}

import { useState, type FormEvent } from 'react'
import { api } from '../../bridge/api'
import { translate } from '../../common/i18n'
import { SettingRow, Switch } from './controls'
import { NodeRoleCard } from './NodeRoleCard'
import { flag, textOf, type PanelFrame } from './frame'
import {
  BENCHMARK_ROLES,
  benchmarkLine,
  benchmarkVerdict,
  canPromote,
  ranCases,
  readActiveRules,
  readCandidates,
  readStats,
  recordCount,
  ruleLine,
  statsLine,
  statsTitle,
} from './learningLogic'
import { useLoader } from './useLoader'

// The section's texts are English in every language; only the heading is translated.
const ON_OFF: [string, string] = ['On', 'Off']

/** The learning section: the role card, the learning switches, benchmarks and, on the Owner Node, candidates and rules. */
export function LearningSettings({ frame }: { frame: PanelFrame }) {
  const { language, settings, busy, act, update } = frame
  const owner = textOf(settings, 'nodeRole') === 'owner'
  const records = useLoader(() => api.learningRecords())
  const candidates = useLoader(() => api.candidates())
  const rules = useLoader(() => api.ownerRules())
  const stats = useLoader(() => api.benchmarkStats())
  const [name, setName] = useState('')
  const [body, setBody] = useState('')

  const reloadLists = () => Promise.all([records.reload(), candidates.reload(), rules.reload(), stats.reload()])
  // Every list-changing action reloads the four lists, whether it worked or not.
  const run = async <T,>(operation: () => Promise<T>, success: (result: T) => string) => {
    await act(operation, success)
    await reloadLists()
  }

  const add = async (event: FormEvent) => {
    event.preventDefault()
    const [typedName, typedBody] = [name, body]
    await act(() => api.proposeCandidate('rule', typedName, typedBody), () => 'Candidate recorded')
    setName('')
    setBody('')
    await reloadLists()
  }

  const ownerOnly = busy || !owner
  return (
    <div className="es-section learning-section" aria-label={translate(language, 'learning')}>
      <header className="es-head">
        <h2>{translate(language, 'learning')}</h2>
        <p className="muted">
          Only the Owner Node learns locally and promotes validated rules and skills. Team Nodes never modify themselves;
          they install owner-signed releases.
        </p>
      </header>

      <div className="es-card">
        <NodeRoleCard act={act} busy={busy} onChange={frame.reload} showError={frame.showError} />
        <SettingRow
          title="Continuous local learning"
          hint="Record validated task outcomes as local learning candidates (Owner only). Nothing is uploaded."
        >
          <Switch
            label="Continuous local learning"
            checked={flag(settings, 'continuousLearning')}
            words={ON_OFF}
            disabled={ownerOnly}
            onChange={(next) => void update({ continuousLearning: next })}
          />
        </SettingRow>
        <SettingRow
          title="Auto-promote validated rules"
          hint="Promote a rule/skill automatically when its benchmark passes with no regressions and a rollback snapshot exists."
        >
          <Switch
            label="Auto-promote validated rules"
            checked={flag(settings, 'autoPromote')}
            words={ON_OFF}
            disabled={ownerOnly}
            onChange={(next) => void update({ autoPromote: next })}
          />
        </SettingRow>
        <SettingRow title="Roll back last improvement" hint="Restores the rule snapshot taken before the last promotion.">
          <button
            type="button"
            disabled={ownerOnly}
            onClick={() => void run(() => api.rollbackImprovement(), (restored) => `Restored: ${String(restored)}`)}
          >
            Roll back
          </button>
        </SettingRow>
      </div>

      <div className="es-card" aria-label="Benchmarks">
        <SettingRow
          title="Benchmarks"
          hint="Representative tasks run in throwaway repositories through the real engine. Results feed routing."
        >
          <div className="es-buttons">
            {BENCHMARK_ROLES.map((role) => (
              <button key={role} type="button" disabled={busy} onClick={() => void run(() => api.runBenchmark(role), ranCases)}>
                Run {role}
              </button>
            ))}
          </div>
        </SettingRow>
        {readStats(stats.value).map((s) => (
          <SettingRow key={`${s.model}\u0000${s.role}`} title={statsTitle(s)} hint={statsLine(s)} />
        ))}
      </div>

      {owner && (
        <div className="es-card" aria-label="Improvement candidates">
          <SettingRow
            title="Improvement candidates"
            hint="Candidate → benchmark → promote (or reject). Promoted rules are appended to the worker prompt."
          />
          {readCandidates(candidates.value).map((c) => (
            <SettingRow
              className="learning-candidate"
              key={c.id}
              title={
                <>
                  {c.name} · {c.status}
                </>
              }
              details={
                <>
                  <p className="es-row-hint">{c.body}</p>
                  {c.benchmark && <small className="learning-benchmark">{benchmarkLine(c.benchmark)}</small>}
                </>
              }
            >
              <button
                type="button"
                className="text-button"
                disabled={busy}
                onClick={() => void run(() => api.benchmarkCandidate(c.id), benchmarkVerdict)}
              >
                Benchmark
              </button>
              {canPromote(c) && (
                <button
                  type="button"
                  className="text-button"
                  disabled={busy}
                  onClick={() => void run(() => api.promoteCandidate(c.id, true), () => 'Promoted')}
                >
                  Promote
                </button>
              )}
            </SettingRow>
          ))}
          <form className="es-row learning-form" onSubmit={(e) => void add(e)}>
            <div className="es-row-text learning-fields">
              <input
                type="text"
                aria-label="Rule name"
                placeholder="Rule name"
                value={name}
                onChange={(e) => setName(e.target.value)}
              />
              <textarea
                aria-label="Rule text"
                placeholder="Rule text the worker should follow"
                rows={2}
                value={body}
                onChange={(e) => setBody(e.target.value)}
              />
            </div>
            <div className="es-row-control">
              <button type="submit" disabled={busy || name.trim() === '' || body.trim() === ''}>
                Add candidate
              </button>
            </div>
          </form>
          {readActiveRules(rules.value).map((r) => (
            <p className="es-row-hint learning-rule" key={`${r.kind}\u0000${r.name}\u0000${r.version}`}>
              {ruleLine(r)}
            </p>
          ))}
          <p className="es-row-hint learning-records">
            {recordCount(records.value)} local learning records · accepted and validated ones are training candidates for
            future LoRA batches.
          </p>
        </div>
      )}
    </div>
  )
}

import { useCallback, useEffect, useState } from 'react'
import { api } from '../../bridge/api'
import { riskLabel } from '../../bridge/risk'
import type { NetworkRequest, PermissionRow } from '../../bridge/validate'
import { translate, type Language } from '../../common/i18n'
import { SettingRow } from './controls'

type Act = <T>(operation: () => Promise<T>, success?: (result: T) => string) => Promise<T | undefined>

export interface ApprovalGrant {
  id: string
  scope: string
  subject: string
  capability: string
  maxRisk: string
  createdAt: string
}

const GRANT_TEXTS: Record<Language, { empty: string; revoke: string; revokeAll: string; confirm: string }> = {
  en: {
    empty: 'No remembered approvals. Each action asks when the policy requires it.',
    revoke: 'Revoke',
    revokeAll: 'Revoke all',
    confirm: 'Revoke all remembered permissions?',
  },
  es: {
    empty: 'No hay aprobaciones guardadas. Cada acción pregunta cuando la política lo exige.',
    revoke: 'Revocar',
    revokeAll: 'Revocar todo',
    confirm: '¿Revocar todos los permisos guardados?',
  },
  da: {
    empty: 'Ingen gemte godkendelser. Hver handling spørger, når politikken kræver det.',
    revoke: 'Tilbagekald',
    revokeAll: 'Tilbagekald alle',
    confirm: 'Tilbagekald alle gemte tilladelser?',
  },
  de: {
    empty: 'Keine gespeicherten Genehmigungen. Jede Aktion fragt, wenn die Richtlinie es verlangt.',
    revoke: 'Widerrufen',
    revokeAll: 'Alle widerrufen',
    confirm: 'Alle gespeicherten Berechtigungen widerrufen?',
  },
  fr: {
    empty: 'Aucune approbation mémorisée. Chaque action demande lorsque la règle l’exige.',
    revoke: 'Révoquer',
    revokeAll: 'Tout révoquer',
    confirm: 'Révoquer toutes les autorisations mémorisées ?',
  },
  pt: {
    empty: 'Não há aprovações guardadas. Cada ação pergunta quando a política o exige.',
    revoke: 'Revogar',
    revokeAll: 'Revogar tudo',
    confirm: 'Revogar todas as permissões guardadas?',
  },
  it: {
    empty: 'Nessuna approvazione memorizzata. Ogni azione chiede quando la regola lo richiede.',
    revoke: 'Revoca',
    revokeAll: 'Revoca tutto',
    confirm: 'Revocare tutte le autorizzazioni memorizzate?',
  },
}

const COMPUTER_ACCESS: Record<Language, string> = {
  en: 'Computer access (Linux)',
  es: 'Acceso al equipo (Linux)',
  da: 'Computeradgang (Linux)',
  de: 'Computerzugriff (Linux)',
  fr: 'Accès à l’ordinateur (Linux)',
  pt: 'Acesso ao computador (Linux)',
  it: 'Accesso al computer (Linux)',
}

const NETWORK_ACTIVITY: Record<Language, string> = {
  en: 'Network activity',
  es: 'Actividad de red',
  da: 'Netværksaktivitet',
  de: 'Netzwerkaktivität',
  fr: 'Activité réseau',
  pt: 'Atividade de rede',
  it: 'Attività di rete',
}

const STATE_LABELS: Record<string, string> = {
  granted: 'Granted',
  missing: 'Not granted',
  on_first_use: 'Asked by the desktop each time',
  unavailable: 'Unavailable',
}

const NETWORK_ROWS = 12

const isText = (v: unknown): v is string => typeof v === 'string'

/** Keeps the grant records whose fields are all texts. */
export function checkGrants(value: unknown): ApprovalGrant[] {
  if (!Array.isArray(value)) return []
  return value.filter(
    (g): g is ApprovalGrant =>
      typeof g === 'object' &&
      g !== null &&
      ['id', 'scope', 'subject', 'capability', 'maxRisk', 'createdAt'].every((k) => isText((g as Record<string, unknown>)[k])),
  )
}

/** The bold line of a grant. */
export function grantTitle(g: ApprovalGrant): string {
  if (g.scope === 'site') return `Browser · agent may use ${g.subject}`
  return `${g.capability} · up to ${g.maxRisk} (${riskLabel(g.maxRisk)})`
}

/** Where a grant applies, then when it was made. */
export function grantScope(g: ApprovalGrant): string {
  const where =
    g.scope === 'task'
      ? `Task ${g.subject}`
      : g.scope === 'workspace'
        ? g.subject
        : g.scope === 'site'
          ? 'Website approval'
          : 'This machine'
  return `${where} · ${g.createdAt}`
}

/** The permissions section: remembered approvals, computer access and network activity. */
export function PermissionsSettings({ act, busy, language }: { act: Act; busy: boolean; language: Language }) {
  const t = GRANT_TEXTS[language] ?? GRANT_TEXTS.en
  return (
    <div className="es-section" aria-label={translate(language, 'permissions')}>
      <header className="es-head">
        <h2>{translate(language, 'permissions')}</h2>
        <p className="muted">
          Scoped approvals you granted from approval cards. Privileged, production and destructive actions (R4/R5) are
          never remembered. Revocation takes effect immediately.
        </p>
      </header>
      <GrantsCard act={act} busy={busy} texts={t} />
      <ComputerAccess act={act} busy={busy} language={language} />
      <NetworkActivityList language={language} />
      <p className="es-note">
        Risk classes: R0 read-only · R1 local safe write · R2 project write · R3 external side effect · R4
        privileged/production · R5 destructive. The policy engine classifies each action from its real command, arguments
        and target path, never from the model&apos;s explanation.
      </p>
    </div>
  )
}

function GrantsCard({ act, busy, texts }: { act: Act; busy: boolean; texts: (typeof GRANT_TEXTS)['en'] }) {
  const [grants, setGrants] = useState<ApprovalGrant[]>([])
  const load = useCallback(async () => {
    // A list that cannot be loaded shows as empty; the error line stays for actions.
    try {
      setGrants(checkGrants(await api.grants()))
    } catch {
      setGrants([])
    }
  }, [])
  useEffect(() => {
    void load()
  }, [load])

  const revoke = async (id: string) => {
    await act(() => api.revokeGrant(id), () => texts.revoke)
    await load()
  }
  const revokeAll = async () => {
    if (!window.confirm(texts.confirm)) return
    await act(() => api.revokeAllGrants(), (count) => `${texts.revoke} ${String(count)}`)
    await load()
  }

  return (
    // With no rows, its one line is padded as the other cards' contents are.
    <div className={`es-card permission-grants${grants.length === 0 ? ' es-panel' : ''}`} aria-label="Remembered approvals">
      {grants.length === 0 && <p className="es-row-hint">{texts.empty}</p>}
      {grants.map((g) => (
        <SettingRow
          className="grant-row"
          key={g.id}
          title={<strong>{grantTitle(g)}</strong>}
          details={<p className="es-row-hint">{grantScope(g)}</p>}
        >
          <button type="button" disabled={busy} onClick={() => void revoke(g.id)}>
            {texts.revoke}
          </button>
        </SettingRow>
      ))}
      {grants.length > 0 && (
        <div className="es-buttons">
          <button type="button" className="text-button" disabled={busy} onClick={() => void revokeAll()}>
            {texts.revokeAll}
          </button>
        </div>
      )}
    </div>
  )
}

function ComputerAccess({ act, busy, language }: { act: Act; busy: boolean; language: Language }) {
  const [rows, setRows] = useState<PermissionRow[]>([])
  const load = useCallback(async () => {
    try {
      setRows(await api.macPermissions())
    } catch {
      setRows([])
    }
  }, [])
  useEffect(() => {
    void load()
  }, [load])

  return (
    <div className="es-card es-panel computer-access" aria-label={COMPUTER_ACCESS[language] ?? COMPUTER_ACCESS.en}>
      <h3 className="es-subhead">{COMPUTER_ACCESS[language] ?? COMPUTER_ACCESS.en}</h3>
      <p className="es-row-hint">
        Only needed for controlling other apps or reading protected folders. Brindlecot never requests these silently;
        open the desktop's settings, allow Brindlecot Vuzi there, then refresh.
      </p>
      {rows.map((row) => (
        <SettingRow
          className="permission-row"
          key={row.id}
          title={
            <>
              {isText(row.name) ? row.name : ''} ·{' '}
              <span className={`permission-state ${row.state}`}>{STATE_LABELS[row.state] ?? row.state}</span>
            </>
          }
          details={
            <>
              <p className="es-row-hint">{isText(row.neededFor) ? row.neededFor : ''}</p>
              {isText(row.detail) && row.detail && <p className="es-row-hint permission-detail">{row.detail}</p>}
            </>
          }
        >
          <button
            type="button"
            disabled={busy}
            onClick={() => void act(() => api.openPermissionSettings(row.id), () => 'Opened the desktop settings')}
          >
            Open settings
          </button>
        </SettingRow>
      ))}
      <div className="es-buttons">
        <button type="button" className="text-button" onClick={() => void load()}>
          Refresh status
        </button>
      </div>
    </div>
  )
}

/** `at` as a local date and time; a text that is no time is shown as it came. */
function localTime(at: string): string {
  const d = new Date(at)
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString()
}

export function NetworkActivityList({ language }: { language: Language }) {
  const [entries, setEntries] = useState<NetworkRequest[]>([])
  const [all, setAll] = useState(false)
  const load = useCallback(async () => {
    try {
      setEntries(await api.networkActivity())
    } catch {
      setEntries([])
    }
  }, [])
  useEffect(() => {
    void load()
  }, [load])

  const shown = all ? entries : entries.slice(0, NETWORK_ROWS)
  return (
    <div className="es-card es-panel network-activity" aria-label={NETWORK_ACTIVITY[language] ?? NETWORK_ACTIVITY.en}>
      <h3 className="es-subhead">{NETWORK_ACTIVITY[language] ?? NETWORK_ACTIVITY.en}</h3>
      <p className="es-row-hint">
        Every request Brindlecot made on your behalf: destination (no query strings), purpose and result. The local model
        (Ollama) is not network traffic.
      </p>
      {entries.length === 0 && <p className="es-row-hint">No network requests yet.</p>}
      {shown.map((e, i) => (
        <SettingRow
          className="network-row"
          key={`${e.at}-${i}`}
          title={
            <strong>
              {isText(e.method) ? e.method : ''} {e.destination}
            </strong>
          }
          details={
            <p className="es-row-hint">
              {isText(e.purpose) ? e.purpose : ''} · {typeof e.status === 'number' ? e.status : 'no response'} ·{' '}
              {typeof e.durationMs === 'number' ? e.durationMs : 0} ms · {localTime(e.at)}
            </p>
          }
        />
      ))}
      <div className="es-buttons">
        {entries.length > NETWORK_ROWS && (
          <button type="button" className="text-button" onClick={() => setAll((v) => !v)}>
            {all ? 'Show fewer' : `Show all ${entries.length}`}
          </button>
        )}
        <button type="button" className="text-button" onClick={() => void load()}>
          Refresh
        </button>
      </div>
    </div>
  )
}

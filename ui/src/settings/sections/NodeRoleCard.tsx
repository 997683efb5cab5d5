import { useState } from 'react'
import { api } from '../../bridge/api'
import { errorText } from '../../bridge/shell'
import type { RoleStatus } from '../../bridge/validate'
import {
  BECOME_OWNER_QUESTION,
  REMOVE_ROLE_QUESTION,
  controlsFor,
  enrollmentKeyBytes,
  groupedSha256,
  joinQuestion,
  roleHeading,
  roleLine,
  roleOf,
} from './roleCard'
import { SettingRow } from './controls'
import type { PanelFrame } from './frame'
import { useLoader } from './useLoader'

export interface NodeRoleCardProps {
  act: PanelFrame['act']
  busy: boolean
  /** After every role change: the section brings its engine settings up to date. */
  onChange: () => Promise<void>
  showError: (text: string) => void
}

/** This installation's signed role, and the ways to change it. */
export function NodeRoleCard({ act, busy, onChange, showError }: NodeRoleCardProps) {
  const loader = useLoader<RoleStatus>(() => api.roleStatus())
  const status = loader.value
  const controls = controlsFor(roleOf(status))
  const [created, setCreated] = useState('')
  const [pasted, setPasted] = useState('')

  // Reloads the settings rather than saving the record the panel holds: that record
  // still carries the role from before the change.
  const refresh = async () => {
    await loader.reload()
    await onChange()
  }

  const becomeOwner = async () => {
    if (!window.confirm(BECOME_OWNER_QUESTION)) return
    await act(() => api.becomeOwner(), () => 'This machine is now the Owner Node')
    await refresh()
  }

  const removeRole = async () => {
    if (!window.confirm(REMOVE_ROLE_QUESTION)) return
    await act(() => api.clearRole(), () => 'Role removed')
    await refresh()
  }

  const createEnrollment = async () => {
    const text = await act(() => api.teamEnrollment(), () => 'Enrollment created')
    if (typeof text === 'string') setCreated(text)
  }

  const verifyAndJoin = async () => {
    const enrollment = pasted
    let keyId: string
    try {
      keyId = await api.enrollmentFingerprint(enrollment)
    } catch (error) {
      showError(errorText(error))
      return
    }
    const key = enrollmentKeyBytes(enrollment)
    if (!window.confirm(joinQuestion(keyId, key ? groupedSha256(key) : null))) return
    await act(() => api.joinTeam(enrollment), () => 'Joined as Team Node')
    setPasted('')
    await refresh()
  }

  return (
    <div className="role-card">
      <SettingRow
        className="settings-row"
        title={roleHeading(status)}
        details={<div className="es-row-hint">{roleLine(status)}</div>}
      >
        {controls.becomeOwner && (
          <button type="button" className="settings-action" disabled={busy} onClick={() => void becomeOwner()}>
            Make this the Owner Node
          </button>
        )}
        {controls.removeRole && (
          <button type="button" className="text-action" disabled={busy} onClick={() => void removeRole()}>
            Remove role
          </button>
        )}
      </SettingRow>
      {controls.enroll && (
        <SettingRow
          className="settings-row"
          title="Enroll a Team Node"
          details={
            <div className="es-row-hint">
              Create a signed enrollment, send it to the team machine and have them paste it in Settings › Learning.
            </div>
          }
        >
          <button type="button" className="settings-action" disabled={busy} onClick={() => void createEnrollment()}>
            Create enrollment
          </button>
        </SettingRow>
      )}
      {created !== '' && (
        <textarea
          className="role-enrollment"
          rows={6}
          readOnly
          aria-label="Team enrollment"
          value={created}
          onFocus={(e) => {
            const area = e.currentTarget
            area.select()
            // A click that focuses would place the caret on mouse-up and drop the selection.
            area.addEventListener('mouseup', (up) => up.preventDefault(), { once: true })
          }}
        />
      )}
      {controls.join && (
        <div className="settings-field">
          <label>
            <span>Join as Team Node (paste the owner&apos;s enrollment)</span>
            <textarea className="role-enrollment" rows={4} value={pasted} onChange={(e) => setPasted(e.target.value)} />
          </label>
          <button
            type="button"
            className="settings-action"
            disabled={busy || pasted.trim() === ''}
            onClick={() => void verifyAndJoin()}
          >
            Verify and join
          </button>
        </div>
      )}
    </div>
  )
}

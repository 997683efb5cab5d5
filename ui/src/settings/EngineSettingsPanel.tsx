import { useCallback, useMemo, useState } from 'react'
import { api } from '../bridge/api'
import { HINTS } from '../bridge/hints'
import { errorText, isDesktopShell } from '../bridge/shell'
import { LANGUAGE_EVENT, isLanguage, type Language } from '../common/i18n'
import { AgentSettings } from './sections/AgentSettings'
import { DevServersSettings } from './sections/DevServersSettings'
import { LearningSettings } from './sections/LearningSettings'
import { MemorySettings } from './sections/MemorySettings'
import { ModelsSettings } from './sections/ModelsSettings'
import { PermissionsSettings } from './sections/PermissionsSettings'
import { UpdatesSettings } from './sections/UpdatesSettings'
import type { EngineSettings, PanelFrame } from './sections/frame'
import { useLoader } from './sections/useLoader'
import './sections/EngineSettingsPanel.css'

/** Sections of the settings dialog that this panel draws. */
export type EngineSection = 'agent' | 'models' | 'permissions' | 'memory' | 'processes' | 'learning' | 'updates'

export interface EngineSettingsPanelProps {
  /** The engine section to draw; another name draws none. */
  section?: EngineSection | (string & {})
  /** The trimmed active workspace. */
  workspace?: string
  language?: Language
}

/** The engine sections of the settings dialog. */
export function EngineSettingsPanel({ section = 'agent', workspace = '', language = 'en' }: EngineSettingsPanelProps) {
  if (!isDesktopShell()) {
    return (
      <section className="engine-settings-panel">
        <p className="hint">{HINTS.engine}</p>
      </section>
    )
  }
  // A new section starts afresh: drafts and download state belong to the section shown.
  return <PanelFrameView key={section} section={section} workspace={workspace} language={language} />
}

function PanelFrameView({ section, workspace, language }: Required<EngineSettingsPanelProps>) {
  const settings = useLoader(() => api.settings() as Promise<EngineSettings>)
  const [running, setRunning] = useState(0)
  const [message, setMessage] = useState('')
  const [actError, setActError] = useState('')

  const act = useCallback(async <T,>(operation: () => Promise<T>, success?: (result: T) => string) => {
    setRunning((n) => n + 1)
    setMessage('')
    setActError('')
    try {
      const result = await operation()
      if (success) setMessage(success(result))
      return result
    } catch (error) {
      setActError(errorText(error))
      return undefined
    } finally {
      setRunning((n) => n - 1)
    }
  }, [])

  const current = settings.value
  const reloadSettings = settings.reload
  const update = useCallback(
    async (change: EngineSettings) => {
      let saved = false
      if (current) {
        saved = (await act(async () => {
          await api.saveSettings({ ...current, ...change })
          return true
        }, () => 'Saved')) === true
      }
      // Only a stored language is announced, so the page never shows one the record does not hold.
      if (saved && 'interfaceLanguage' in change && isLanguage(change.interfaceLanguage)) {
        window.dispatchEvent(new CustomEvent(LANGUAGE_EVENT, { detail: change.interfaceLanguage }))
      }
      await reloadSettings()
    },
    [act, current, reloadSettings],
  )

  const showError = useCallback((text: string) => {
    setMessage('')
    setActError(text)
  }, [])

  const frame: PanelFrame | null = useMemo(
    () =>
      current
        ? {
            language,
            settings: current,
            settingsLoads: settings.loads,
            busy: running > 0,
            act,
            update,
            reload: reloadSettings,
            showError,
          }
        : null,
    [current, language, settings.loads, running, act, update, reloadSettings, showError],
  )

  return (
    <section className="engine-settings-panel">
      {frame && section === 'agent' && <AgentSettings frame={frame} workspacePath={workspace} />}
      {frame && section === 'models' && <ModelsSettings frame={frame} />}
      {section === 'permissions' && <PermissionsSettings act={act} busy={running > 0} language={language} />}
      {frame && section === 'memory' && <MemorySettings frame={frame} workspacePath={workspace} />}
      {frame && section === 'processes' && <DevServersSettings frame={frame} workspacePath={workspace} />}
      {frame && section === 'learning' && <LearningSettings frame={frame} />}
      {frame && section === 'updates' && <UpdatesSettings frame={frame} />}
      <p className="settings-message" role="status">
        {message}
      </p>
      <p className="settings-error" role="alert">
        {actError || settings.error}
      </p>
    </section>
  )
}

export default EngineSettingsPanel

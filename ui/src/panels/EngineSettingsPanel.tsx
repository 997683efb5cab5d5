import { isDesktopShell } from '../bridge/shell'
import { HINTS } from '../bridge/hints'
import { translate, type Language, type TextKey } from '../i18n'

export interface EngineSettingsPanelProps {
  section?: string
  /** The trimmed active workspace. */
  workspace?: string
  language?: Language
}

/** Engine settings sections; each says so until its own work fills it in. */
export function EngineSettingsPanel({ section = 'agent', language = 'en' }: EngineSettingsPanelProps) {
  return (
    <section className="engine-settings-panel settings-section" data-section={section}>
      <header className="section-title">
        <h3>{translate(language, section as TextKey)}</h3>
      </header>
      {isDesktopShell() ? (
        <p className="hint placeholder">This section is not built yet.</p>
      ) : (
        <p className="hint">{HINTS.engine}</p>
      )}
    </section>
  )
}

export default EngineSettingsPanel

import { isDesktopShell } from '../bridge/shell'
import { HINTS } from '../bridge/hints'

/** Engine settings; filled in by the settings work. */
export function EngineSettingsPanel() {
  return (
    <section className="engine-settings-panel">
      {!isDesktopShell() && <p className="hint">{HINTS.engine}</p>}
    </section>
  )
}

export default EngineSettingsPanel

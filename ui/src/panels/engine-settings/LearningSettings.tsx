import { translate } from '../../i18n'
import { NodeRoleCard } from './NodeRoleCard'
import type { PanelFrame } from './frame'

/** The learning section: first the installation's role. */
export function LearningSettings({ frame }: { frame: PanelFrame }) {
  return (
    <div className="es-section" aria-label={translate(frame.language, 'learning')}>
      <header className="es-head">
        <h2>{translate(frame.language, 'learning')}</h2>
      </header>
      <div className="es-card">
        <NodeRoleCard act={frame.act} busy={frame.busy} onChange={frame.reload} showError={frame.showError} />
      </div>
    </div>
  )
}

import { useRef } from 'react'
import type { TextKey } from '../common/i18n'
import { StrangerText } from '../components/StrangerText'
import { useModal } from '../components/focus'
import { withWorkspace } from './terminalKept'
import type { EndQuestion } from './useTerminal'

/** Asked before the panel's close button, Restart or a workspace change ends a running command. */
export function TerminalEndDialog({ t, question }: { t: (key: TextKey) => string; question: EndQuestion }) {
  const dialog = useRef<HTMLDivElement>(null)
  useModal(dialog)
  const { kind, command, from, to, answer } = question
  const ends =
    kind === 'close'
      ? t('terminalCloseEnds')
      : kind === 'restart'
        ? t('terminalRestartEnds')
        : withWorkspace(t('terminalSwitchEnds'), to)
  const keep = kind === 'workspace' ? withWorkspace(t('stayIn'), from) : t('keepItRunning')
  const end = kind === 'close' ? t('endAndClose') : kind === 'restart' ? t('endAndRestart') : t('endAndSwitch')
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && answer(false)}>
      <div
        className="dialog terminal-end"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="terminal-end-title"
        aria-describedby="terminal-end-text"
        tabIndex={-1}
        ref={dialog}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault()
            answer(false)
          }
        }}
      >
        <h2 id="terminal-end-title">{t('terminalStillRunning')}</h2>
        <p className="terminal-end-command">
          <code>
            <StrangerText text={command} dir="ltr" />
          </code>
        </p>
        <p id="terminal-end-text" className="muted">
          {ends}
        </p>
        <div className="dialog-actions">
          <button type="button" className="primary" autoFocus onClick={() => answer(false)}>
            {keep}
          </button>
          <button type="button" onClick={() => answer(true)}>
            {end}
          </button>
        </div>
      </div>
    </div>
  )
}

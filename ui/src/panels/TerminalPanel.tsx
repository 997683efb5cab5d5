import './TerminalPanel.css'

/** The workspace terminal; filled in by the terminal work. */
export function TerminalPanel() {
  return <section className="terminal-panel" aria-label="Terminal" />
}

export default TerminalPanel

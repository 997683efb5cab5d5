import './TerminalPanel.css'

/** The workspace terminal; filled in by the terminal work. */
export function TerminalPanel({ workspacePath = '' }: { workspacePath?: string }) {
  return (
    <section className="terminal-panel" aria-label="Terminal" data-workspace={workspacePath}>
      <p className="placeholder">The terminal is not built yet.</p>
    </section>
  )
}

export default TerminalPanel

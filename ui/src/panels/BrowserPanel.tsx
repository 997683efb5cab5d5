import './BrowserPanel.css'

/** The in-app browser column; filled in by the browser work. */
export function BrowserPanel({ covered = false }: { covered?: boolean }) {
  return (
    <section className={`browser-panel ${covered ? 'covered' : ''}`} aria-label="Browser">
      <p className="placeholder">The browser is not built yet.</p>
    </section>
  )
}

export default BrowserPanel

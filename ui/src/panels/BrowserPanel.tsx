import './BrowserPanel.css'

/** The in-app browser column; filled in by the browser work. */
export function BrowserPanel() {
  return <section className="browser-panel" aria-label="Browser" />
}

export default BrowserPanel

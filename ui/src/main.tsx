import { StrictMode, useEffect, type ReactNode } from 'react'
import { createRoot, hydrateRoot } from 'react-dom/client'
import './styles/fonts.css'
import './styles/index.css'
import './styles/frame.css'
import App from './App'
import { AppBoundary } from './components/AppBoundary'
import { LegalGate } from './LegalGate'
import { LIVE_EVENT } from './common/liveEvent'
import { startStartupLoads } from './frame/startupLoads'
import { startTheme } from './common/theme'

// Follows the system appearance while "system" is chosen; the page's inline
// start script has already applied the stored theme before the first paint.
startTheme()

// Already started by the start module in a built page; started here otherwise.
startStartupLoads()

// Tells the page's start script, which holds input back until then, that React has
// the page: its effects run once the first render (or the hydration) is committed.
function Live({ children }: { children: ReactNode }) {
  useEffect(() => {
    document.dispatchEvent(new Event(LIVE_EVENT))
  }, [])
  return children
}

const root = document.getElementById('root')!
const app = (
  <StrictMode>
    <Live>
      <AppBoundary>
        <LegalGate>
          <App />
        </LegalGate>
      </AppBoundary>
    </Live>
  </StrictMode>
)
// The build writes the first screen into the page and asks for this script only
// once that screen has been painted; React takes over the markup instead of
// building it again.
if (root.firstElementChild) {
  hydrateRoot(root, app)
} else {
  createRoot(root).render(app)
}

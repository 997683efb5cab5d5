import { StrictMode, useEffect, type ReactNode } from 'react'
import { createRoot, hydrateRoot } from 'react-dom/client'
import './styles/fonts.css'
import './styles/index.css'
import './styles/frame.css'
import App from './App'
import { LegalGate } from './LegalGate'
import { LIVE_EVENT } from './liveEvent'
import { startStartupLoads } from './frame/startupLoads'
import { startTheme } from './theme'

// Follows the system appearance while "system" is chosen; the page's inline
// start script has already applied the stored theme before the first paint.
startTheme()

// Already started by the start script in a built page; started here otherwise.
startStartupLoads()

// Runs `run` once the next frame has been painted. A page that is not drawn (a hidden
// window) gets no animation frames, so a timer runs it too.
function afterNextPaint(run: () => void) {
  let ran = false
  const once = () => {
    if (ran) return
    ran = true
    run()
  }
  requestAnimationFrame(() => setTimeout(once, 0))
  setTimeout(once, 250)
}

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
      <LegalGate>
        <App />
      </LegalGate>
    </Live>
  </StrictMode>
)
// The build writes the first screen into the page, so it paints before any
// script has run; React then takes over that markup instead of building it again.
if (root.firstElementChild) {
  // The written screen paints first; React takes it over right after that paint.
  afterNextPaint(() => hydrateRoot(root, app))
} else {
  createRoot(root).render(app)
}

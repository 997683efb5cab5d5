import { StrictMode } from 'react'
import { createRoot, hydrateRoot } from 'react-dom/client'
import './styles/fonts.css'
import './styles/index.css'
import './styles/frame.css'
import App from './App'
import { LegalGate } from './LegalGate'
import { startStartupLoads } from './frame/startupLoads'
import { startTheme } from './theme'

// Follows the system appearance while "system" is chosen; the page's inline
// start script has already applied the stored theme before the first paint.
startTheme()

// Already started by the start script in a built page; started here otherwise.
startStartupLoads()

const root = document.getElementById('root')!
const app = (
  <StrictMode>
    <LegalGate>
      <App />
    </LegalGate>
  </StrictMode>
)
// The build writes the first screen into the page, so it paints before any
// script has run; React then takes over that markup instead of building it again.
if (root.firstElementChild) {
  hydrateRoot(root, app)
  // React now receives input; input arriving before the markup is hydrated makes it
  // hydrate at once. Until here the markup was inert, so nothing typed was lost.
  root.removeAttribute('inert')
} else {
  createRoot(root).render(app)
}

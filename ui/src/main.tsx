import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import './styles/fonts.css'
import './styles/index.css'
import './styles/frame.css'
import App from './App'
import { LegalGate } from './LegalGate'
import { startStartupLoads } from './frame/startupLoads'
import { startTheme } from './theme'

// Before the first paint, so the page never flashes the wrong palette.
startTheme()

startStartupLoads()

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <LegalGate>
      <App />
    </LegalGate>
  </StrictMode>,
)

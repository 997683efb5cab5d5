// The page's first script: it starts the frame's start-up loads while the main
// script, much larger, is still on its way, so the backend answers sooner.
import { startStartupLoads } from './frame/startupLoads'

startStartupLoads()

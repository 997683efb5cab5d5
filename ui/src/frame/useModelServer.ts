// The local model server as the frame sees it: whether it answers, its installed models, the
// chosen one (warmed whenever the server is up), the model test and the web search provider.
// A server started after the program is noticed: both are read again after a detect or a
// download in Settings (MODEL_SERVER_EVENT), when Settings closes (refresh, from the frame)
// and when the window gains focus while the server is not ready.
import { useCallback, useEffect, useRef, useState } from 'react'
import { api } from '../bridge/api'
import { frameApi } from '../bridge/frame'
import { HINTS } from '../bridge/hints'
import { errorText } from '../bridge/shell'
import type { InstalledModel, LocalServerStatus } from '../bridge/validate'
import { MODEL_SERVER_EVENT } from '../settings/sections/logic'
import { modelTestMessage, pickModel } from './logic'
import type { StartupLoads } from './startupLoads'

const WEB_SEARCH_EVENT = 'web-search-status-changed'

export function useModelServer(inShell: boolean) {
  const [provider, setProvider] = useState({ available: false, detail: inShell ? 'Checking Ollama…' : HINTS.ollama })
  const [models, setModels] = useState<InstalledModel[]>([])
  const [selectedModel, setSelectedModel] = useState('')
  const [webSearch, setWebSearch] = useState({ configured: false, provider: 'Brave Search' })
  const [modelTest, setModelTest] = useState({ running: false, message: '' })

  const available = useRef(provider.available)
  available.current = provider.available
  // Only the newest reading is shown, so a slow earlier answer never wins.
  const latest = useRef(0)
  // The installed names routing was last synced for: once per change, not per reading.
  const synced = useRef<string | null>(null)

  const take = useCallback((status: Promise<LocalServerStatus>, installed: Promise<InstalledModel[]>) => {
    const ticket = ++latest.current
    Promise.all([status, installed]).then(
      ([s, list]) => {
        if (ticket !== latest.current) return
        setProvider({ available: s.available, detail: s.detail })
        setModels(list)
        setSelectedModel((current) => pickModel(current, list))
        const names = list.map((m) => m.name).join('\n')
        if (s.available && list.length > 0 && synced.current !== names) {
          synced.current = names
          api.syncAutoModelRouting().catch(() => {})
        }
      },
      (error) => {
        if (ticket === latest.current) setProvider({ available: false, detail: errorText(error) })
      },
    )
  }, [])

  /** Takes the start-up answers; each failure leaves its default. */
  const takeLoads = useCallback(
    (loads: StartupLoads) => {
      take(loads.providerStatus, loads.localModels)
      loads.webSearchStatus.then(setWebSearch, () => {})
    },
    [take],
  )

  /** Reads the server's status and installed models again. */
  const refresh = useCallback(() => {
    if (inShell) take(api.providerStatus(), api.localModels())
  }, [inShell, take])

  useEffect(() => {
    const onFocus = () => {
      if (!available.current) refresh()
    }
    window.addEventListener(MODEL_SERVER_EVENT, refresh)
    window.addEventListener('focus', onFocus)
    return () => {
      window.removeEventListener(MODEL_SERVER_EVENT, refresh)
      window.removeEventListener('focus', onFocus)
    }
  }, [refresh])

  useEffect(() => {
    const onWebSearch = () => {
      if (inShell) api.webSearchStatus().then(setWebSearch, () => {})
    }
    window.addEventListener(WEB_SEARCH_EVENT, onWebSearch)
    return () => window.removeEventListener(WEB_SEARCH_EVENT, onWebSearch)
  }, [inShell])

  // Warm the chosen model whenever the server is up.
  useEffect(() => {
    if (inShell && provider.available && selectedModel) frameApi.warmModel(selectedModel).catch(() => {})
  }, [inShell, provider.available, selectedModel])

  const testModel = async () => {
    if (!selectedModel || modelTest.running) return
    setModelTest({ running: true, message: 'Testing model…' })
    try {
      const result = await api.testModel(selectedModel)
      setModelTest({ running: false, message: modelTestMessage(result.latencyMs, result.response) })
    } catch (error) {
      setModelTest({ running: false, message: errorText(error) })
    }
  }

  return { provider, models, selectedModel, setSelectedModel, webSearch, modelTest, testModel, takeLoads, refresh }
}

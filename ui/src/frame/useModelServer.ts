// The local model server as the frame sees it: whether it answers, its installed models, the
// chosen one (warmed whenever the server is up), the model test and the web search provider.
import { useCallback, useEffect, useState } from 'react'
import { api } from '../bridge/api'
import { frameApi } from '../bridge/frame'
import { HINTS } from '../bridge/hints'
import { errorText } from '../bridge/shell'
import type { InstalledModel } from '../bridge/validate'
import { modelTestMessage, pickModel } from './logic'
import type { StartupLoads } from './startupLoads'

const WEB_SEARCH_EVENT = 'web-search-status-changed'

export function useModelServer(inShell: boolean) {
  const [provider, setProvider] = useState({ available: false, detail: inShell ? 'Checking Ollama…' : HINTS.ollama })
  const [models, setModels] = useState<InstalledModel[]>([])
  const [selectedModel, setSelectedModel] = useState('')
  const [webSearch, setWebSearch] = useState({ configured: false, provider: 'Brave Search' })
  const [modelTest, setModelTest] = useState({ running: false, message: '' })

  /** Takes the start-up answers; each failure leaves its default. */
  const takeLoads = useCallback((loads: StartupLoads) => {
    Promise.all([loads.providerStatus, loads.localModels]).then(
      ([status, installed]) => {
        setProvider({ available: status.available, detail: status.detail })
        setModels(installed)
        setSelectedModel((current) => pickModel(current, installed))
        if (status.available && installed.length > 0) api.syncAutoModelRouting().catch(() => {})
      },
      (error) => setProvider({ available: false, detail: errorText(error) }),
    )
    loads.webSearchStatus.then(setWebSearch, () => {})
  }, [])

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

  return { provider, models, selectedModel, setSelectedModel, webSearch, modelTest, testModel, takeLoads }
}

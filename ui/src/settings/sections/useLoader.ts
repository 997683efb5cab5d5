import { useCallback, useEffect, useRef, useState } from 'react'
import { errorText } from '../../bridge/shell'

export interface Loader<T> {
  value: T | undefined
  error: string
  /** Counts successful loads, so fields can drop local edits after each one. */
  loads: number
  reload: () => Promise<void>
}

/** Runs `load` when first drawn and again on request; keeps the last value and the last error. */
export function useLoader<T>(load: () => Promise<T>): Loader<T> {
  const [state, setState] = useState<{ value: T | undefined; error: string; loads: number }>({
    value: undefined,
    error: '',
    loads: 0,
  })
  const loadRef = useRef(load)
  loadRef.current = load
  const latest = useRef(0)
  const live = useRef(true)

  const reload = useCallback(async () => {
    // Only the newest request may write, so a slow earlier answer never wins.
    const ticket = ++latest.current
    try {
      const value = await loadRef.current()
      if (live.current && ticket === latest.current) setState((s) => ({ value, error: '', loads: s.loads + 1 }))
    } catch (error) {
      if (live.current && ticket === latest.current) setState((s) => ({ ...s, error: errorText(error) }))
    }
  }, [])

  useEffect(() => {
    live.current = true
    void reload()
    return () => {
      live.current = false
    }
  }, [reload])

  return { ...state, reload }
}

/** The first load has answered, with a value or an error. */
export function settled(loader: Loader<unknown>): boolean {
  return loader.loads > 0 || loader.error !== ''
}

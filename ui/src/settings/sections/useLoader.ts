import { useCallback, useEffect, useRef, useState } from 'react'
import { errorText } from '../../bridge/shell'
import { useNewest } from '../../common/newest'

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
  const live = useRef(true)

  const begin = useNewest()
  const reload = useCallback(async () => {
    const newest = begin()
    try {
      const value = await loadRef.current()
      if (live.current && newest()) setState((s) => ({ value, error: '', loads: s.loads + 1 }))
    } catch (error) {
      if (live.current && newest()) setState((s) => ({ ...s, error: errorText(error) }))
    }
  }, [begin])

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

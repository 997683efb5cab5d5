// Overlapping loads of one view: only the newest may apply what it read, so a slow earlier
// answer never puts back a state that is gone since.
import { useCallback, useRef } from 'react'

/** Call as a load starts; the check it returns says whether that load is still the newest. */
export function useNewest(): () => () => boolean {
  const latest = useRef(0)
  return useCallback(() => {
    const mine = ++latest.current
    return () => mine === latest.current
  }, [])
}

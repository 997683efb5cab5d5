import { useRef, type ReactNode } from 'react'
import { nextCardOrComposer, useFocusPart } from './focus'

/**
 * A card that waits for a decision. When it goes away with focus inside, focus moves to the
 * next waiting card, or else to the composer.
 */
export function FocusCard({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null)
  useFocusPart(ref, { noOpener: true, next: nextCardOrComposer })
  return (
    <div className="focus-card" data-focus-card="" ref={ref}>
      {children}
    </div>
  )
}

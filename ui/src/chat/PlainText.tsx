// Text shown as it is: an answer before its trees arrive, or one that stays plain.
import { memo } from 'react'
import { textParts } from './markdownBounds'

/** The text in a block of the given class, laid out in parts. */
export const PlainText = memo(function PlainText({ text, className }: { text: string; className: string }) {
  const parts = textParts(text)
  return <div className={className}>{parts.length === 1 ? text : parts}</div>
})

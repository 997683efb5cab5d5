// The streamed answer. Its text lives outside React state: while it streams only the answer
// itself re-renders, not the whole window, and `hasAnswer` changes only when it empties or fills.
import { useCallback, useEffect, useRef, useState } from 'react'

export interface AnswerStore {
  get(): string
  subscribe(listener: () => void): () => void
  notify(): void
}

export function useAnswer() {
  const answerRef = useRef('')
  const [hasAnswer, setHasAnswer] = useState(false)
  const answerStore = useRef<AnswerStore>(null as unknown as AnswerStore)
  if (!answerStore.current) {
    const listeners = new Set<() => void>()
    answerStore.current = {
      get: () => answerRef.current,
      subscribe: (listener) => {
        listeners.add(listener)
        return () => listeners.delete(listener)
      },
      notify: () => listeners.forEach((l) => l()),
    }
  }
  const frame = useRef(0)

  // Streamed pieces land in the ref at once and reach the screen once per frame,
  // so a long answer is not re-rendered for every few characters.
  const flushAnswer = useCallback(() => {
    frame.current = 0
    setHasAnswer(answerRef.current !== '')
    answerStore.current.notify()
  }, [])
  const setAnswerNow = useCallback(
    (text: string) => {
      if (frame.current) cancelAnimationFrame(frame.current)
      answerRef.current = text
      flushAnswer()
    },
    [flushAnswer],
  )
  const appendAnswer = useCallback(
    (piece: string) => {
      answerRef.current += piece
      if (!frame.current) frame.current = requestAnimationFrame(flushAnswer)
    },
    [flushAnswer],
  )
  useEffect(() => () => cancelAnimationFrame(frame.current), [])

  return { answerRef, hasAnswer, answerStore: answerStore.current, setAnswerNow, appendAnswer }
}

export type Answer = ReturnType<typeof useAnswer>

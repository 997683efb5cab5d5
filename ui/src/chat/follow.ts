// The timeline follows the conversation: a new turn brings its question into view, and while
// the turn goes on the end of what it draws stays in view, until the user scrolls away from it.
import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react'

/** How close to the end (px) counts as being at it: rounding, and a wheel's last notch. */
const AT_END = 24

/**
 * `turn` changes when a turn starts or another conversation opens; `busy` is set while a
 * turn runs. Only a turn started while busy is followed; an opened conversation is not.
 */
export function useFollow(scroller: RefObject<HTMLElement | null>, turn: string, busy: boolean) {
  const following = useRef(false)
  // The last position this hook scrolled to: a move above it is the user's.
  const placed = useRef(0)
  const started = useRef(turn)

  const place = (el: HTMLElement, top: number) => {
    el.scrollTop = top
    placed.current = el.scrollTop
  }

  // Before paint, so the frame the question first shows in is already the right one.
  useLayoutEffect(() => {
    const el = scroller.current
    if (started.current === turn) return
    started.current = turn
    following.current = busy
    if (!el || !busy) return
    const question = el.querySelector<HTMLElement>('.current-turn')
    if (!question) return
    const margin = parseFloat(getComputedStyle(question).scrollMarginTop) || 0
    place(el, el.scrollTop + question.getBoundingClientRect().top - el.getBoundingClientRect().top - margin)
  }, [scroller, turn, busy])

  useEffect(() => {
    const el = scroller.current
    if (!el) return
    const atEnd = () => el.scrollHeight - el.clientHeight - el.scrollTop <= AT_END
    const onScroll = () => {
      if (atEnd()) {
        following.current = true
        placed.current = el.scrollTop
      } else if (el.scrollTop < placed.current - 1) following.current = false
    }
    // Growth of the content (and a smaller view) moves the end down: follow it.
    const keep = () => {
      if (!following.current) return
      const end = el.scrollHeight - el.clientHeight
      if (end > el.scrollTop) place(el, end)
    }
    const sizes = new ResizeObserver(keep)
    const watch = () => {
      sizes.disconnect()
      sizes.observe(el)
      for (const child of Array.from(el.children)) sizes.observe(child)
    }
    watch()
    // The timeline's blocks come and go (the intro, the conversation, cards).
    const blocks = new MutationObserver(watch)
    blocks.observe(el, { childList: true })
    el.addEventListener('scroll', onScroll, { passive: true })
    return () => {
      sizes.disconnect()
      blocks.disconnect()
      el.removeEventListener('scroll', onScroll)
    }
  }, [scroller])
}

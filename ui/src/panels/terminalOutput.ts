// The terminal view's side of the output's flow control, and which of its links may open.

/** Bytes of `text` in UTF-8, as the backend counts the output it sent. */
export function utf8Length(text: string): number {
  let bytes = 0
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i)
    if (unit < 0x80) bytes += 1
    else if (unit < 0x800) bytes += 2
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      // A surrogate pair: one character of four bytes.
      bytes += 4
      i++
    } else bytes += 3
  }
  return bytes
}

/**
 * Acknowledges shown output to the backend, which stops reading the terminal while too much
 * is unacknowledged. One call at a time: what is shown meanwhile goes with the next one.
 */
export function acknowledger(send: (bytes: number) => Promise<unknown>): (bytes: number) => void {
  let pending = 0
  let sending = false
  const flush = () => {
    if (sending || pending === 0) return
    const bytes = pending
    pending = 0
    sending = true
    send(bytes)
      .catch(() => {})
      .finally(() => {
        sending = false
        flush()
      })
  }
  return (bytes: number) => {
    pending += bytes
    flush()
  }
}

/** True for a link target the program's own opener takes: https only. */
/**
 * A printed link's address as the URL parser writes it (host in punycode, path
 * percent-encoded), so look-alike letters and hidden characters show; as printed when it
 * does not parse.
 */
export function linkAddress(target: string): string {
  try {
    return new URL(target).href
  } catch {
    return target
  }
}

/** The address the opener is handed for a printed link; null when it is not an https address. */
export function openerAddress(target: string): string | null {
  try {
    const url = new URL(target)
    return url.protocol === 'https:' ? url.href : null
  } catch {
    return null
  }
}

export function isOpenableLink(target: string): boolean {
  return openerAddress(target) !== null
}

// Without input this long the cursor stops blinking, as desktop terminals' does: a blink is
// drawn for as long as it goes on.
export const BLINK_IDLE_MS = 10_000

/**
 * Keeps the cursor blinking while the user types and for BLINK_IDLE_MS after; `set` switches
 * the blink. Returns `input` (call on each input) and `stop`.
 */
export function idleBlink(set: (on: boolean) => void, idleMs = BLINK_IDLE_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined
  let on = false
  const input = () => {
    if (!on) {
      on = true
      set(true)
    }
    clearTimeout(timer)
    timer = setTimeout(() => {
      on = false
      set(false)
    }, idleMs)
  }
  const stop = () => clearTimeout(timer)
  return { input, stop }
}

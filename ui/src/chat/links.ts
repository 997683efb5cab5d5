// Links in answers. A model's answer can repeat a page's text, so a link may read as one
// address and lead to another: its target is then shown beside it.
import { withoutFormat } from '../common/strangerText'

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i
// A host name with a dot and a top-level label of letters, optionally a port and a path.
const BARE_HOST = /^(?:[\p{L}\p{N}-]+\.)+\p{L}[\p{L}\p{N}-]+\.?(?::\d+)?(?:[/?#].*)?$/u
const EMAIL = /^[^\s@/:]+@[^\s@/:]+\.[^\s@/:]+$/
// Punctuation that sits around an address in a sentence.
const AROUND = /^[\s([{<"'«“‘]+|[\s)\]}>"'»”’.,;:!?]+$/gu

function parsed(text: string): URL | null {
  try {
    return new URL(text)
  } catch {
    return null
  }
}

/** The address one word of a link's text reads as, if any; bare host names take `scheme`. */
function addressOf(word: string, scheme: string): URL | null {
  const w = word.replace(AROUND, '')
  if (w === '') return null
  if (SCHEME.test(w)) return parsed(w)
  if (EMAIL.test(w)) return parsed(`mailto:${w}`)
  if (BARE_HOST.test(w)) return parsed(`${scheme}//${w}`)
  return null
}

/**
 * The target to show beside a link whose text reads as an address other than the one it
 * opens; null when the text names no address or only the target itself. The target is
 * given as the browser writes it (host in ASCII), so look-alike letters show.
 */
export function hiddenTarget(text: string, href: string): string | null {
  const target = parsed(href.trim())
  if (!target) return null
  // Format characters can make text read as an address it does not hold (a reversed one,
  // say): such a link always shows where it goes, and its words are judged without them.
  const shown = withoutFormat(text)
  if (shown !== text && !href.trim().startsWith('#')) return target.href
  const scheme = target.protocol === 'http:' ? 'http:' : 'https:'
  for (const word of shown.split(/\s+/)) {
    const named = addressOf(word, scheme)
    if (named && named.href !== target.href) return target.href
  }
  return null
}

// Highlights code blocks away from the page's thread: some grammars cost the square of
// crafted code, and a worker past its time can simply be ended.
import { common, createLowlight } from 'lowlight'

const lowlight = createLowlight(common)

self.onmessage = (event: MessageEvent<{ id: number; language: string; code: string }>) => {
  const { id, language, code } = event.data
  let tree = null
  try {
    if (lowlight.registered(language)) tree = lowlight.highlight(language, code)
  } catch {
    tree = null
  }
  self.postMessage({ id, tree })
}

// The grammars are loaded: the page starts counting each block's time from here.
self.postMessage({ ready: true })

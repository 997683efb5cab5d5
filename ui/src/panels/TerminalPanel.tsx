import { useEffect, useRef, useState, type MutableRefObject } from 'react'
import { Terminal } from '@xterm/xterm'
import { FitAddon } from '@xterm/addon-fit'
import { Unicode11Addon } from '@xterm/addon-unicode11'
import '@xterm/xterm/css/xterm.css'
import { api } from '../bridge/api'
import { errorText, invoke, listen } from '../bridge/shell'
import { StrangerText } from '../components/StrangerText'
import { useFocusPart } from '../components/focus'
import { terminalTitle, type KeptTerminal } from '../frame/terminalKept'
import { acknowledger, idleBlink, linkAddress, openerAddress, utf8Length } from './terminalOutput'
import './TerminalPanel.css'

interface TerminalData {
  id: string
  data: string
  // The whole screen, sent in place of output the panel fell behind on: shown after a reset.
  snapshot?: boolean
}

/** The terminal's one way out by keyboard; otherwise Tab is the shell's completion key. */
export const TERMINAL_KEYS_HINT = 'Ctrl+Shift+M, then Tab or Shift+Tab, leaves the terminal'

/** Whether a key event copies the terminal's selection (Ctrl+C itself goes to the shell). */
export function isCopyKey(e: KeyboardEvent): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.code === 'KeyC'
}

/** Whether a key event is the one that lets the next Tab leave the terminal. */
export function isTabMovesKey(e: KeyboardEvent): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.code === 'KeyM'
}

export { terminalTitle }

// Output kept while the open call is answered; a prompt is far smaller.
const EARLY_LIMIT = 1 << 20

function styleColour(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim()
  return v === '' ? fallback : v
}

export interface TerminalPanelProps {
  /** The page's workspace; the terminal follows it unless a command runs in it. */
  workspacePath?: string
  /** False while the panel is hidden: its terminal stays. */
  shown?: boolean
  onClose?: () => void
  /** Set to the panel's session id while it has one. */
  session?: MutableRefObject<string | null>
  /** A terminal the program kept for the page before, taken over in place of a new one. */
  adopt?: KeptTerminal | null
  /** True when the workspace may be followed without asking whether a command runs. */
  followsUnasked?: (path: string) => boolean
  /** Whether Restart may end the terminal. */
  mayRestart?: () => Promise<boolean>
}

/** The workspace terminal: a login shell in a pseudo-terminal, shown with xterm.js. */
export function TerminalPanel({
  workspacePath = '',
  shown = true,
  onClose,
  session,
  adopt = null,
  followsUnasked,
  mayRestart,
}: TerminalPanelProps) {
  const host = useRef<HTMLDivElement>(null)
  const panel = useRef<HTMLElement>(null)
  useFocusPart(panel)
  // The workspace the terminal runs in: the page's, or the one it stays in while a command runs.
  const [termWorkspace, setTermWorkspace] = useState(adopt ? adopt.workspacePath : workspacePath)
  const adopting = useRef(adopt ? adopt.id : null)
  const termRef = useRef<Terminal | null>(null)
  const refitRef = useRef<() => void>(() => {})
  const sessionRef = useRef<string | null>(null)
  const followsRef = useRef(followsUnasked)
  followsRef.current = followsUnasked
  // Set by Ctrl+Shift+M: the next Tab or Shift+Tab moves focus out instead of reaching the shell.
  const [tabMoves, setTabMoves] = useState(false)
  const tabMovesRef = useRef(false)
  const [ended, setEnded] = useState(false)
  const [error, setError] = useState('')
  const [run, setRun] = useState(0)
  const [linkTarget, setLinkTarget] = useState('')

  // The terminal follows the workspace; while a command runs in it, it stays where it is
  // unless the user chose to end the command.
  useEffect(() => {
    if (workspacePath === termWorkspace) return
    let current = true
    void (async () => {
      const id = sessionRef.current
      if (!followsRef.current?.(workspacePath) && id !== null) {
        const command = await invoke<string | null>('terminal_command', { id }).catch(() => null)
        if (!current || command !== null) return
      }
      if (current) setTermWorkspace(workspacePath)
    })()
    return () => {
      current = false
    }
  }, [workspacePath, termWorkspace])

  // Shown again: the same terminal, fitted to the panel, takes the keys.
  useEffect(() => {
    if (!shown) return
    refitRef.current()
    termRef.current?.focus()
  }, [shown])

  useEffect(() => {
    const element = host.current
    if (!element) return
    let active = true
    let id: string | null = null
    const term = new Terminal({
      fontFamily: 'ui-monospace, SFMono-Regular, Menlo, monospace',
      fontSize: 12,
      cursorBlink: true,
      scrollback: 5000,
      // The width tables' API is still marked proposed; the screen kept by the program and the
      // shell count emoji and East Asian characters as two columns, as Unicode 11 does.
      allowProposedApi: true,
      theme: {
        background: styleColour('--terminal-bg', 'black'),
        foreground: styleColour('--text', 'white'),
        cursor: styleColour('--accent-text', 'yellow'),
      },
      // Links a program printed (OSC 8) show their target and open with Ctrl+click through the
      // program's own https opener; any other link is inert.
      linkHandler: {
        activate: (event, target) => {
          const address = openerAddress(target)
          if (!event.ctrlKey || address === null) return
          api.openExternalUrl(address).catch((e: unknown) => {
            if (active) setError(errorText(e))
          })
        },
        hover: (_event, target) => {
          if (active) setLinkTarget(target)
        },
        leave: () => {
          if (active) setLinkTarget('')
        },
      },
    })
    const setMoves = (on: boolean) => {
      tabMovesRef.current = on
      if (active) setTabMoves(on)
    }
    term.attachCustomKeyEventHandler((e) => {
      if (isTabMovesKey(e)) {
        e.preventDefault()
        if (e.type === 'keydown') setMoves(!tabMovesRef.current)
        return false
      }
      if (isCopyKey(e)) {
        e.preventDefault()
        if (e.type === 'keydown' && term.hasSelection()) {
          navigator.clipboard?.writeText(term.getSelection()).catch(() => {})
        }
        return false
      }
      // Handed back to the page, whose Tab moves focus.
      if (e.key === 'Tab' && tabMovesRef.current && !e.ctrlKey && !e.altKey && !e.metaKey) return false
      return true
    })
    const fit = new FitAddon()
    term.loadAddon(fit)
    term.loadAddon(new Unicode11Addon())
    term.unicode.activeVersion = '11'
    const blink = idleBlink((on) => {
      term.options.cursorBlink = on
    })
    blink.input()
    term.open(element)
    // Back in the terminal, Tab completes again.
    const textarea = term.textarea
    const entered = () => setMoves(false)
    textarea?.addEventListener('focus', entered)
    textarea?.setAttribute('aria-describedby', 'terminal-keys')
    const refit = () => {
      try {
        fit.fit()
      } catch {
        // A hidden host has no size; the next change fits again.
      }
    }
    refit()
    termRef.current = term
    refitRef.current = refit
    const acknowledge = acknowledger((bytes) => (id === null ? Promise.resolve() : invoke('terminal_ack', { id, bytes })))
    // Each piece is acknowledged once the emulator has taken it: while too much is not, the
    // backend sends no more output but, once the panel has caught up, the screen as it is then.
    const show = (p: TerminalData) => {
      const bytes = utf8Length(p.data)
      if (p.snapshot) {
        // A reader scrolled back into the history stays on the same line.
        const buffer = term.buffer.active
        const scrolledBack = buffer.viewportY < buffer.baseY ? buffer.viewportY : null
        term.reset()
        term.write(p.data, () => {
          if (scrolledBack !== null) term.scrollToLine(Math.min(scrolledBack, term.buffer.active.baseY))
          acknowledge(bytes)
        })
      } else {
        term.write(p.data, () => acknowledge(bytes))
      }
    }
    const input = term.onData((data) => {
      blink.input()
      if (id === null) return
      invoke('terminal_write', { id, data }).catch((e: unknown) => {
        if (active) setError(errorText(e))
      })
    })
    const observer = new ResizeObserver(() => {
      refit()
      if (id !== null) invoke('terminal_resize', { id, cols: term.cols, rows: term.rows }).catch(() => {})
    })
    observer.observe(element)
    const unlisten: Array<() => void> = []
    // The shell may print its prompt (or even exit) before the open call's answer arrives;
    // what comes meanwhile is kept and replayed once the session's id is known.
    let early: TerminalData[] = []
    let earlyBytes = 0
    // Output not kept for lack of room is still acknowledged, or the backend would wait for it.
    const earlyDropped = new Map<string, number>()
    const earlyExits = new Set<string>()
    void (async () => {
      const subscriptions = await Promise.all([
        listen<TerminalData>('terminal://data', (p) => {
          if (id !== null) {
            if (p.id === id) show(p)
          } else if (p.snapshot) {
            // Everything before it for that session is replaced (and acknowledged unshown).
            for (const e of early) {
              if (e.id !== p.id) continue
              earlyDropped.set(p.id, (earlyDropped.get(p.id) ?? 0) + utf8Length(e.data))
              earlyBytes -= e.data.length
            }
            early = early.filter((e) => e.id !== p.id)
            early.push(p)
            earlyBytes += p.data.length
          } else if (earlyBytes + p.data.length <= EARLY_LIMIT) {
            early.push(p)
            earlyBytes += p.data.length
          } else {
            earlyDropped.set(p.id, (earlyDropped.get(p.id) ?? 0) + utf8Length(p.data))
          }
        }),
        listen<string>('terminal://exit', (p) => {
          if (id === null) earlyExits.add(p)
          else if (p === id && active) setEnded(true)
        }),
      ])
      if (!active) {
        subscriptions.forEach((u) => u())
        return
      }
      unlisten.push(...subscriptions)
      // The terminal of the page before: sent its whole screen once attached.
      const adopted = adopting.current
      adopting.current = null
      if (adopted !== null) {
        id = adopted
        if (session) session.current = adopted
        sessionRef.current = adopted
        try {
          await invoke('terminal_attach', { id: adopted, cols: term.cols, rows: term.rows })
          if (active) term.focus()
          return
        } catch {
          // Ended meanwhile: a new one opens.
          id = null
          if (session) session.current = null
          sessionRef.current = null
          if (!active) return
        }
      }
      try {
        const opened = await invoke<string>('terminal_open', {
          workspacePath: termWorkspace === '' ? null : termWorkspace,
          cols: term.cols,
          rows: term.rows,
        })
        if (!active) {
          invoke('terminal_close', { id: opened }).catch(() => {})
          return
        }
        id = opened
        if (session) session.current = opened
        sessionRef.current = opened
        for (const p of early) if (p.id === opened) show(p)
        early = []
        const dropped = earlyDropped.get(opened)
        if (dropped !== undefined) acknowledge(dropped)
        earlyDropped.clear()
        if (earlyExits.has(opened)) setEnded(true)
        earlyExits.clear()
        term.focus()
      } catch (e) {
        if (active) setError(errorText(e))
      }
    })()
    return () => {
      active = false
      blink.stop()
      input.dispose()
      textarea?.removeEventListener('focus', entered)
      observer.disconnect()
      unlisten.forEach((u) => u())
      if (id !== null) invoke('terminal_close', { id }).catch(() => {})
      if (session && session.current === id) session.current = null
      if (sessionRef.current === id) sessionRef.current = null
      if (termRef.current === term) termRef.current = null
      term.dispose()
      setLinkTarget('')
    }
  }, [termWorkspace, run])

  const restart = async () => {
    if (mayRestart && !(await mayRestart())) return
    setEnded(false)
    setError('')
    setRun((n) => n + 1)
  }

  return (
    <section className="terminal-panel" aria-label="Terminal" ref={panel}>
      <header className="terminal-header">
        <strong title={TERMINAL_KEYS_HINT}>Terminal</strong>
        <span className="terminal-path" title={termWorkspace === '' ? undefined : termWorkspace}>
          {terminalTitle(termWorkspace)}
        </span>
        <span className="terminal-spacer" />
        {linkTarget !== '' && (
          <span className="terminal-link-target">
            {openerAddress(linkTarget) !== null ? 'Ctrl+click opens ' : 'Link not opened: '}
            <StrangerText text={linkAddress(linkTarget)} dir="ltr" />
          </span>
        )}
        <span className="terminal-tab-moves" role="status">
          {tabMoves ? 'Tab moves focus' : ''}
        </span>
        {ended && (
          <button type="button" onClick={() => void restart()}>
            Restart
          </button>
        )}
        <button type="button" aria-label="Close terminal" onClick={() => onClose?.()}>
          ✕
        </button>
      </header>
      {error !== '' && (
        <p className="terminal-error" role="alert">
          {error}
        </p>
      )}
      <span id="terminal-keys" className="sr-only">
        {TERMINAL_KEYS_HINT}
      </span>
      <div className="terminal-host">
        {/* Without padding of its own: the fit measures the emulator's parent. */}
        <div className="terminal-fit" ref={host} />
      </div>
    </section>
  )
}

export default TerminalPanel

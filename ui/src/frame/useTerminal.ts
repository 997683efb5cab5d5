// The terminal panel's place in the frame: shown or hidden, its terminal kept while hidden,
// and asked about before anything ends a command running in it.
import { useCallback, useEffect, useRef, useState } from 'react'
import { invoke } from '../bridge/shell'
import { keptToAdopt, terminalTitle, type KeptTerminal } from './terminalKept'

/** What would end the command: the panel's close button, Restart or a workspace change. */
export type EndingKind = 'close' | 'restart' | 'workspace'

export interface EndQuestion {
  kind: EndingKind
  /** The running command, as the program names it. */
  command: string
  /** The current workspace's name and, for a workspace change, the new one's. */
  from: string
  to: string
  answer(end: boolean): void
}

export function useTerminal(inShell: boolean, workspace: string, setWorkspace: (path: string) => void) {
  // Mounted once first shown and kept mounted while hidden, so its terminal stays.
  const [mounted, setMounted] = useState(false)
  const [open, setOpen] = useState(false)
  const [adopt, setAdopt] = useState<KeptTerminal | null>(null)
  const [question, setQuestion] = useState<EndQuestion | null>(null)
  // The panel's session id, set by the panel.
  const session = useRef<string | null>(null)
  // A workspace the user chose to switch to, ending the command: the panel follows it unasked.
  const confirmed = useRef<string | null>(null)
  const workspaceRef = useRef(workspace)
  workspaceRef.current = workspace

  const ask = useCallback(
    (kind: EndingKind, command: string, to = '') =>
      new Promise<boolean>((resolve) =>
        setQuestion({
          kind,
          command,
          from: terminalTitle(workspaceRef.current.trim()),
          to: terminalTitle(to.trim()),
          answer: (end) => {
            setQuestion(null)
            resolve(end)
          },
        }),
      ),
    [],
  )

  /** What runs in the foreground of the panel's terminal, or null. */
  const running = useCallback(async (): Promise<string | null> => {
    const id = session.current
    if (!inShell || id === null) return null
    try {
      return await invoke<string | null>('terminal_command', { id })
    } catch {
      return null
    }
  }, [inShell])

  /** Whether the workspace may change to `path`; asks first while a command runs. */
  const mayChangeWorkspace = useCallback(
    async (path: string): Promise<boolean> => {
      if (path.trim() === workspaceRef.current.trim()) return true
      const command = await running()
      if (command === null) return true
      const end = await ask('workspace', command, path)
      if (end) confirmed.current = path.trim()
      return end
    },
    [running, ask],
  )

  /** Whether the panel's terminal may end now; asks first while a command runs. */
  const mayEnd = useCallback(
    async (kind: 'close' | 'restart'): Promise<boolean> => {
      const command = await running()
      return command === null || ask(kind, command)
    },
    [running, ask],
  )

  const toggle = useCallback(() => {
    setMounted(true)
    setOpen((v) => !v)
  }, [])

  /** The close button: ends the terminal (once allowed) and hides the panel. */
  const close = useCallback(async () => {
    if (!(await mayEnd('close'))) return
    setOpen(false)
    setMounted(false)
    setAdopt(null)
  }, [mayEnd])

  /** Whether the panel follows `path` without asking: the user already chose to end the command. */
  const followsUnasked = useCallback((path: string) => {
    if (confirmed.current !== path) return false
    confirmed.current = null
    return true
  }, [])

  // A page that loads (the program reloads it after its web process ends) shows the terminal
  // the program kept for the page before it, in that terminal's workspace.
  useEffect(() => {
    if (!inShell) return
    let current = true
    invoke<KeptTerminal[]>('terminal_sessions').then(
      (kept) => {
        if (!current) return
        const { adopt: found, end } = keptToAdopt(kept)
        for (const id of end) invoke('terminal_close', { id }).catch(() => {})
        if (!found) return
        if (workspaceRef.current.trim() === '') setWorkspace(found.workspacePath)
        setAdopt(found)
        setMounted(true)
        setOpen(true)
      },
      () => {},
    )
    return () => {
      current = false
    }
  }, [inShell, setWorkspace])

  return { mounted, open, adopt, question, session, toggle, close, mayChangeWorkspace, mayEnd, followsUnasked }
}

// The active workspace and what is known about it: the project index summary and git state,
// both loaded in the background (frame/delayed) after the workspace settles.
import { useEffect, useMemo, useState } from 'react'
import { api } from '../bridge/api'
import { frameApi, type GitInfo, type IndexSummary } from '../bridge/frame'
import { workspaceCalls } from './delayed'

export function useWorkspace(inShell: boolean) {
  const [workspace, setWorkspace] = useState('')
  const [indexSummary, setIndexSummary] = useState<IndexSummary | null>(null)
  const [git, setGit] = useState<{ path: string; info: GitInfo | null } | null>(null)

  const background = useMemo(
    () =>
      workspaceCalls<IndexSummary, GitInfo>({
        refreshIndex: (path) => frameApi.refreshProjectIndex(path),
        gitInfo: (path) => api.gitInfo(path) as Promise<GitInfo>,
        onIndex: setIndexSummary,
        onGit: (info, path) => setGit({ path, info }),
      }),
    [],
  )
  useEffect(() => () => background.stop(), [background])
  useEffect(() => {
    if (inShell) background.workspaceChanged(workspace)
  }, [inShell, background, workspace])

  /** The index summary after an applied edit refreshed the project index. */
  const indexRefreshed = (summary: unknown) => {
    const s = summary as IndexSummary | null
    if (s && typeof s.workspacePath === 'string' && typeof s.totalFiles === 'number') setIndexSummary(s)
  }

  const gitInfo = git && git.path === workspace.trim() ? git.info : null
  return { workspace, setWorkspace, indexSummary, indexRefreshed, gitInfo, background }
}

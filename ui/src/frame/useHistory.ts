// The sidebar's lists (projects, saved conversations, engineering plans) and what its actions
// do to them. A failed action shows its sentence above the lists.
import { useCallback, useState } from 'react'
import { frameApi, type Objective, type ProjectEntry, type SessionEntry } from '../bridge/frame'
import { errorText } from '../bridge/shell'
import type { StartupLoads } from './startupLoads'
import { releaseProject } from './logic'

export function useHistory() {
  const [sessions, setSessions] = useState<SessionEntry[]>([])
  const [projects, setProjects] = useState<ProjectEntry[]>([])
  const [objectives, setObjectives] = useState<Objective[]>([])
  const [selectedProject, setSelectedProject] = useState<string | null>(null)
  const [historyError, setHistoryError] = useState('')
  const [newProject, setNewProject] = useState({ open: false, name: '' })

  /** Takes the start-up lists; each failure leaves its list empty. */
  const takeLoads = useCallback((loads: StartupLoads) => {
    loads.sessions.then(setSessions, () => {})
    loads.projects.then(setProjects, () => {})
    loads.objectives.then(setObjectives, () => {})
  }, [])

  const sidebarAction = async (run: () => Promise<void>) => {
    setHistoryError('')
    try {
      await run()
    } catch (error) {
      setHistoryError(errorText(error))
    }
  }

  const deleteProject = (project: ProjectEntry) =>
    sidebarAction(async () => {
      const question = `Delete project “${project.name}”? Its conversations will move to Other conversations; no workspace files will be deleted.`
      if (!window.confirm(question)) return
      await frameApi.deleteProject(project.id)
      setProjects((list) => list.filter((p) => p.id !== project.id))
      setSessions((list) => releaseProject(list, project.id))
      setSelectedProject((id) => (id === project.id ? null : id))
    })

  const assignSession = (s: SessionEntry, projectId: string | null) =>
    sidebarAction(async () => {
      await frameApi.assignSessionProject(s.id, projectId)
      setSessions((list) => list.map((x) => (x.id === s.id ? { ...x, projectId } : x)))
    })

  /** Deletes a conversation; `deleted` runs after the backend removed it. */
  const deleteSession = (s: SessionEntry, deleted: () => void) =>
    sidebarAction(async () => {
      if (!window.confirm(`Delete this conversation?\n\n${s.task}\n\nThis cannot be undone.`)) return
      await frameApi.deleteSession(s.id)
      setSessions((list) => list.filter((x) => x.id !== s.id))
      deleted()
    })

  const clearAll = (cleared: () => void) =>
    sidebarAction(async () => {
      const question = `Delete all ${sessions.length} saved conversations? Projects and permission history will remain. This cannot be undone.`
      if (!window.confirm(question)) return
      await frameApi.clearSessions()
      setSessions([])
      cleared()
    })

  /** Deletes a plan; `deleted` runs after the backend removed it. */
  const deletePlan = (o: Objective, deleted: () => void) =>
    sidebarAction(async () => {
      const question = `Delete this engineering plan and its tasks?\n\n${o.request}\n\nThis does not delete project files or conversations.`
      if (!window.confirm(question)) return
      await frameApi.deleteObjective(o.id)
      setObjectives((list) => list.filter((x) => x.id !== o.id))
      deleted()
    })

  const createProject = (workspace: string) =>
    sidebarAction(async () => {
      const name = newProject.name
      setNewProject({ open: false, name: '' })
      const project = await frameApi.createProject(name, workspace)
      setProjects((list) => [project, ...list])
      setSelectedProject(project.id)
    })

  return {
    sessions,
    setSessions,
    projects,
    objectives,
    setObjectives,
    selectedProject,
    setSelectedProject,
    project: projects.find((p) => p.id === selectedProject) ?? null,
    historyError,
    setHistoryError,
    newProject,
    setNewProject,
    takeLoads,
    sidebarAction,
    deleteProject,
    assignSession,
    deleteSession,
    clearAll,
    deletePlan,
    createProject,
  }
}

// Commands that only the frame and its settings dialog call, with the same
// conventions as the main bridge. List results that are not lists read as empty.
import { invoke, openDialog } from './shell'
import { isObject, objectsOnly } from './validate'

export interface SessionEntry {
  id: string
  workspacePath: string
  modelName: string
  task: string
  answer: string
  createdAt: string
  projectId: string | null
  promptVersion?: string
}

export interface ProjectEntry {
  id: string
  name: string
  workspacePath: string
}

export interface Objective {
  id: string
  request: string
  workspacePath: string
  [key: string]: unknown
}

export interface EngineeringTask {
  id: string
  title?: string
  status?: string
  [key: string]: unknown
}

export interface IndexSummary {
  workspacePath: string
  totalFiles: number
  changedFiles: number
  removedFiles: number
  unreadableFolders?: number
}

export interface GitInfo {
  branch: string | null
  changedFiles: number
  isRepository?: boolean
}

export type AccessMode = 'selected' | 'full'

export interface AccessSettings {
  mode: AccessMode
  selectedFolders: string[]
}

export interface AppAccessSettings {
  mode: AccessMode
  selectedApps: string[]
}

export interface SupportedApp {
  id: string
  name: string
  installed: boolean
  path: string
}

export interface PermissionEvent {
  id: string
  kind: string
  decision: string
  target: string
  createdAt: string
  [key: string]: unknown
}

export interface AppUpdate {
  version: string
  notes?: string | null
  [key: string]: unknown
}

/** The phrase the backend requires before it deletes every saved conversation. */
export const CLEAR_CONFIRMATION = 'IXACCZ HOT JCOFEKKKZV IXGOMCS'

const text = (v: unknown): v is string => typeof v === 'string'
const list = async <T>(name: string, test: (o: Record<string, unknown>) => boolean, args: Record<string, unknown> = {}) =>
  objectsOnly(await invoke(name, args), test) as unknown as T[]

export const frameApi = {
  listSessions: () => list<SessionEntry>('list_sessions', (o) => text(o.id) && text(o.task)),
  listProjects: () => list<ProjectEntry>('list_projects', (o) => text(o.id) && text(o.name)),
  listObjectives: () => list<Objective>('list_engineering_objectives', (o) => text(o.id) && text(o.request)),
  listEngineeringTasks: (objectiveId: string) =>
    list<EngineeringTask>('list_engineering_tasks', (o) => text(o.id), { objectiveId }),
  deleteObjective: (objectiveId: string) => invoke('delete_engineering_objective', { objectiveId }),
  createProject: (name: string, workspacePath: string) =>
    invoke<ProjectEntry>('create_project', { name, workspacePath }),
  deleteProject: (id: string) => invoke('delete_project', { id }),
  assignSessionProject: (sessionId: string, projectId: string | null) =>
    invoke('assign_session_project', { sessionId, projectId }),
  deleteSession: (id: string) => invoke('delete_session', { id }),
  clearSessions: () => invoke<number>('clear_sessions', { confirmation: CLEAR_CONFIRMATION }),
  warmModel: (modelName: string) => invoke('warm_model', { modelName }),
  refreshProjectIndex: (workspacePath: string) => invoke<IndexSummary>('refresh_project_index', { workspacePath }),
  listPermissionEvents: () => list<PermissionEvent>('list_permission_events', (o) => text(o.kind)),
  accessSettings: () => invoke<AccessSettings>('get_access_settings'),
  setAccessMode: (mode: AccessMode) => invoke<AccessSettings>('set_access_mode', { mode }),
  addAccessFolder: (path: string) => invoke<AccessSettings>('add_access_folder', { path }),
  removeAccessFolder: (path: string) => invoke<AccessSettings>('remove_access_folder', { path }),
  appAccessSettings: () => invoke<AppAccessSettings>('get_app_access_settings'),
  setAppAccessMode: (mode: AccessMode) => invoke<AppAccessSettings>('set_app_access_mode', { mode }),
  setAppGrant: (appId: string, allowed: boolean) => invoke<AppAccessSettings>('set_app_grant', { appId, allowed }),
  supportedApps: () =>
    list<SupportedApp>('list_supported_apps', (o) => text(o.id) && text(o.name)),
}

/** The native folder chooser: one directory, or null when cancelled. */
export async function chooseFolder(title: string): Promise<string | null> {
  const picked = await openDialog({ directory: true, multiple: false, title })
  const path = Array.isArray(picked) ? picked[0] : picked
  return typeof path === 'string' && path !== '' ? path : null
}

function settingsOf(v: unknown, listKey: string): { mode: AccessMode; list: string[] } | null {
  if (!isObject(v) || (v.mode !== 'selected' && v.mode !== 'full') || !Array.isArray(v[listKey])) return null
  return { mode: v.mode, list: (v[listKey] as unknown[]).filter(text) }
}

/** Folder access settings from the backend, or null when they have the wrong shape. */
export function folderSettingsOf(v: unknown): AccessSettings | null {
  const s = settingsOf(v, 'selectedFolders')
  return s && { mode: s.mode, selectedFolders: s.list }
}

/** Application access settings from the backend, or null when they have the wrong shape. */
export function appSettingsOf(v: unknown): AppAccessSettings | null {
  const s = settingsOf(v, 'selectedApps')
  return s && { mode: s.mode, selectedApps: s.list }
}

import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { api } from './bridge/api'
import {
  appSettingsOf,
  chooseFolder,
  folderSettingsOf,
  frameApi,
  type AccessMode,
  type AccessSettings,
  type AppAccessSettings,
  type AppUpdate,
  type GitInfo,
  type IndexSummary,
  type Objective,
  type PermissionEvent,
  type ProjectEntry,
  type SessionEntry,
  type SupportedApp,
} from './bridge/frame'
import { browserBridge } from './bridge/browser'
import { HINTS } from './bridge/hints'
import { errorText, isDesktopShell } from './bridge/shell'
import type { InstalledModel } from './bridge/validate'
import { ExternalLink } from './components/ExternalLink'
import { useBrowserController } from './frame/browserController'
import { shownColumns, useColumnRoom, useFrontColumn } from './frame/columns'
import { Inspector } from './frame/Inspector'
import { NewProjectDialog } from './frame/NewProjectDialog'
import { Sidebar } from './frame/Sidebar'
import { TopBar } from './frame/TopBar'
import { UpdateBanner } from './frame/UpdateBanner'
import { workspaceCalls } from './frame/delayed'
import { modelTestMessage, pickModel, releaseProject } from './frame/logic'
import { takeStartupLoads } from './frame/startupLoads'
import { Composer, Timeline } from './chat/ChatView'
import { useChat, type ShownPlan } from './chat/useChat'
import { PlanBlock } from './engineering/PlanBlock'
import { LANGUAGE_EVENT, applyLanguage, isLanguage, translate, type Language, type TextKey } from './common/i18n'
import { FOLDER_CHOOSER_TITLE, SettingsDialog, type SectionId } from './settings/SettingsDialog'
import { readTheme, setTheme, type ThemeChoice } from './common/theme'

const TerminalPanel = lazy(() => import('./panels/TerminalPanel').then((m) => ({ default: m.TerminalPanel })))
const RunPanels = lazy(() => import('./engineering/RunPanels'))
const BrowserPanel = lazy(() => import('./panels/BrowserPanel').then((m) => ({ default: m.BrowserPanel })))

export const OLLAMA_DOWNLOAD_URL = 'https://ollama.com/download'
const WEB_SEARCH_EVENT = 'web-search-status-changed'

const EMPTY_ACCESS: AccessSettings = { mode: 'selected', selectedFolders: [] }
const EMPTY_APP_ACCESS: AppAccessSettings = { mode: 'selected', selectedApps: [] }

export default function App() {
  const inShell = isDesktopShell()
  const [language, setLanguage] = useState<Language>('en')
  const [provider, setProvider] = useState({ available: false, detail: inShell ? 'Checking Ollama…' : HINTS.ollama })
  const [models, setModels] = useState<InstalledModel[]>([])
  const [selectedModel, setSelectedModel] = useState('')
  const [webSearch, setWebSearch] = useState({ configured: false, provider: 'Brave Search' })
  const [sessions, setSessions] = useState<SessionEntry[]>([])
  const [projects, setProjects] = useState<ProjectEntry[]>([])
  const [objectives, setObjectives] = useState<Objective[]>([])
  const [selectedProject, setSelectedProject] = useState<string | null>(null)
  const [workspace, setWorkspace] = useState('')
  const [indexSummary, setIndexSummary] = useState<IndexSummary | null>(null)
  const [git, setGit] = useState<{ path: string; info: GitInfo | null } | null>(null)
  const [detailsOpen, setDetailsOpen] = useState(false)
  const [terminalOpen, setTerminalOpen] = useState(false)
  const [newProject, setNewProject] = useState({ open: false, name: '' })
  const [settingsOpen, setSettingsOpen] = useState(false)
  const [section, setSection] = useState<SectionId>('general')
  const [access, setAccess] = useState<AccessSettings>(EMPTY_ACCESS)
  const [appAccess, setAppAccess] = useState<AppAccessSettings>(EMPTY_APP_ACCESS)
  const [apps, setApps] = useState<SupportedApp[]>([])
  // Whether the folder list and the application list have answered once; outside the shell nothing comes.
  const [listsLoaded, setListsLoaded] = useState({ access: !inShell, apps: !inShell })
  const [events, setEvents] = useState<PermissionEvent[]>([])
  const [changing, setChanging] = useState(false)
  const changingRef = useRef(false)
  const [appSearch, setAppSearch] = useState('')
  const [modelTest, setModelTest] = useState({ running: false, message: '' })
  const [settingsError, setSettingsError] = useState('')
  const [historyError, setHistoryError] = useState('')
  const [plan, setPlan] = useState<ShownPlan | null>(null)
  const [runBusy, setRunBusy] = useState(false)
  const [update, setUpdate] = useState<AppUpdate | null>(null)
  const [theme, setThemeChoice] = useState<ThemeChoice>(readTheme)
  const t = useCallback((key: TextKey) => translate(language, key), [language])
  const browser = useBrowserController(inShell)

  useEffect(() => applyLanguage(language), [language])

  // Start-up loads; each failure leaves its default.
  useEffect(() => {
    if (!inShell) return
    const loads = takeStartupLoads()
    Promise.all([loads.providerStatus, loads.localModels]).then(
      ([status, installed]) => {
        setProvider({ available: status.available, detail: status.detail })
        setModels(installed)
        setSelectedModel((current) => pickModel(current, installed))
        if (status.available && installed.length > 0) api.syncAutoModelRouting().catch(() => {})
      },
      (error) => setProvider({ available: false, detail: errorText(error) }),
    )
    loads.webSearchStatus.then(setWebSearch, () => {})
    loads.sessions.then(setSessions, () => {})
    loads.projects.then(setProjects, () => {})
    loads.objectives.then(setObjectives, () => {})
    loads.settings.then(
      (s) => {
        if (isLanguage(s?.interfaceLanguage)) setLanguage(s.interfaceLanguage)
        if (s?.checkAppUpdatesAutomatically !== true) return
        api.checkAppUpdate().then((found) => {
          const offer = found as AppUpdate | null
          if (offer && typeof offer.version === 'string' && offer.version) setUpdate(offer)
        }, () => {})
      },
      () => {},
    )
  }, [inShell])

  useEffect(() => {
    const onLanguage = (e: Event) => {
      const code = (e as CustomEvent).detail
      if (isLanguage(code)) setLanguage(code)
    }
    const onWebSearch = () => {
      if (inShell) api.webSearchStatus().then(setWebSearch, () => {})
    }
    window.addEventListener(LANGUAGE_EVENT, onLanguage)
    window.addEventListener(WEB_SEARCH_EVENT, onWebSearch)
    return () => {
      window.removeEventListener(LANGUAGE_EVENT, onLanguage)
      window.removeEventListener(WEB_SEARCH_EVENT, onWebSearch)
    }
  }, [inShell])

  // Warm the chosen model whenever the server is up.
  useEffect(() => {
    if (inShell && provider.available && selectedModel) frameApi.warmModel(selectedModel).catch(() => {})
  }, [inShell, provider.available, selectedModel])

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

  // Settings dialog
  const openSettings = useCallback(
    (id: SectionId = 'general') => {
      setSection(id)
      setSettingsError('')
      setSettingsOpen(true)
      if (!inShell) return
      frameApi.listPermissionEvents().then(setEvents, () => {})
      const fail = (error: unknown) => setSettingsError(errorText(error))
      const loaded = (list: 'access' | 'apps') => setListsLoaded((l) => (l[list] ? l : { ...l, [list]: true }))
      frameApi
        .accessSettings()
        .then((v) => setAccess(folderSettingsOf(v) ?? EMPTY_ACCESS), fail)
        .finally(() => loaded('access'))
      frameApi.appAccessSettings().then((v) => setAppAccess(appSettingsOf(v) ?? EMPTY_APP_ACCESS), fail)
      frameApi
        .supportedApps()
        .then(setApps, fail)
        .finally(() => loaded('apps'))
    },
    [inShell],
  )

  const chat = useChat({
    inShell,
    selectedModel,
    workspace,
    projectId: selectedProject,
    providerAvailable: provider.available,
    webProvider: webSearch.provider,
    openSettings,
    setDetailsOpen,
    plan,
    setPlan,
    setWorkspace,
    installedModels: models.map((m) => m.name),
    setObjectives,
    setSessions,
    indexRefreshed: (summary) => {
      const s = summary as IndexSummary | null
      if (s && typeof s.workspacePath === 'string' && typeof s.totalFiles === 'number') setIndexSummary(s)
    },
  })
  const { busy } = chat
  // A running job, an applied edit awaiting review or a waiting proposal holds the conversation.
  const blocked = chat.locked
  // The run panel's callback stays the same across renders; the board it reaches is the current one.
  const boardRef = useRef(chat.board)
  boardRef.current = chat.board
  const refreshPlanTasks = useCallback(() => {
    boardRef.current.refresh().catch(() => {})
  }, [])
  useEffect(() => {
    if (inShell) background.gitTriggerChanged(workspace)
  }, [inShell, background, workspace, busy])

  useEffect(() => {
    if (!settingsOpen) return
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setSettingsOpen(false)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [settingsOpen])

  /** One access change at a time, inside the shell only. */
  const change = async <T,>(run: () => Promise<T>, apply: (result: T) => void) => {
    if (!inShell || changingRef.current) return
    changingRef.current = true
    setChanging(true)
    setSettingsError('')
    try {
      apply(await run())
    } catch (error) {
      setSettingsError(errorText(error))
    } finally {
      changingRef.current = false
      setChanging(false)
    }
  }
  const applyAccess = (v: unknown) => {
    const next = folderSettingsOf(v)
    if (next) setAccess(next)
  }
  const applyAppAccess = (v: unknown) => {
    const next = appSettingsOf(v)
    if (next) setAppAccess(next)
  }

  const browseFolder = () =>
    change(
      async () => {
        const path = await chooseFolder(FOLDER_CHOOSER_TITLE)
        if (path === null) return null
        return { path, settings: await frameApi.addAccessFolder(path) }
      },
      (result) => {
        if (!result) return
        applyAccess(result.settings)
        setWorkspace(result.path)
      },
    )

  const testModel = async () => {
    if (!selectedModel || modelTest.running) return
    setModelTest({ running: true, message: 'Testing model…' })
    try {
      const result = await api.testModel(selectedModel)
      setModelTest({ running: false, message: modelTestMessage(result.latencyMs, result.response) })
    } catch (error) {
      setModelTest({ running: false, message: errorText(error) })
    }
  }

  const newTask = () => {
    chat.clearConversation()
    setDetailsOpen(false)
    chat.composerRef.current?.focus()
  }

  const sidebarAction = async (run: () => Promise<void>) => {
    setHistoryError('')
    try {
      await run()
    } catch (error) {
      setHistoryError(errorText(error))
    }
  }

  const openSession = (s: SessionEntry) => {
    if (blocked) return
    setSelectedProject(s.projectId)
    setWorkspace(s.workspacePath)
    if (s.modelName) setSelectedModel(s.modelName)
    chat.openConversation(s)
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

  const deleteSession = (s: SessionEntry) =>
    sidebarAction(async () => {
      if (!window.confirm(`Delete this conversation?\n\n${s.task}\n\nThis cannot be undone.`)) return
      await frameApi.deleteSession(s.id)
      setSessions((list) => list.filter((x) => x.id !== s.id))
      if (chat.savedId === s.id) chat.clearConversation()
    })

  const clearAll = () =>
    sidebarAction(async () => {
      const question = `Delete all ${sessions.length} saved conversations? Projects and permission history will remain. This cannot be undone.`
      if (!window.confirm(question)) return
      await frameApi.clearSessions()
      setSessions([])
      chat.clearConversation()
    })

  const openPlan = (o: Objective) =>
    sidebarAction(async () => {
      if (!inShell) return
      await chat.board.open(o)
    })

  const deletePlan = (o: Objective) =>
    sidebarAction(async () => {
      const question = `Delete this engineering plan and its tasks?\n\n${o.request}\n\nThis does not delete project files or conversations.`
      if (!window.confirm(question)) return
      await frameApi.deleteObjective(o.id)
      setObjectives((list) => list.filter((x) => x.id !== o.id))
      setPlan((shown) => (shown?.objective.id === o.id ? null : shown))
    })

  const createProject = () =>
    sidebarAction(async () => {
      const name = newProject.name
      setNewProject({ open: false, name: '' })
      const project = await frameApi.createProject(name, workspace)
      setProjects((list) => [project, ...list])
      setSelectedProject(project.id)
    })

  const project = projects.find((p) => p.id === selectedProject) ?? null
  const hasTask = chat.currentTask !== ''
  const wanted = { details: detailsOpen && hasTask, browser: browser.panelOpen }
  const [front, bringForward] = useFrontColumn(wanted)
  const room = useColumnRoom()
  const shown = shownColumns(wanted, front, room)
  const showInspector = shown.details
  const gitInfo = git && git.path === workspace.trim() ? git.info : null
  const browserOpen = shown.browser
  const layout = [showInspector && 'with-inspector', browserOpen && 'with-browser'].filter(Boolean).join(' ')
  // The page view is a native view drawn over the column's place: one the shell shows (an
  // open call of the agent) while its column is not shown brings the column forward, or,
  // when the window has no room for the column, is hidden again. Only a view that turns
  // visible counts, so an answer still on its way from before the column went does not.
  const viewShown = browser.status.open && browser.status.visible
  const viewWasShown = useRef(false)
  useEffect(() => {
    const appeared = viewShown && !viewWasShown.current
    viewWasShown.current = viewShown
    if (!viewShown || shown.browser) return
    if (!room.browser) browserBridge.setVisible(false).catch(() => {})
    else if (appeared) bringForward('browser')
    // Followed on the view's changes only; the columns are read as they are then.
  }, [browser.status])
  // A site the agent asks about is decided on a card in the column, which comes forward for it.
  const approvalCount = browser.approvals.length
  const approvalsBefore = useRef(approvalCount)
  useEffect(() => {
    if (approvalCount > approvalsBefore.current && !shown.browser && room.browser) bringForward('browser')
    approvalsBefore.current = approvalCount
  }, [approvalCount])
  // A toggle whose column waits behind the other brings it forward; otherwise it turns it on or off.
  const toggleDetails = () => (wanted.details && !shown.details ? bringForward('details') : setDetailsOpen((v) => !v))
  const toggleBrowser = () =>
    wanted.browser && !shown.browser && room.browser ? bringForward('browser') : browser.setPanelOpen((v) => !v)
  const dialogOpen = settingsOpen || newProject.open

  return (
    <div
      className={`app-frame ${layout}`}
      style={browserOpen ? { ['--browser-width' as string]: `${browser.width}px` } : undefined}
    >
      <Sidebar
        t={t}
        inShell={inShell}
        blocked={blocked}
        busy={busy}
        projects={projects}
        sessions={sessions}
        objectives={objectives}
        selectedProject={selectedProject}
        currentSession={chat.savedId}
        historyError={historyError}
        onNewTask={newTask}
        onNewProject={() => setNewProject({ open: true, name: '' })}
        onSelectProject={(p) => {
          setSelectedProject(p?.id ?? null)
          if (p) setWorkspace(p.workspacePath)
        }}
        onDeleteProject={(p) => void deleteProject(p)}
        onOpenSession={openSession}
        onAssignSession={(s, id) => void assignSession(s, id)}
        onDeleteSession={(s) => void deleteSession(s)}
        onClearAll={() => void clearAll()}
        onOpenPlan={(o) => void openPlan(o)}
        onDeletePlan={(o) => void deletePlan(o)}
        onSettings={() => openSettings('general')}
      />

      <div className="workspace">
        <TopBar
          t={t}
          inShell={inShell}
          workspace={workspace}
          git={gitInfo}
          hasTask={hasTask}
          detailsOpen={showInspector}
          terminalOpen={terminalOpen}
          browserOpen={browserOpen || (wanted.browser && !room.browser)}
          selectedModel={selectedModel}
          busy={busy}
          serverAvailable={provider.available}
          onToggleDetails={toggleDetails}
          onToggleTerminal={() => setTerminalOpen((v) => !v)}
          onToggleBrowser={toggleBrowser}
          onModelPill={() => openSettings('general')}
        />

        <main className="main">
          <Timeline
            t={t}
            chat={chat}
            promptVersion={(chat.savedId && sessions.find((x) => x.id === chat.savedId)?.promptVersion) || null}
            intro={
              <Intro
                t={t}
                inShell={inShell}
                provider={provider}
                workspace={workspace}
                canTest={!!selectedModel && !modelTest.running}
                modelTest={modelTest.message}
                onTest={() => void testModel()}
                onLinkError={setHistoryError}
              />
            }
            planBlock={
              plan && (
                <PlanBlock
                  objective={plan.objective}
                  tasks={plan.tasks}
                  busy={busy || runBusy}
                  occupied={blocked || runBusy}
                  providerAvailable={provider.available}
                  hasEvidence={chat.board.hasEvidence}
                  panels={
                    inShell && (
                      <Suspense fallback={null}>
                        <RunPanels
                          objectiveId={plan.objective.id}
                          workspacePath={plan.objective.workspacePath}
                          taskStates={plan.tasks.map((t) => `${t.id}:${t.status ?? ''}`).join(',')}
                          disabled={busy || blocked}
                          onBusy={setRunBusy}
                          onTasksChanged={refreshPlanTasks}
                        />
                      </Suspense>
                    )
                  }
                  onWorkNext={() => void chat.board.workOnNext()}
                  onComplete={() => void chat.board.complete()}
                  onResume={(task) => void chat.board.resume(task)}
                  onReopen={(task) => void sidebarAction(() => chat.board.reopen(task))}
                />
              )
            }
          />
          <Composer chat={chat} webProvider={webSearch.provider} />
        </main>
        {terminalOpen && (
          <div className="terminal-dock">
            <Suspense fallback={null}>
              <TerminalPanel workspacePath={workspace.trim()} onClose={() => setTerminalOpen(false)} />
            </Suspense>
          </div>
        )}
      </div>

      {showInspector && (
        <Inspector
          task={chat.currentTask}
          project={project}
          workspace={workspace}
          selectedModel={selectedModel}
          busy={busy}
          activity={chat.activity}
          onClose={() => setDetailsOpen(false)}
        />
      )}
      {browserOpen && (
        <div className="browser-column">
          <Suspense fallback={null}>
            <BrowserPanel controller={browser} covered={dialogOpen} />
          </Suspense>
        </div>
      )}

      {newProject.open && (
        <NewProjectDialog
          t={t}
          name={newProject.name}
          workspace={workspace}
          onName={(name) => setNewProject({ open: true, name })}
          onCancel={() => setNewProject({ open: false, name: '' })}
          onCreate={() => void createProject()}
        />
      )}

      {settingsOpen && (
        <SettingsDialog
          model={{
            t,
            language,
            inShell,
            section,
            error: settingsError,
            providerAvailable: provider.available,
            providerDetail: provider.detail,
            models,
            selectedModel,
            modelTest,
            theme,
            workspace,
            indexSummary,
            access,
            appAccess,
            apps,
            listsLoaded,
            events,
            changing,
            appSearch,
          }}
          actions={{
            onClose: () => setSettingsOpen(false),
            onSection: setSection,
            onSelectModel: setSelectedModel,
            onTestModel: () => void testModel(),
            onTheme: (choice) => {
              setThemeChoice(choice)
              setTheme(choice)
            },
            onWorkspace: setWorkspace,
            onBrowse: () => void browseFolder(),
            onAccessMode: (mode: AccessMode) => void change(() => frameApi.setAccessMode(mode), applyAccess),
            onAddActiveWorkspace: () => {
              const path = workspace.trim()
              if (path) void change(() => frameApi.addAccessFolder(path), applyAccess)
            },
            onRemoveFolder: (path) => void change(() => frameApi.removeAccessFolder(path), applyAccess),
            onAppMode: (mode: AccessMode) => void change(() => frameApi.setAppAccessMode(mode), applyAppAccess),
            onAppGrant: (app, allowed) => void change(() => frameApi.setAppGrant(app.id, allowed), applyAppAccess),
            onAppSearch: setAppSearch,
          }}
        />
      )}

      {update && <UpdateBanner update={update} onDismiss={() => setUpdate(null)} />}
    </div>
  )
}

function Intro(p: {
  t: (key: TextKey) => string
  inShell: boolean
  provider: { available: boolean; detail: string }
  workspace: string
  canTest: boolean
  modelTest: string
  onTest(): void
  onLinkError(text: string): void
}) {
  const { t } = p
  return (
    <section className="intro">
      <img className="empty-mark" src="/branding/brindlecot-mark.png" alt="" width={56} height={56} />
      <p className="eyebrow">LOCAL-FIRST ENGINEERING AGENT</p>
      <h1>{t('whatShouldWeBuild')}</h1>
      <p className="muted">{t('askOrWorkspace')}</p>
      {p.inShell && !p.provider.available && (
        <div className="guide">
          <h2>{t('connectLocalModel')}</h2>
          <ol>
            <li>
              Install Ollama: download it from <ExternalLink href={OLLAMA_DOWNLOAD_URL} onError={p.onLinkError}>ollama.com/download</ExternalLink>
            </li>
            <li>
              Start it: <code>ollama serve</code>
            </li>
            <li>
              Install models: <code>ollama pull qwen2.5-coder:7b</code> <code>ollama pull gpt-oss:20b</code>
            </li>
            <li>Then open Settings › Models › Detect installed models.</li>
          </ol>
          <p className="muted small">{p.provider.detail}</p>
        </div>
      )}
      {p.inShell && p.provider.available && !p.workspace.trim() && (
        <div className="guide">
          <h2>{t('nextChooseWorkspace')}</h2>
          <p>Settings › General › Browse… then Settings › Project memory › Analyze project.</p>
          <button type="button" disabled={!p.canTest} onClick={p.onTest}>
            {t('testModel')}
          </button>
          {p.modelTest && <p className="muted small model-test">{p.modelTest}</p>}
        </div>
      )}
    </section>
  )
}

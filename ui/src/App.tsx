// The application frame: the sidebar, the conversation with its columns, the dialogs and the
// update banner. Its state lives in one hook per concern (frame/use*), the chat's in useChat.
import { Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react'
import type { AppUpdate, SessionEntry } from './bridge/frame'
import { api } from './bridge/api'
import { isDesktopShell } from './bridge/shell'
import { ExternalLink } from './components/ExternalLink'
import { useBrowserController } from './frame/browserController'
import { Inspector } from './frame/Inspector'
import { NewProjectDialog } from './frame/NewProjectDialog'
import { Sidebar } from './frame/Sidebar'
import { TopBar } from './frame/TopBar'
import { UpdateBanner } from './frame/UpdateBanner'
import { takeStartupLoads } from './frame/startupLoads'
import { useFrameColumns } from './frame/useFrameColumns'
import { useHistory } from './frame/useHistory'
import { useLanguage } from './frame/useLanguage'
import { useModelServer } from './frame/useModelServer'
import { useSettingsDialog } from './frame/useSettingsDialog'
import { TerminalEndDialog } from './frame/TerminalEndDialog'
import { useTerminal } from './frame/useTerminal'
import { useWorkspace } from './frame/useWorkspace'
import { Composer, Timeline, loadMarkdownSoon } from './chat/ChatView'
import { useChat, type ShownPlan } from './chat/useChat'
import { PlanBlock } from './engineering/PlanBlock'
import { isLanguage, type TextKey } from './common/i18n'
import { SettingsDialog } from './settings/SettingsDialog'

const TerminalPanel = lazy(() => import('./panels/TerminalPanel').then((m) => ({ default: m.TerminalPanel })))
const RunPanels = lazy(() => import('./engineering/RunPanels'))
const BrowserPanel = lazy(() => import('./panels/BrowserPanel').then((m) => ({ default: m.BrowserPanel })))

export const OLLAMA_DOWNLOAD_URL = 'https://ollama.com/download'

export default function App() {
  const inShell = isDesktopShell()
  const browser = useBrowserController(inShell)
  const { language, setLanguage, t } = useLanguage()
  const server = useModelServer(inShell)
  const { provider, models, selectedModel, setSelectedModel, webSearch, modelTest } = server
  const { workspace, setWorkspace, indexSummary, indexRefreshed, gitInfo, background } = useWorkspace(inShell)
  const terminal = useTerminal(inShell, workspace, setWorkspace)
  const { mayChangeWorkspace } = terminal
  const history = useHistory()
  const { sessions, setSessions, setObjectives, selectedProject, setSelectedProject, newProject, setNewProject } = history
  const settings = useSettingsDialog(inShell, workspace, setWorkspace)
  const { openSettings } = settings
  // The start screen's steps end in Settings: the server is read again when it closes.
  const refreshServer = server.refresh
  const settingsWasOpen = useRef(settings.open)
  // Whether the agent's internet tools are on, for the composer's note; read again when Settings closes.
  const [internetTools, setInternetTools] = useState(true)
  useEffect(() => {
    if (settingsWasOpen.current && !settings.open) {
      refreshServer()
      if (inShell) api.settings().then((s) => setInternetTools(s?.internetTools !== false), () => {})
    }
    settingsWasOpen.current = settings.open
  }, [settings.open, refreshServer, inShell])
  const [detailsOpen, setDetailsOpen] = useState(false)
  const [plan, setPlan] = useState<ShownPlan | null>(null)
  const [runBusy, setRunBusy] = useState(false)
  const [update, setUpdate] = useState<AppUpdate | null>(null)

  // The answers' Markdown code and parser, ready before the first answer.
  useEffect(loadMarkdownSoon, [])

  // Start-up loads; each failure leaves its default.
  const takeServerLoads = server.takeLoads
  const takeHistoryLoads = history.takeLoads
  useEffect(() => {
    if (!inShell) return
    const loads = takeStartupLoads()
    takeServerLoads(loads)
    takeHistoryLoads(loads)
    loads.settings.then(
      (s) => {
        setInternetTools(s?.internetTools !== false)
        if (isLanguage(s?.interfaceLanguage)) setLanguage(s.interfaceLanguage)
        if (s?.checkAppUpdatesAutomatically !== true) return
        api.checkAppUpdate().then((found) => {
          const offer = found as AppUpdate | null
          if (offer && typeof offer.version === 'string' && offer.version) setUpdate(offer)
        }, () => {})
      },
      () => {},
    )
  }, [inShell, takeServerLoads, takeHistoryLoads, setLanguage])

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
    mayChangeWorkspace,
    installedModels: models.map((m) => m.name),
    setObjectives,
    setSessions,
    indexRefreshed,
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

  const newTask = () => {
    chat.clearConversation()
    setDetailsOpen(false)
    chat.composerRef.current?.focus()
  }

  const openSession = async (s: SessionEntry) => {
    if (blocked) return
    if (!(await mayChangeWorkspace(s.workspacePath))) return
    setSelectedProject(s.projectId)
    setWorkspace(s.workspacePath)
    if (s.modelName) setSelectedModel(s.modelName)
    chat.openConversation(s)
  }

  const { sidebarAction } = history
  const hasTask = chat.currentTask !== ''
  const columns = useFrameColumns(browser, { wanted: detailsOpen && hasTask, setOpen: setDetailsOpen })
  const { wanted, shown, room, toggleDetails, toggleBrowser } = columns
  const showInspector = shown.details
  const browserOpen = shown.browser
  const layout = [showInspector && 'with-inspector', browserOpen && 'with-browser'].filter(Boolean).join(' ')
  const dialogOpen = settings.open || newProject.open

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
        projects={history.projects}
        sessions={sessions}
        objectives={history.objectives}
        selectedProject={selectedProject}
        currentSession={chat.savedId}
        historyError={history.historyError}
        onNewTask={newTask}
        onNewProject={() => setNewProject({ open: true, name: '' })}
        onSelectProject={(p) =>
          void (async () => {
            if (p && !(await mayChangeWorkspace(p.workspacePath))) return
            setSelectedProject(p?.id ?? null)
            if (p) setWorkspace(p.workspacePath)
          })()
        }
        onDeleteProject={(p) => void history.deleteProject(p)}
        onOpenSession={(s) => void openSession(s)}
        onAssignSession={(s, id) => void history.assignSession(s, id)}
        onDeleteSession={(s) =>
          void history.deleteSession(s, () => {
            if (chat.savedId === s.id) chat.clearConversation()
          })
        }
        onClearAll={() => void history.clearAll(chat.clearConversation)}
        onOpenPlan={(o) =>
          void sidebarAction(async () => {
            if (!inShell) return
            await chat.board.open(o)
          })
        }
        onDeletePlan={(o) =>
          void history.deletePlan(o, () => setPlan((shown) => (shown?.objective.id === o.id ? null : shown)))
        }
        onSettings={() => openSettings('general')}
      />

      <TopBar
        t={t}
        inShell={inShell}
        workspace={workspace}
        git={gitInfo}
        hasTask={hasTask}
        detailsOpen={showInspector}
        terminalOpen={terminal.open}
        browserOpen={browserOpen || (wanted.browser && !room.browser)}
        selectedModel={selectedModel}
        busy={busy}
        serverAvailable={provider.available}
        onToggleDetails={toggleDetails}
        onToggleTerminal={terminal.toggle}
        onToggleBrowser={toggleBrowser}
        onModelPill={() => openSettings('general')}
      />

      <div className="workspace">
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
                onTest={() => void server.testModel()}
                onLinkError={history.setHistoryError}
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
          <Composer chat={chat} webProvider={webSearch.provider} internetTools={internetTools} />
        </main>
        {terminal.mounted && (
          // Hidden, the panel keeps its terminal.
          <div className="terminal-dock" style={terminal.open ? undefined : { display: 'none' }}>
            <Suspense fallback={null}>
              <TerminalPanel
                workspacePath={workspace.trim()}
                shown={terminal.open}
                onClose={() => void terminal.close()}
                session={terminal.session}
                adopt={terminal.adopt}
                followsUnasked={terminal.followsUnasked}
                mayRestart={() => terminal.mayEnd('restart')}
              />
            </Suspense>
          </div>
        )}
      </div>

      {showInspector && (
        <Inspector
          task={chat.currentTask}
          project={history.project}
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
          onCreate={() => void history.createProject(workspace)}
        />
      )}

      {settings.open && (
        <SettingsDialog
          model={{
            ...settings.model,
            t,
            language,
            inShell,
            providerAvailable: provider.available,
            providerDetail: provider.detail,
            models,
            selectedModel,
            modelTest,
            workspace,
            indexSummary,
          }}
          actions={{
            ...settings.actions,
            onSelectModel: setSelectedModel,
            onTestModel: () => void server.testModel(),
            onWorkspace: setWorkspace,
          }}
        />
      )}

      {terminal.question && <TerminalEndDialog t={t} question={terminal.question} />}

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

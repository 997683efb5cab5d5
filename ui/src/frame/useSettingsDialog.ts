// The settings dialog's state: which section is open, the folder and application access it
// edits (one change at a time, inside the shell only), the permission history and the theme.
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  appSettingsOf,
  chooseFolder,
  folderSettingsOf,
  frameApi,
  type AccessMode,
  type AccessSettings,
  type AppAccessSettings,
  type PermissionEvent,
  type SupportedApp,
} from '../bridge/frame'
import { errorText } from '../bridge/shell'
import { readTheme, setTheme, type ThemeChoice } from '../common/theme'
import { FOLDER_CHOOSER_TITLE, type SectionId } from '../settings/SettingsDialog'

const EMPTY_ACCESS: AccessSettings = { mode: 'selected', selectedFolders: [] }
const EMPTY_APP_ACCESS: AppAccessSettings = { mode: 'selected', selectedApps: [] }

export function useSettingsDialog(inShell: boolean, workspace: string, setWorkspace: (path: string) => void) {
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
  const [settingsError, setSettingsError] = useState('')
  const [theme, setThemeChoice] = useState<ThemeChoice>(readTheme)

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

  return {
    open: settingsOpen,
    openSettings,
    model: { section, error: settingsError, theme, access, appAccess, apps, listsLoaded, events, changing, appSearch },
    actions: {
      onClose: () => setSettingsOpen(false),
      onSection: setSection,
      onTheme: (choice: ThemeChoice) => {
        setThemeChoice(choice)
        setTheme(choice)
      },
      onBrowse: () => void browseFolder(),
      onAccessMode: (mode: AccessMode) => void change(() => frameApi.setAccessMode(mode), applyAccess),
      onAddActiveWorkspace: () => {
        const path = workspace.trim()
        if (path) void change(() => frameApi.addAccessFolder(path), applyAccess)
      },
      onRemoveFolder: (path: string) => void change(() => frameApi.removeAccessFolder(path), applyAccess),
      onAppMode: (mode: AccessMode) => void change(() => frameApi.setAppAccessMode(mode), applyAppAccess),
      onAppGrant: (app: SupportedApp, allowed: boolean) =>
        void change(() => frameApi.setAppGrant(app.id, allowed), applyAppAccess),
      onAppSearch: setAppSearch,
    },
  }
}

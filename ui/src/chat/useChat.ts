// The chat view's state and its send, stop and attach actions. App calls this hook and
// hands in what the frame owns (model, workspace, project, the settings dialog, plans).
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react'
import { chatApi } from '../bridge/chat'
import type { Objective, SessionEntry } from '../bridge/frame'
import { isImageFile, readImageFile } from '../bridge/image'
import { errorText, openDialog } from '../bridge/shell'
import { checkDeploymentPlan } from '../bridge/validate'
import { engineeringApi } from '../bridge/engineering'
import type { BoardTask } from '../engineering/board'
import { workOnNextTask, type RunnerView } from '../engineering/runner'
import { changeInterfaceLanguage } from '../common/languageChange'
import { useProposalFlow, type FlowHost } from './proposals/flow'
import {
  STOP_SENTENCE,
  addImages,
  answeringRequest,
  failureEntry,
  followUpRequest,
  generatedImageOf,
  generationProgressOf,
  imageFailureText,
  imageResultText,
  joinTranscript,
  languageChangeRequest,
  openingEntry,
  planningStep,
  progressStep,
  questionOf,
  readQuestionMarker,
  splitTranscript,
  turnTitle,
  weatherLocationSuffix,
  withQuestionMarker,
  type ActivityEntry,
  type GeneratedImage,
  type GenerationProgress,
  type ImageInput,
  type Mode,
  type Turn,
  type UserQuestion,
} from './logic'

export interface ShownPlan {
  objective: Objective
  tasks: BoardTask[]
}

export type ImageJob =
  | { kind: 'running'; request: string; progress: GenerationProgress | null }
  | { kind: 'done'; image: GeneratedImage }
  | { kind: 'failed'; request: string; error: string }

export interface AnswerStore {
  get(): string
  subscribe(listener: () => void): () => void
  notify(): void
}

export interface ChatHost {
  inShell: boolean
  selectedModel: string
  workspace: string
  projectId: string | null
  providerAvailable: boolean
  webProvider: string
  openSettings(section: 'general'): void
  setDetailsOpen(open: boolean): void
  /** The engineering plan on show, if any. */
  plan: ShownPlan | null
  setPlan: Dispatch<SetStateAction<ShownPlan | null>>
  /** The workspace field; a planned task runs in its objective's folder. */
  setWorkspace(path: string): void
  installedModels: string[]
  setObjectives: Dispatch<SetStateAction<Objective[]>>
  setSessions: Dispatch<SetStateAction<SessionEntry[]>>
  /** The index summary after an applied edit refreshed the project index. */
  indexRefreshed?(summary: unknown): void
}

const SESSION_LIST_LIMIT = 200
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'heic', 'heif', 'webp', 'gif', 'tif', 'tiff', 'bmp']

const imageInputOf = (v: unknown): ImageInput | null => {
  if (typeof v !== 'object' || v === null) return null
  const { name, data } = v as Record<string, unknown>
  return typeof name === 'string' && typeof data === 'string' ? { name, data } : null
}

const deployPlanOf = (v: unknown) => {
  if (v === null || v === undefined) return undefined
  try {
    return checkDeploymentPlan(v)
  } catch {
    return undefined
  }
}

const planOf = (v: unknown): ShownPlan | null => {
  if (typeof v !== 'object' || v === null) return null
  const { objective, tasks } = v as Record<string, unknown>
  if (typeof objective !== 'object' || objective === null) return null
  const o = objective as Objective
  if (typeof o.id !== 'string' || typeof o.request !== 'string') return null
  return { objective: o, tasks: Array.isArray(tasks) ? (tasks.filter((t) => typeof t?.id === 'string') as BoardTask[]) : [] }
}

export function useChat(host: ChatHost) {
  const [savedId, setSavedId] = useState<string | null>(null)
  const [previousTurns, setPreviousTurns] = useState<Turn[]>([])
  const [currentTask, setCurrentTask] = useState('')
  // The answer text lives outside React state: while it streams only the answer itself
  // re-renders, not the whole window. `hasAnswer` changes only when it empties or fills.
  const answerRef = useRef('')
  const [hasAnswer, setHasAnswer] = useState(false)
  const answerStore = useRef<AnswerStore>(null as unknown as AnswerStore)
  if (!answerStore.current) {
    const listeners = new Set<() => void>()
    answerStore.current = {
      get: () => answerRef.current,
      subscribe: (listener) => {
        listeners.add(listener)
        return () => listeners.delete(listener)
      },
      notify: () => listeners.forEach((l) => l()),
    }
  }
  const [activity, setActivity] = useState<ActivityEntry[]>([])
  const [question, setQuestion] = useState<UserQuestion | null>(null)
  const [imageJob, setImageJob] = useState<ImageJob | null>(null)
  const [attached, setAttachedState] = useState<ImageInput[]>([])
  const attachedRef = useRef<ImageInput[]>([])
  const [imagesSent, setImagesSent] = useState<ImageInput[]>([])
  const [busy, setBusyState] = useState(false)
  const busyRef = useRef(false)
  const [stopping, setStopping] = useState(false)
  const [mode, setMode] = useState<Mode>(null)
  const [draft, setDraft] = useState('')
  const [plannedTaskId, setPlannedTaskId] = useState<string | null>(null)
  const [attachMenu, setAttachMenu] = useState(false)
  const composerRef = useRef<HTMLTextAreaElement>(null)
  const frame = useRef(0)

  const setBusy = useCallback((value: boolean) => {
    busyRef.current = value
    setBusyState(value)
  }, [])

  // Streamed pieces land in the ref at once and reach the screen once per frame,
  // so a long answer is not re-rendered for every few characters.
  const flushAnswer = useCallback(() => {
    frame.current = 0
    setHasAnswer(answerRef.current !== '')
    answerStore.current.notify()
  }, [])
  const setAnswerNow = useCallback(
    (text: string) => {
      if (frame.current) cancelAnimationFrame(frame.current)
      answerRef.current = text
      flushAnswer()
    },
    [flushAnswer],
  )
  const appendAnswer = useCallback(
    (piece: string) => {
      answerRef.current += piece
      if (!frame.current) frame.current = requestAnimationFrame(flushAnswer)
    },
    [flushAnswer],
  )
  useEffect(() => () => cancelAnimationFrame(frame.current), [])

  const addActivity = useCallback((entry: ActivityEntry) => setActivity((list) => [...list, entry]), [])
  const setAttached = (images: ImageInput[]) => {
    attachedRef.current = images
    setAttachedState(images)
  }

  const flowHost: FlowHost = {
    modelName: host.selectedModel,
    workspacePath: host.workspace.trim(),
    currentTask,
    previousTurns,
    savedConversationId: savedId,
    plannedTaskId,
    busy,
    setBusy,
    getAnswer: () => answerRef.current,
    updateAnswer: (next) => setAnswerNow(next(answerRef.current)),
    addActivity,
    indexRefreshed: host.indexRefreshed,
    sessionSaved: (id, answer) => host.setSessions((list) => list.map((s) => (s.id === id ? { ...s, answer } : s))),
  }
  const flow = useProposalFlow(flowHost)
  const locked = busy || flow.locked

  const runImageJob = async (req: { request: string; exact?: boolean; aspect?: string | null; seed?: number | null }) => {
    setImageJob({ kind: 'running', request: req.request, progress: null })
    try {
      const raw = await chatApi.generateImage(
        {
          request: req.request,
          modelName: req.exact ? null : host.selectedModel,
          exact: req.exact ?? false,
          aspect: req.aspect ?? null,
          seed: req.seed ?? null,
        },
        (m) => {
          const progress = generationProgressOf(m)
          if (progress) setImageJob((job) => (job?.kind === 'running' ? { ...job, progress } : job))
        },
      )
      const image = generatedImageOf(raw)
      if (!image) throw 'Invalid generated image'
      setImageJob({ kind: 'done', image })
      return imageResultText(image)
    } catch (error) {
      const text = errorText(error)
      setImageJob({ kind: 'failed', request: req.request, error: text })
      return imageFailureText(text)
    }
  }

  /** The image card's own jobs: one at a time, holding the busy flag. */
  const cardImageJob = async (req: { request: string; exact?: boolean; aspect?: string | null }) => {
    if (busyRef.current) return
    setBusy(true)
    try {
      await runImageJob(req)
    } finally {
      setBusy(false)
      setStopping(false)
    }
  }

  const send = async () => {
    const text = draft.trim()
    const images = attachedRef.current
    if ((!text && images.length === 0) || busyRef.current || flow.locked) return
    if (mode === 'image' && !text) return

    const language = host.inShell && text ? languageChangeRequest(text) : null
    if (language) {
      const outcome = await changeInterfaceLanguage(language.code)
      if (outcome.kind === 'declined') return
      if (outcome.kind === 'changed') {
        setDraft('')
        setActivity([outcome.activity])
      }
      setAnswerNow(outcome.answer)
      return
    }

    // Outside the desktop app nothing can answer: the message is only shown.
    if (!host.inShell) {
      setDraft('')
      setCurrentTask(turnTitle(text, images.length))
      return
    }

    const answering = question !== null && savedId !== null
    const followUp = mode !== 'plan' && savedId !== null && currentTask !== ''
    const before = { previousTurns, currentTask, answer: answerRef.current, question, imagesSent }
    let request = answering
      ? answeringRequest({
          previousTurns,
          currentTask,
          currentAnswer: answerRef.current,
          activity,
          question: question!.question,
          text,
        })
      : followUp
        ? followUpRequest([...previousTurns, { task: currentTask, answer: answerRef.current }], text)
        : text

    if (!host.providerAvailable || !host.selectedModel) {
      host.openSettings('general')
      return
    }
    const workspace = host.workspace.trim()
    if (mode === 'plan' && !answering && !workspace) {
      host.openSettings('general')
      return
    }

    // A new turn.
    setDraft('')
    setAttached([])
    setAttachMenu(false)
    const turns = followUp ? [...previousTurns, { task: currentTask, answer: answerRef.current }] : []
    const title = turnTitle(text, images.length)
    setPreviousTurns(turns)
    setCurrentTask(title)
    setImagesSent(images)
    setImageJob(null)
    setAnswerNow('')
    setQuestion(null)
    flow.resetForTurn()
    host.setPlan(null)
    setPlannedTaskId(null)
    if (!followUp) setSavedId(null)
    setBusy(true)
    host.setDetailsOpen(true)
    setStopping(false)
    setActivity([openingEntry(mode, images.length > 0, host.webProvider)])

    try {
      const suffix = await weatherLocationSuffix(text)
      if (suffix) {
        request += suffix
        addActivity({ label: 'Device location', detail: 'Used only for this weather request' })
      }
      if (images.length > 0 && workspace && mode !== 'image') {
        const described = (await chatApi.describeImages(request, images)) as { text?: unknown; model?: unknown } | null
        if (typeof described?.text !== 'string') throw 'Invalid image description'
        addActivity({ label: 'Images read', detail: `Transcribed by ${String(described.model ?? '')} for the agent` })
        request = described.text
      }

      let final: string
      let pending: UserQuestion | null = null
      if (mode === 'image' && !answering) {
        final = await runImageJob({ request: text })
      } else if (images.length > 0 && !workspace && mode !== 'plan') {
        const result = (await chatApi.visionChat(request, images, (piece) => {
          if (typeof piece === 'string') appendAnswer(piece)
        })) as { text?: unknown; model?: unknown } | null
        addActivity({ label: 'Images read', detail: `Answered by ${String(result?.model ?? '')}` })
        final = typeof result?.text === 'string' ? result.text : answerRef.current
      } else if (mode === 'plan' && !answering) {
        const result = await chatApi.planObjective(host.selectedModel, request, workspace, (m) => {
          const entry = planningStep(m)
          if (entry) addActivity(entry)
        })
        final = typeof result?.summary === 'string' ? result.summary : ''
        const plan = planOf(result?.plan)
        if (plan) {
          host.setPlan(plan)
          host.setObjectives((list) => [plan.objective, ...list.filter((o) => o.id !== plan.objective.id)])
        }
      } else if (mode === 'web' && !answering) {
        const result = await chatApi.webChat(host.selectedModel, request, (piece) => {
          if (typeof piece === 'string') appendAnswer(piece)
        })
        final = typeof result === 'string' ? result : answerRef.current
      } else {
        const result =
          (await chatApi.runTask(host.selectedModel, request, workspace, (m) => {
            const step = progressStep(m)
            if (!step) return
            if (step.kind === 'delta') appendAnswer(step.text)
            else if (step.kind === 'reset') setAnswerNow('')
            else addActivity(step.entry)
          })) ?? {}
        const report = typeof result.report === 'string' && result.report.trim() ? result.report : ''
        final = typeof result.answer === 'string' ? result.answer : answerRef.current
        if (report) final = `${final}\n\n---\n\n${report}`
        const imageRequest = result.imageRequest as { prompt?: unknown; aspect?: unknown } | null | undefined
        if (imageRequest && typeof imageRequest.prompt === 'string' && imageRequest.prompt) {
          setAnswerNow(final)
          const made = await runImageJob({
            request: imageRequest.prompt,
            aspect: typeof imageRequest.aspect === 'string' ? imageRequest.aspect : null,
          })
          final = final.trim() ? `${final}\n\n${made}` : made
        }
        flow.takeResult({
          proposal: result.proposal ?? undefined,
          commandProposal: result.commandProposal ?? undefined,
          deployPlan: deployPlanOf(result.deployProposal),
        })
        pending = questionOf(result.userQuestion)
        setQuestion(pending)
      }
      setAnswerNow(final)

      let transcript = joinTranscript([...turns, { task: title, answer: final }])
      if (pending) transcript = withQuestionMarker(transcript, pending)
      try {
        if (followUp && savedId) {
          await chatApi.updateSessionAnswer(savedId, transcript)
          host.setSessions((list) => list.map((s) => (s.id === savedId ? { ...s, answer: transcript } : s)))
        } else {
          const entry = await chatApi.saveSession(workspace, host.selectedModel, title, transcript, host.projectId)
          if (typeof entry?.id !== 'string') throw 'Invalid saved conversation'
          setSavedId(entry.id)
          host.setSessions((list) => [entry, ...list.filter((s) => s.id !== entry.id)].slice(0, SESSION_LIST_LIMIT))
        }
      } catch (error) {
        addActivity({ label: 'History not saved', detail: errorText(error), tone: 'neutral' })
      }
    } catch (error) {
      const message = errorText(error)
      addActivity(failureEntry(message))
      if (followUp) {
        setPreviousTurns(before.previousTurns)
        setCurrentTask(before.currentTask)
        setAnswerNow(before.answer)
        setQuestion(before.question)
        setImagesSent(before.imagesSent)
        setDraft(text)
        setAttached(images)
      } else if (!message.includes(STOP_SENTENCE) && !answerRef.current) {
        setAnswerNow(`I couldn't complete that: ${message}`)
      } else {
        setAnswerNow(answerRef.current)
      }
    } finally {
      setBusy(false)
      setStopping(false)
    }
  }

  const stop = async () => {
    if (!busyRef.current || stopping) return
    setStopping(true)
    chatApi.cancelImageJob().catch(() => {})
    try {
      await chatApi.stopTask()
    } catch (error) {
      addActivity({ label: 'Could not stop', detail: errorText(error), tone: 'neutral' })
    }
  }

  // Attachments
  const attach = (added: ImageInput[], warnOverflow: boolean) => {
    if (added.length === 0) return
    const { images, overflow } = addImages(attachedRef.current, added)
    setAttached(images)
    if (overflow && warnOverflow) addActivity({ label: 'Images', detail: 'At most 4 images per message', tone: 'neutral' })
  }

  const attachFiles = async (files: File[]) => {
    const accepted = files.filter(isImageFile)
    if (accepted.length === 0) return
    try {
      attach(await Promise.all(accepted.map(readImageFile)), true)
    } catch (error) {
      // The text form of the reader's error, "Error: …", as the other failures show theirs.
      addActivity({ label: 'Image not attached', detail: errorText(error), tone: 'neutral' })
    }
  }

  const attachFromDialog = async () => {
    setAttachMenu(false)
    try {
      const picked = await openDialog({ multiple: true, filters: [{ name: 'Images', extensions: IMAGE_EXTENSIONS }] })
      const paths = (Array.isArray(picked) ? picked : picked ? [picked] : []).slice(0, 4)
      for (const path of paths) {
        try {
          const image = imageInputOf(await chatApi.loadImageFile(path))
          if (!image) throw 'Invalid image file'
          attach([image], false)
        } catch (error) {
          addActivity({ label: 'Image not attached', detail: errorText(error), tone: 'neutral' })
        }
      }
    } catch (error) {
      addActivity({ label: 'Image not attached', detail: errorText(error), tone: 'neutral' })
    }
    composerRef.current?.focus()
  }

  const captureScreen = async () => {
    setAttachMenu(false)
    try {
      const raw = await chatApi.captureScreen()
      // Null is a cancelled selection: nothing changes and nothing is said.
      if (raw !== null && raw !== undefined) {
        const image = imageInputOf(raw)
        if (!image) throw 'Invalid screen capture'
        attach([image], false)
      }
    } catch (error) {
      addActivity({
        label: 'Screen capture failed',
        detail: `${errorText(error)} — allow the capture when the desktop asks`,
        tone: 'neutral',
      })
    }
    composerRef.current?.focus()
  }

  const removeImage = (index: number) => setAttached(attachedRef.current.filter((_, i) => i !== index))

  // Conversations
  const clearConversation = () => {
    setSavedId(null)
    setPreviousTurns([])
    setImagesSent([])
    setImageJob(null)
    setCurrentTask('')
    setAnswerNow('')
    setQuestion(null)
    setActivity([])
    flow.resetForTurn()
    host.setPlan(null)
    setPlannedTaskId(null)
  }

  const openConversation = (s: SessionEntry) => {
    const { text, question: asked } = readQuestionMarker(s.answer ?? '')
    const turns = splitTranscript(s.task, text)
    const last = turns.pop()!
    setSavedId(s.id)
    setPreviousTurns(turns)
    setCurrentTask(last.task)
    setAnswerNow(last.answer)
    setAttached([])
    setImagesSent([])
    setImageJob(null)
    setActivity([])
    flow.resetForTurn()
    host.setPlan(null)
    setQuestion(asked)
  }

  // The engineering board. The current plan lives in the host; updates go only to the plan
  // they were made for, so an answer arriving after another plan was opened changes nothing.
  const updatePlanTasks = (objectiveId: string, next: (tasks: BoardTask[]) => BoardTask[]) =>
    host.setPlan((plan) => (plan && plan.objective.id === objectiveId ? { ...plan, tasks: next(plan.tasks) } : plan))

  const runnerView = (plan: ShownPlan): RunnerView => ({
    objective: plan.objective,
    tasks: plan.tasks,
    selectedModel: host.selectedModel,
    installedModels: host.installedModels,
    startActivity: (step) => setActivity([step]),
    addActivity,
    setAnswer: setAnswerNow,
    setRequest: setCurrentTask,
    setWorkspace: host.setWorkspace,
    putTask: (task) =>
      updatePlanTasks(plan.objective.id, (tasks) =>
        tasks.some((t) => t.id === task.id) ? tasks.map((t) => (t.id === task.id ? task : t)) : [...tasks, task],
      ),
    setTasks: (tasks) => updatePlanTasks(plan.objective.id, () => tasks),
    setPlannedTask: setPlannedTaskId,
    clearEvidence: flow.clearEvidence,
    takeResult: (result) =>
      flow.takeResult({
        proposal: result.proposal ?? undefined,
        commandProposal: result.commandProposal ?? undefined,
        deployPlan: deployPlanOf(result.deployProposal),
      }),
  })

  // A plan that goes (deleted, or replaced by a new message) takes its planned task and evidence along.
  const planShown = host.plan !== null
  const clearEvidence = flow.clearEvidence
  useEffect(() => {
    if (planShown) return
    setPlannedTaskId(null)
    clearEvidence()
  }, [planShown, clearEvidence])

  const workOnNext = async () => {
    const plan = host.plan
    if (!plan || busyRef.current || flow.locked || !host.providerAvailable) return
    setBusy(true)
    setStopping(false)
    host.setDetailsOpen(true)
    try {
      await workOnNextTask(
        {
          claimNext: engineeringApi.claimNext,
          runTask: (model, text, workspace, taskId) =>
            engineeringApi.runTask(model, text, workspace, taskId, (m) => {
              const step = progressStep(m)
              if (!step) return
              if (step.kind === 'delta') appendAnswer(step.text)
              else if (step.kind === 'reset') setAnswerNow('')
              else addActivity(step.entry)
            }),
          failTask: engineeringApi.failTask,
          cancelRunning: engineeringApi.cancelRunning,
          listTasks: engineeringApi.listTasks,
        },
        runnerView(plan),
        errorText,
      )
    } finally {
      setBusy(false)
      setStopping(false)
    }
  }

  const completePlannedTask = async () => {
    const plan = host.plan
    const evidence = flow.validatedCommand
    if (!plan || !plannedTaskId || !evidence || busyRef.current) return
    setBusy(true)
    try {
      await engineeringApi.completeTask(plannedTaskId, evidence)
      const tasks = await engineeringApi.listTasks(plan.objective.id)
      updatePlanTasks(plan.objective.id, () => tasks)
      addActivity({ label: 'Planned task completed', detail: 'Approved validation evidence saved' })
      setPlannedTaskId(null)
      flow.clearEvidence()
    } catch (error) {
      addActivity({ label: 'Task not complete', detail: errorText(error), tone: 'neutral' })
    } finally {
      setBusy(false)
    }
  }

  const resumeTask = async (task: BoardTask) => {
    const plan = host.plan
    if (!plan || busyRef.current) return
    try {
      const summary = await engineeringApi.inspectWorkspace(plan.objective.workspacePath)
      const manifests = summary.manifests.length > 0 ? summary.manifests.join(', ') : 'none found'
      const question =
        `Resume “${task.title ?? task.id}”?\n\nWorkspace: ${summary.path}\nProject manifests: ${manifests}\n\n` +
        'Brindlecot will inspect the current files again. It will not replay any earlier edit or command. ' +
        'The next attempt still requires approval for new changes.'
      if (!window.confirm(question)) return
      const resumed = await engineeringApi.resumeTask(task.id)
      updatePlanTasks(plan.objective.id, (tasks) => tasks.map((t) => (t.id === resumed.id ? resumed : t)))
      addActivity({ label: 'Task ready to resume', detail: resumed.title ?? task.title ?? '' })
    } catch (error) {
      addActivity({ label: 'Could not resume task', detail: errorText(error), tone: 'neutral' })
    }
  }

  /** Replaces the plan's tasks when the same plan is still shown; a failure is the caller's to show. */
  const refreshPlan = async () => {
    const plan = host.plan
    if (!plan) return
    const tasks = await engineeringApi.listTasks(plan.objective.id)
    updatePlanTasks(plan.objective.id, () => tasks)
  }

  /** Throws what the sidebar alert shows. */
  const reopenTask = async (task: BoardTask) => {
    if (busyRef.current) return
    if (!window.confirm(`Reopen “${task.title ?? task.id}” with a fresh retry budget?`)) return
    await engineeringApi.reopenTask(task.id)
    await refreshPlan()
  }

  /** Opens a saved plan in place of the conversation. Throws what the sidebar alert shows. */
  const openPlan = async (objective: Objective) => {
    if (busyRef.current) return
    const tasks = await engineeringApi.listTasks(objective.id)
    host.setPlan({ objective, tasks })
    setSavedId(null)
    setPreviousTurns([])
    setImagesSent([])
    setImageJob(null)
    setQuestion(null)
    setCurrentTask(objective.request)
    setPlannedTaskId(tasks.find((t) => t.status === 'active')?.id ?? null)
    flow.resetForTurn()
    setAnswerNow('Saved engineering plan')
    if (objective.workspacePath) host.setWorkspace(objective.workspacePath)
    setActivity([])
  }

  const board = {
    plannedTaskId,
    hasEvidence: !!flow.validatedCommand && plannedTaskId !== null,
    workOnNext,
    complete: completePlannedTask,
    resume: resumeTask,
    reopen: reopenTask,
    refresh: refreshPlan,
    open: openPlan,
  }

  const chooseAnswer = (choice: string | null) => {
    setDraft(choice ?? '')
    composerRef.current?.focus()
  }

  return {
    /** The workspace path the image card saves into; empty without one. */
    workspace: host.workspace.trim(),
    savedId,
    previousTurns,
    currentTask,
    hasAnswer,
    answerStore: answerStore.current,
    activity,
    question,
    imageJob,
    attached,
    imagesSent,
    busy,
    stopping,
    locked,
    mode,
    setMode,
    draft,
    setDraft,
    attachMenu,
    setAttachMenu,
    composerRef,
    flow,
    send,
    stop,
    attachFiles,
    attachFromDialog,
    captureScreen,
    removeImage,
    clearConversation,
    openConversation,
    chooseAnswer,
    board,
    cancelImageJob: () => void chatApi.cancelImageJob().catch(() => {}),
    newVariation: (image: GeneratedImage) =>
      void cardImageJob({ request: image.prompt, exact: true, aspect: image.aspect || null }),
    tryImageAgain: (request: string) => void cardImageJob({ request }),
  }
}

export type Chat = ReturnType<typeof useChat>

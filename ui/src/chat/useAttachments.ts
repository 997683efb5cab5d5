// The images attached to the next message: dropped or pasted files, the open dialog and a
// screen capture, at most four.
import { useRef, useState, type RefObject } from 'react'
import { chatApi } from '../bridge/chat'
import { isImageFile, readImageFile } from '../bridge/image'
import { errorText, openDialog } from '../bridge/shell'
import { addImages, type ActivityEntry, type ImageInput } from './logic'
import { imageInputOf } from './records'

const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'heic', 'heif', 'webp', 'gif', 'tif', 'tiff', 'bmp']

export function useAttachments(addActivity: (entry: ActivityEntry) => void, composerRef: RefObject<HTMLTextAreaElement | null>) {
  const [attached, setAttachedState] = useState<ImageInput[]>([])
  const attachedRef = useRef<ImageInput[]>([])
  const [attachMenu, setAttachMenu] = useState(false)

  const setAttached = (images: ImageInput[]) => {
    attachedRef.current = images
    setAttachedState(images)
  }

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
          if (!image) throw new Error('Invalid image file')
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
        if (!image) throw new Error('Invalid screen capture')
        attach([image], false)
      }
    } catch (error) {
      addActivity({
        label: 'Screen capture failed',
        // Only a capture the desktop could have asked about is worth that hint.
        detail: errorText(error).startsWith('Could not start screen capture')
          ? errorText(error)
          : `${errorText(error)} — allow the capture when the desktop asks`,
        tone: 'neutral',
      })
    }
    composerRef.current?.focus()
  }

  const removeImage = (index: number) => setAttached(attachedRef.current.filter((_, i) => i !== index))

  return { attached, attachedRef, setAttached, attachMenu, setAttachMenu, attachFiles, attachFromDialog, captureScreen, removeImage }
}

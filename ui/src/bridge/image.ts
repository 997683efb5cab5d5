// The image bridge: vision, screen capture and local image generation.
import { channel, invoke, type ShellChannel } from './shell'

type Sink<T> = ShellChannel<T> | ((value: T) => void)
const asChannel = <T>(sink: Sink<T>): ShellChannel<T> => (typeof sink === 'function' ? channel(sink) : sink)

export interface ImagePayload {
  name: string
  data: string
}

export interface GenerateRequest {
  request: string
  modelName?: string | null
  exact?: boolean
  aspect?: string | null
  seed?: number | null
}

export const imageBridge = {
  visionStatus: () => invoke('vision_status'),
  visionChat: (task: string, images: ImagePayload[], onText: Sink<string>, preferredModel?: string | null) =>
    invoke('vision_chat', { task, images, preferredModel: preferredModel ?? null, onText: asChannel(onText) }),
  describeImages: (task: string, images: ImagePayload[], preferredModel?: string | null) =>
    invoke('describe_images', { task, images, preferredModel: preferredModel ?? null }),
  loadImageFile: (path: string) => invoke('load_image_file', { path }),
  captureScreen: () => invoke('capture_screen'),
  generatorStatus: () => invoke('image_generator_status'),
  installGenerator: (onLine: Sink<string>) => invoke('install_image_generator', { onLine: asChannel(onLine) }),
  cancelImageJob: () => invoke('cancel_image_job'),
  generateImage: (req: GenerateRequest, onProgress: Sink<unknown>) =>
    invoke('generate_image', {
      request: req.request,
      modelName: req.modelName ?? null,
      exact: req.exact ?? false,
      aspect: req.aspect ?? null,
      seed: req.seed ?? null,
      onProgress: asChannel(onProgress),
    }),
  saveGeneratedImage: (path: string, workspacePath: string, fileName?: string | null) =>
    invoke('save_generated_image', { path, workspacePath, fileName: fileName ?? null }),
  revealGeneratedImage: (path: string) => invoke('reveal_generated_image', { path }),
}

export const MAX_IMAGE_BYTES = 20_971_520
const IMAGE_NAME = /\.(png|jpe?g|gif|webp|heic|heif|tiff?|bmp)$/i

/** Whether a dropped or pasted file is taken as an image. */
export function isImageFile(file: { name: string; type: string }): boolean {
  return file.type.startsWith('image/') || IMAGE_NAME.test(file.name)
}

/** The refusal sentence for a file that is too large, or null when it fits. */
export function imageSizeError(file: { name: string; size: number }): string | null {
  return file.size > MAX_IMAGE_BYTES ? `${file.name} is larger than 20 MB` : null
}

const SLICE = 0x8000
// Three slices make a group whose byte count divides by 3, so each group's base64 text
// can be appended to the previous one without padding in between.
const GROUP = 3 * SLICE
const FRAME_BUDGET_MS = 8

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

/**
 * Standard base64 of `bytes`, converted 32,768 bytes per call and encoded a group at a
 * time; it gives the page back every few milliseconds, so a large file never holds up a frame.
 */
export async function base64Of(bytes: Uint8Array): Promise<string> {
  const parts: string[] = []
  let since = performance.now()
  for (let at = 0; at < bytes.length; at += GROUP) {
    const end = Math.min(at + GROUP, bytes.length)
    let binary = ''
    for (let i = at; i < end; i += SLICE) binary += String.fromCharCode(...bytes.subarray(i, Math.min(i + SLICE, end)))
    parts.push(btoa(binary))
    if (performance.now() - since > FRAME_BUDGET_MS) {
      await nextTask()
      since = performance.now()
    }
  }
  return parts.join('')
}

// The file each read image came from. A tile draws the file itself: a 27 MB data address
// holds the page up for seconds, the file's own address does not. Weak, so a file goes
// with the last record that names it.
const sourceFiles = new WeakMap<ImagePayload, Blob>()

/** The file a dropped or pasted image was read from; none for images the backend sent. */
export const sourceFileOf = (image: ImagePayload): Blob | undefined => sourceFiles.get(image)

/** Reads an accepted image as base64 text with its name. */
export async function readImageFile(file: File): Promise<ImagePayload> {
  const tooLarge = imageSizeError(file)
  if (tooLarge) throw new Error(tooLarge)
  const bytes = new Uint8Array(await file.arrayBuffer())
  const image = { name: file.name || 'image.png', data: await base64Of(bytes) }
  sourceFiles.set(image, file)
  return image
}

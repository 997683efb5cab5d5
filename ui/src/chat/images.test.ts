import { describe, expect, it } from 'vitest'
import { base64Of, isImageFile } from '../bridge/image'
import {
  generatedImageOf,
  generationProgressOf,
  imageDataUrl,
  imageEyebrow,
  imageFailureText,
  imageResultText,
  imageTypeOf,
  isPreviewable,
  progressLine,
  progressPercent,
  tileLabel,
} from './logic'

describe('attached image records', () => {
  it.each([
    ['iVBORw0KGgo', 'image/png', true],
    ['/9j/4AAQSkZJRg', 'image/jpeg', true],
    ['R0lGODlhAQABAA', 'image/gif', true],
    ['UklGRiQAAABXRUJQ', 'image/webp', true],
    ['AAAAHGZ0eXBoZWlj', 'image/png', false], // HEIC
    ['SUkqAAgAAAA', 'image/png', false], // TIFF
    ['Qk02AAAA', 'image/png', false], // BMP
    ['', 'image/png', false],
    ['ivbor', 'image/png', false], // prefixes are case-sensitive base64
  ])('%s is %s, previewable: %s', (data, type, previewable) => {
    expect(imageTypeOf(data)).toBe(type)
    expect(isPreviewable(data)).toBe(previewable)
    expect(imageDataUrl(data)).toBe(`data:${type};base64,${data}`)
  })

  it.each([
    ['photo.heic', 'HEIC'],
    ['scan.final.tif', 'TIF'],
    ['Screenshot 12.04.33.Bmp', 'BMP'],
    ['clipboard', 'CLIPBOARD'],
    ['trailing.', 'IMG'],
    ['', 'IMG'],
  ])('tile of %j reads %s', (name, label) => expect(tileLabel(name)).toBe(label))

  it.each([
    [{ name: 'Photo.JpEg', type: '' }, true],
    [{ name: 'scan.TIFF', type: '' }, true],
    [{ name: 'x', type: 'image/heic' }, true],
    [{ name: 'report.pdf', type: 'application/pdf' }, false],
    [{ name: 'heic', type: '' }, false],
  ])('%j is an image file: %s', (file, ok) => expect(isImageFile(file)).toBe(ok))
})

describe('generation progress', () => {
  it.each([
    [4, 9, 44],
    [0, 9, 0],
    [9, 9, 100],
    [1, 3, 33],
    [5, 0, null],
    [null, 9, null],
    [3, null, null],
  ])('step %s of %s is %s %%', (step, total, percent) => expect(progressPercent(step, total)).toBe(percent))

  it.each([
    [null, 'Starting'],
    [{ stage: '', step: null, total: null }, 'Starting'],
    [{ stage: 'Downloading model', step: 0, total: 0 }, 'Downloading model'],
    [{ stage: 'Generating', step: 0, total: 9 }, 'Generating'],
    [{ stage: 'Generating', step: 4, total: 9 }, 'Generating · 4/9'],
  ])('%j reads %j', (progress, line) => expect(progressLine(progress)).toBe(line))

  it('reads the channel message, leaving out counts that are not numbers', () => {
    expect(generationProgressOf({ stage: 'Generating', step: 2, total: 9 })).toEqual({ stage: 'Generating', step: 2, total: 9 })
    expect(generationProgressOf({ stage: 7, step: '2', total: null })).toEqual({ stage: '', step: null, total: null })
    expect(generationProgressOf('Generating')).toBeNull()
  })
})

describe('generated image', () => {
  const raw = {
    path: '/data/generated/fox.png',
    data: 'iVBOR',
    prompt: 'A red fox\nin snow',
    title: 'Red fox',
    aspect: 'square',
    width: 1024,
    height: 768,
    seed: 42,
    durationMs: 12_600,
  }

  it('answers with the title in curly quotes, the size with ×, and the prompt after a blank line', () => {
    const image = generatedImageOf(raw)!
    expect(imageResultText(image)).toBe(
      'Generated image “Red fox” (1024×768, seed 42) · saved at /data/generated/fox.png\n\nPrompt: A red fox\nin snow',
    )
    expect(imageFailureText('Image generation canceled')).toBe('The image could not be generated: Image generation canceled')
    expect(imageEyebrow(image)).toBe('LOCAL IMAGE · 1024×768 · SEED 42 · 13 s')
  })

  it('takes a record without a duration as 0 s and refuses one without its size', () => {
    const { durationMs: _, ...older } = raw
    expect(generatedImageOf(older)?.durationMs).toBe(0)
    expect(generatedImageOf({ ...raw, width: '1024' })).toBeNull()
  })
})

describe('reading a file as base64', () => {
  it.each([0, 1, 2, 3, 0x8000, 3 * 0x8000 - 1, 3 * 0x8000, 3 * 0x8000 + 1, 7 * 0x8000 + 5])('%i bytes encode as one piece would', async (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 0xff)
    expect(await base64Of(bytes)).toBe(Buffer.from(bytes).toString('base64'))
  })
})

import { describe, expect, it } from 'vitest'
import { generatorStatusOf, keepLastLines, visionStatusOf, visionStatusText } from './imagesLogic'

describe('image statuses', () => {
  it.each([
    [undefined, 'Checking…'],
    [{ models: ['gemma3:12b', 'llava:7b'], recommended: 'gemma3:12b' }, 'Installed: gemma3:12b, llava:7b · using gemma3:12b'],
    [{ models: [], recommended: null }, 'No vision model yet. Download gemma3:4b (8 GB computers) or gemma3:12b (16 GB+) above.'],
    [{ recommended: 'gemma3:4b' }, 'No vision model yet. Download gemma3:4b (8 GB computers) or gemma3:12b (16 GB+) above.'],
  ])('vision %j reads %j', (raw, text) => expect(visionStatusText(raw === undefined ? undefined : visionStatusOf(raw))).toBe(text))

  it('reads a generator status without a note as none, and anything missing as off', () => {
    expect(generatorStatusOf({ supported: true, installed: false, uvInstalled: true, modelRepo: 'r/m', modelDownloadGb: 5.9 })).toEqual({
      supported: true,
      installed: false,
      uvInstalled: true,
      modelRepo: 'r/m',
      modelDownloadGb: 5.9,
      note: '',
    })
    expect(generatorStatusOf(null)).toMatchObject({ supported: false, installed: false, uvInstalled: false, note: '' })
  })

  it('keeps the last eight install lines', () => {
    let log: string[] = []
    for (let i = 1; i <= 20; i++) log = keepLastLines(log, `line ${i}`)
    expect(log).toEqual(Array.from({ length: 8 }, (_, i) => `line ${i + 13}`))
    expect(keepLastLines(['a'], 'b')).toEqual(['a', 'b'])
  })
})

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope } from 'vue'
import { fake } from './fake_bridge.js'
import { FakeAudio, refusal, settle } from './media_fakes.js'
import { playerStage } from './player_stage.js'
import { silenceUrl } from '../src/player.js'
import { usePlayer } from '../src/composables/usePlayer.js'

vi.mock('../src/bridge.js', async () => (await import('./fake_bridge.js')).bridgeModule)

const SILENCE = 'data:audio/wav;base64,AAAA'
const clip = (id) => ({ id, kind: 'chat', text: `reply ${id}`, url: `/audio/${id}` })

// A player whose fake audio elements each play as `play(url)` says, and the elements of one url.
function stage({ play } = {}) {
  const s = playerStage({ element: (url) => new FakeAudio(url, play?.(url)) })
  const byUrl = (url) => s.audios.filter((audio) => audio.url === url)
  return { ...s, byUrl }
}

beforeEach(() => {
  fake.reset()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('the warm-up', () => {
  test('plays the silence through a clip element, and neither the backend nor the page hears of it', async () => {
    const s = stage()
    s.player.warmUp(SILENCE)
    // The element plays it by itself.
    expect(s.audios.map((audio) => [audio.url, audio.autoplay, audio.playCalls])).toEqual([[SILENCE, true, 0]])
    for (const name of ['loadstart', 'playing', 'timeupdate', 'ended']) s.audios[0].fire(name)
    await settle()
    expect(s.sent).toEqual([])
    expect(s.shown).toEqual([])
    expect(s.clock.pending()).toBe(0)

    // Over: the first clip plays as any clip does.
    s.player.add(clip(1))
    s.byUrl('/audio/1')[0].fire('playing')
    s.byUrl('/audio/1')[0].fire('ended')
    await settle()
    expect(s.sent).toEqual(['started 1', 'ended 1'])
    expect(s.shown).toEqual(['playing 1', 'playing none'])
  })

  test('a clip announced during the warm-up starts at once; the silence stops and its late events change nothing', async () => {
    const s = stage()
    s.player.warmUp(SILENCE)
    const silence = s.audios[0]
    // Playing by itself, as autoplay does.
    silence.paused = false
    silence.fire('playing')
    s.player.add(clip(1))
    s.player.add(clip(2))
    const first = s.byUrl('/audio/1')[0]
    expect(first.playCalls).toBe(1)
    expect(silence.paused).toBe(true)

    silence.fire('timeupdate')
    silence.fire('ended')
    silence.fire('error')
    await settle()
    expect(s.sent).toEqual([])
    expect(s.shown).toEqual([])
    // Clip 2 waits for clip 1, not for anything of the silence's.
    expect(s.byUrl('/audio/2')).toHaveLength(0)

    first.fire('playing')
    first.fire('ended')
    await settle()
    const second = s.byUrl('/audio/2')[0]
    second.fire('playing')
    second.fire('ended')
    await settle()
    expect(s.sent).toEqual(['started 1', 'ended 1', 'started 2', 'ended 2'])
    expect(s.shown).toEqual(['playing 1', 'playing none', 'playing 2', 'playing none'])
  })

  test('a browser that refuses sound without a click is asked for it by the first clip only', async () => {
    const s = stage({ play: () => () => Promise.reject(refusal('NotAllowedError')) })
    s.player.warmUp(SILENCE)
    await settle()
    expect(s.audios[0].playCalls).toBe(0)
    expect(s.shown).toEqual([])

    s.player.add(clip(1))
    await settle()
    expect(s.shown).toEqual(['blocked true'])
    expect(s.sent).toEqual([])
    expect(s.byUrl('/audio/1')).toHaveLength(1)
  })

  test('a silence that fails is forgotten quietly, and the next warm-up may try again', async () => {
    const s = stage()
    s.player.warmUp(SILENCE)
    s.audios[0].fire('error')
    await settle()
    expect(s.sent).toEqual([])
    expect(s.shown).toEqual([])
    s.player.warmUp(SILENCE)
    expect(s.audios).toHaveLength(2)
  })

  test('only while nothing plays or waits, and once at a time', async () => {
    const s = stage()
    s.player.warmUp(SILENCE)
    s.player.warmUp(SILENCE)
    expect(s.byUrl(SILENCE)).toHaveLength(1)

    s.player.add(clip(1))
    s.player.warmUp(SILENCE)
    expect(s.byUrl(SILENCE)).toHaveLength(1)
    s.byUrl('/audio/1')[0].fire('ended')
    await settle()
    s.player.warmUp(SILENCE)
    expect(s.byUrl(SILENCE)).toHaveLength(2)
  })

  test('dispose stops the silence too, and no later warm-up starts', () => {
    const s = stage()
    s.player.warmUp(SILENCE)
    s.audios[0].paused = false
    s.player.dispose()
    expect(s.audios[0].paused).toBe(true)
    s.player.warmUp(SILENCE)
    expect(s.audios).toHaveLength(1)
  })
})

describe('the silence', () => {
  // The WAV file behind a data: address, read back field by field.
  function wav(url) {
    const [head, data] = url.split(',')
    expect(head).toBe('data:audio/wav;base64')
    const bytes = Buffer.from(data, 'base64')
    const text = (at) => bytes.toString('latin1', at, at + 4)
    return {
      bytes,
      riff: text(0),
      riffSize: bytes.readUInt32LE(4),
      wave: text(8),
      fmt: text(12),
      fmtSize: bytes.readUInt32LE(16),
      format: bytes.readUInt16LE(20),
      channels: bytes.readUInt16LE(22),
      rate: bytes.readUInt32LE(24),
      byteRate: bytes.readUInt32LE(28),
      blockAlign: bytes.readUInt16LE(32),
      bits: bytes.readUInt16LE(34),
      dataId: text(36),
      dataSize: bytes.readUInt32LE(40),
    }
  }

  test.each([100, 20])('%s ms is a PCM WAV file of that length, all of it silent', (ms) => {
    const file = wav(silenceUrl(ms))
    expect(file).toMatchObject({
      riff: 'RIFF',
      wave: 'WAVE',
      fmt: 'fmt ',
      fmtSize: 16,
      format: 1,
      channels: 1,
      rate: 48000,
      byteRate: 96000,
      blockAlign: 2,
      bits: 16,
      dataId: 'data',
    })
    expect(file.dataSize).toBe((48000 * ms * 2) / 1000)
    expect(file.bytes.length).toBe(44 + file.dataSize)
    expect(file.riffSize).toBe(file.bytes.length - 8)
    expect(file.bytes.subarray(44).every((byte) => byte === 0)).toBe(true)
  })
})

describe('the page\'s player', () => {
  function inScope(fn) {
    const scope = effectScope()
    const made = scope.run(fn)
    return { scope, made }
  }

  test('with the page\'s own audio elements it warms up with a moment of silence at once', () => {
    const made = []
    vi.stubGlobal(
      'Audio',
      class extends FakeAudio {
        constructor(url) {
          super(url)
          made.push(this)
        }
      },
    )
    try {
      const { scope } = inScope(() => usePlayer({ volume: () => 100 }))
      expect(made.map((audio) => [audio.url, audio.autoplay])).toEqual([[silenceUrl(), true]])
      made[0].paused = false
      // The page goes away while the silence plays: it stops with it.
      scope.stop()
      expect(made[0].paused).toBe(true)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  test('a caller with elements of its own warms up with what it names, or not at all', () => {
    const made = []
    const makeAudio = (url) => {
      const audio = new FakeAudio(url)
      made.push(audio)
      return audio
    }
    inScope(() => usePlayer({ volume: () => 100, makeAudio }))
    expect(made).toHaveLength(0)
    inScope(() => usePlayer({ volume: () => 100, makeAudio, warmUpUrl: SILENCE }))
    expect(made.map((audio) => audio.url)).toEqual([SILENCE])
  })
})

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeAudio, refusal, settle } from './media_fakes.js'
import { playerStage } from './player_stage.js'
import { STALL_MS } from '../src/player.js'

const clip = (id) => ({ id, kind: 'chat', text: `reply ${id}`, url: `/audio/${id}` })

// An element as a browser has it: a src attribute, load() that lets go of the media when there
// is none, and a stop told in a "pause" event of its own, which a load() before it takes back.
// `released` tells whether it let go.
class Element extends FakeAudio {
  constructor(url, play) {
    super(url, play)
    this.attributes = new Map([['src', url]])
    this.released = false
    this.queued = []
  }

  pause() {
    const playing = !this.paused
    super.pause()
    if (!playing) return
    this.queued.push('pause')
    queueMicrotask(() => {
      const at = this.queued.indexOf('pause')
      if (at < 0) return
      this.queued.splice(at, 1)
      this.fire('pause')
    })
  }

  removeAttribute(name) {
    this.attributes.delete(name)
  }

  load() {
    this.queued.length = 0
    this.released = !this.attributes.has('src')
  }
}

// A player whose audio elements are such elements.
function stage({ play } = {}) {
  return playerStage({ element: (url) => new Element(url, play) })
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('a clip done with lets go of its media', () => {
  test.each([
    ['ended', (s) => s.audios[0].fire('ended'), []],
    ['failed', (s) => s.audios[0].fire('error'), ['pause']],
    ['was skipped', (s) => s.player.skip(), ['pause']],
    ['stalled', (s) => s.clock.advance(STALL_MS), ['pause']],
  ])('when it %s, after its own events; the next clip keeps its own', async (_name, end, told) => {
    const s = stage()
    s.player.add(clip(1))
    s.player.add(clip(2))
    s.audios[0].fire('playing')
    const heard = []
    s.audios[0].addEventListener('pause', () => heard.push('pause'))
    expect(s.audios[0].released).toBe(false)
    end(s)
    await settle()
    expect(heard).toEqual(told)
    expect(s.audios[0].released).toBe(true)
    expect(s.audios[1].attributes.get('src')).toBe('/audio/2')
    expect(s.audios[1].released).toBe(false)
    expect(s.sent.at(-1)).toBe('ended 1')
  })

  test('a clip waiting for the click keeps its media for it', async () => {
    let refuse = true
    const s = stage({ play: () => (refuse ? Promise.reject(refusal('NotAllowedError')) : Promise.resolve()) })
    s.player.add(clip(1))
    await settle()
    expect(s.audios[0].released).toBe(false)
    refuse = false
    s.player.resume()
    await settle()
    expect(s.audios[0].playCalls).toBe(2)
    expect(s.audios[0].released).toBe(false)
  })

  test('the silence of the warm-up, once over or cut short, and the clip playing when the page goes', async () => {
    const s = stage()
    s.player.warmUp('data:audio/wav;base64,AAAA')
    s.audios[0].fire('ended')
    expect(s.audios[0].released).toBe(true)

    // Cut short while it plays by itself (autoplay), by the first clip.
    s.player.warmUp('data:audio/wav;base64,AAAA')
    s.audios[1].paused = false
    s.player.add(clip(1))
    await settle()
    expect(s.audios[1].released).toBe(true)
    expect(s.audios[2].released).toBe(false)

    s.player.dispose()
    await settle()
    expect(s.audios[2].released).toBe(true)
  })
})

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { STALL_MS } from '../src/player.js'
import { FakeAudio, refusal, settle } from './media_fakes.js'
import { playerStage } from './player_stage.js'

const clip = (id, kind = 'chat') => ({ id, kind, text: `reply ${id}`, url: `/audio/${id}` })

// A player with fake audio elements (each element's play() does what `play` says), and a way to
// play the clip playing now through to its end.
function stage({ play, report } = {}) {
  const s = playerStage({ element: (url) => new FakeAudio(url, play), report })
  const last = () => s.audios.at(-1)
  const playThrough = async () => {
    last().fire('playing')
    last().fire('ended')
    await settle()
  }
  return { ...s, last, playThrough }
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('order', () => {
  test('clips play one after another in the order announced, each only after the one before ended', async () => {
    const s = stage()
    for (const id of [1, 2, 3]) s.player.add(clip(id))
    expect(s.audios.map((audio) => audio.url)).toEqual(['/audio/1'])

    s.last().fire('playing')
    await settle()
    expect(s.audios).toHaveLength(1)
    expect(s.playing).toEqual([1])

    s.last().fire('ended')
    await settle()
    await s.playThrough()
    await s.playThrough()
    expect(s.audios.map((audio) => audio.url)).toEqual(['/audio/1', '/audio/2', '/audio/3'])
    expect(s.sent).toEqual(['started 1', 'ended 1', 'started 2', 'ended 2', 'started 3', 'ended 3'])
    // Each clip's start, and none playing once the last has ended.
    expect(s.playing).toEqual([1, null, 2, null, 3, null])
    expect(s.clock.pending()).toBe(0)
  })

  test.each([
    ['nothing', undefined],
    ['no address', { id: 4, kind: 'chat', text: 'x' }],
    ['an id that is not a number', { id: '4', kind: 'chat', text: 'x', url: '/audio/4' }],
    ['the clip playing again', clip(1)],
    ['a waiting clip again', clip(2)],
  ])('an utterance with %s is left out', async (_name, utterance) => {
    const s = stage()
    s.player.add(clip(1))
    s.player.add(clip(2))
    s.player.add(utterance)
    await s.playThrough()
    await s.playThrough()
    expect(s.audios.map((audio) => audio.url)).toEqual(['/audio/1', '/audio/2'])
  })

  test('reports leave one at a time in order, and a refused one does not hold up the next', async () => {
    const answers = []
    const s = stage({
      report: (name, id) =>
        new Promise((resolve, reject) => answers.push({ name, id, resolve, reject })),
    })
    s.player.add(clip(1))
    s.player.add(clip(2))
    await s.playThrough()
    // "ended 1" waits for the answer to "started 1".
    expect(answers.map((answer) => answer.id)).toEqual([1])
    answers[0].reject(new Error('refused'))
    await settle()
    expect(answers.map((answer) => `${answer.name} ${answer.id}`)).toEqual([
      'App.PlaybackStarted 1',
      'App.PlaybackEnded 1',
    ])
    answers[1].resolve()
    await settle()
    expect(answers).toHaveLength(2) // clip 2 has not started yet
    s.last().fire('playing')
    await settle()
    expect(answers.at(-1).name).toBe('App.PlaybackStarted')
    expect(answers.at(-1).id).toBe(2)
  })
})

describe('skip', () => {
  test('"跳过" stops the clip playing, reports it over and goes on with the next', async () => {
    const s = stage()
    s.player.add(clip(1))
    s.player.add(clip(2))
    s.last().fire('playing')
    s.player.skip()
    await settle()
    expect(s.audios[0].paused).toBe(true)
    expect(s.sent).toEqual(['started 1', 'App.SkipCurrent', 'ended 1'])
    expect(s.audios.map((audio) => audio.url)).toEqual(['/audio/1', '/audio/2'])

    // The stopped element's own late events change nothing.
    s.audios[0].fire('ended')
    s.audios[0].fire('error')
    await settle()
    expect(s.sent).toEqual(['started 1', 'App.SkipCurrent', 'ended 1'])
  })

  test('with nothing playing, "跳过" only tells the backend', async () => {
    const s = stage()
    s.player.skip()
    await settle()
    expect(s.sent).toEqual(['App.SkipCurrent'])
    expect(s.audios).toHaveLength(0)
  })
})

describe('clear', () => {
  // waiting: the clips announced after the playing clip 1, by kind. After "清空队列" every clip
  // that is left plays to its end; `reports` are the reports that follow the clear.
  test.each([
    {
      name: 'replies not started are dropped, and reported over with the clip playing',
      waiting: ['chat', 'gift'],
      played: [1],
      reports: ['ended 3'],
    },
    {
      name: 'a notice stays; the replies dropped after it are reported over once it has played',
      waiting: ['chat', 'notice', 'like'],
      played: [1, 3],
      reports: ['ended 1', 'started 3', 'ended 4'],
    },
    {
      name: 'a notice stays; the replies dropped before it are reported over with the clip playing',
      waiting: ['chat', 'like', 'notice'],
      played: [1, 4],
      reports: ['ended 3', 'started 4', 'ended 4'],
    },
    {
      name: 'with nothing waiting, only the clip playing is reported',
      waiting: [],
      played: [1],
      reports: ['ended 1'],
    },
  ])('$name', async ({ waiting, played, reports }) => {
    const s = stage()
    s.player.add(clip(1))
    waiting.forEach((kind, at) => s.player.add(clip(at + 2, kind)))
    s.last().fire('playing')
    await settle()
    s.player.clear()
    await settle()
    expect(s.sent).toEqual(['started 1', 'App.ClearQueue'])
    s.last().fire('ended')
    await settle()
    for (let at = 1; at < s.audios.length; at++) {
      s.audios[at].fire('playing')
      s.audios[at].fire('ended')
      await settle()
    }
    expect(s.audios.map((audio) => Number(audio.url.split('/').pop()))).toEqual(played)
    expect(s.sent.slice(2)).toEqual(reports)
  })
})

describe('refused playback', () => {
  test('a clip the browser refuses waits for the click, with everything after it', async () => {
    let refuse = true
    const s = stage({ play: () => (refuse ? Promise.reject(refusal('NotAllowedError')) : Promise.resolve()) })
    s.player.add(clip(1))
    await settle()
    expect(s.blocked).toEqual([true])
    s.player.add(clip(2))
    // A refused clip is not given up however long the click takes.
    s.clock.advance(STALL_MS * 3)
    await settle()
    expect(s.audios).toHaveLength(1)
    expect(s.sent).toEqual([])

    refuse = false
    s.player.resume()
    await settle()
    expect(s.blocked).toEqual([true, false])
    expect(s.audios[0].playCalls).toBe(2)
    await s.playThrough()
    await s.playThrough()
    expect(s.sent).toEqual(['started 1', 'ended 1', 'started 2', 'ended 2'])
  })

  test('resume without a refused clip does nothing', async () => {
    const s = stage()
    s.player.resume()
    s.player.add(clip(1))
    s.player.resume()
    await settle()
    expect(s.audios[0].playCalls).toBe(1)
    expect(s.blocked).toEqual([])
  })

  test.each([
    ['its element reports an error', (audio) => audio.fire('error'), () => Promise.resolve()],
    ['play() fails for another reason', () => {}, () => Promise.reject(refusal('AbortError'))],
    ['play() throws', () => {}, () => {
      throw refusal('NotSupportedError')
    }],
  ])('a clip is given up and the next plays when %s', async (_name, afterStart, play) => {
    let first = true
    const s = stage({
      play: (audio) => {
        if (!first) return Promise.resolve()
        first = false
        return play(audio)
      },
    })
    s.player.add(clip(1))
    s.player.add(clip(2))
    afterStart(s.audios[0])
    await settle()
    expect(s.audios.map((audio) => audio.url)).toEqual(['/audio/1', '/audio/2'])
    expect(s.sent).toEqual(['ended 1'])
    expect(s.blocked).toEqual([])
  })
})

describe('stall', () => {
  test('a clip with no sign of life is given up, so that the next can play', async () => {
    const s = stage()
    s.player.add(clip(1))
    s.player.add(clip(2))
    s.clock.advance(STALL_MS - 1)
    expect(s.audios).toHaveLength(1)
    s.clock.advance(1)
    await settle()
    expect(s.audios[0].paused).toBe(true)
    expect(s.sent).toEqual(['ended 1'])
    expect(s.audios).toHaveLength(2)
  })

  test.each(['loadstart', 'progress', 'loadeddata', 'canplay', 'playing', 'timeupdate'])(
    '"%s" counts as a sign of life',
    async (sign) => {
      const s = stage()
      s.player.add(clip(1))
      s.clock.advance(STALL_MS - 1)
      s.audios[0].fire(sign)
      s.clock.advance(STALL_MS - 1)
      await settle()
      expect(s.audios[0].paused).toBe(false)
      s.clock.advance(1)
      await settle()
      expect(s.audios[0].paused).toBe(true)
      expect(s.sent.at(-1)).toBe('ended 1')
    },
  )

  test('a clip that ended leaves no timer behind', async () => {
    const s = stage()
    s.player.add(clip(1))
    await s.playThrough()
    expect(s.clock.pending()).toBe(0)
    s.clock.advance(STALL_MS * 2)
    await settle()
    expect(s.sent).toEqual(['started 1', 'ended 1'])
  })
})

describe('volume and disposal', () => {
  test.each([
    [0.5, 0.5],
    [-1, 0],
    [2, 1],
    ['loud', 1],
  ])('setVolume(%s) plays at %s, the clip playing and the later ones', async (given, heard) => {
    const s = stage()
    s.player.add(clip(1))
    s.player.add(clip(2))
    s.player.setVolume(given)
    expect(s.audios[0].volume).toBe(heard)
    await s.playThrough()
    expect(s.audios[1].volume).toBe(heard)
  })

  test('dispose stops the clip playing and plays nothing more', async () => {
    const s = stage()
    s.player.add(clip(1))
    s.player.add(clip(2))
    s.last().fire('playing')
    await settle()
    s.player.dispose()
    expect(s.audios[0].paused).toBe(true)
    expect(s.clock.pending()).toBe(0)
    s.audios[0].fire('ended')
    s.player.add(clip(3))
    await settle()
    expect(s.audios).toHaveLength(1)
    expect(s.sent).toEqual(['started 1'])
  })
})

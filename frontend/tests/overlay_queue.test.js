import { describe, expect, test } from 'vitest'
import { createOverlayQueue } from '../src/overlay_queue.js'
import { FakeAudio, refusal, settle } from './media_fakes.js'

const clip = (id) => ({ id, kind: 'chat', text: `reply ${id}`, url: `/audio/${id}` })
const event = (...clips) => JSON.stringify(clips)

function stage(play) {
  const audios = []
  const heard = []
  const queue = createOverlayQueue({
    makeAudio: (url) => {
      const audio = new FakeAudio(url, play)
      audios.push(audio)
      return audio
    },
    onPlaying: (played) => heard.push(played.id),
  })
  const urls = () => audios.map((audio) => audio.url)
  return { queue, audios, heard, urls }
}

describe('overlay queue', () => {
  test('clips play one after another in the order announced, each once', async () => {
    const s = stage()
    s.queue.take(event(clip(1), clip(2)))
    s.queue.take(event(clip(2), clip(3)))
    s.queue.take(event(clip(1)))
    expect(s.urls()).toEqual(['/audio/1'])
    for (let at = 0; at < 3; at++) {
      s.audios[at].fire('playing')
      s.audios[at].fire('ended')
    }
    expect(s.urls()).toEqual(['/audio/1', '/audio/2', '/audio/3'])
    expect(s.heard).toEqual([1, 2, 3])
  })

  test('every "playing" of a clip is told, one that stalls and goes on included', () => {
    const s = stage()
    s.queue.take(event(clip(1)))
    s.audios[0].fire('playing')
    s.audios[0].fire('playing')
    expect(s.heard).toEqual([1, 1])
  })

  test.each([
    ['data that is not JSON', '{not json'],
    ['data that is not a list', JSON.stringify(clip(9))],
    ['an entry without an address', event({ id: 9, text: 'x' })],
    ['an empty entry', event(null)],
  ])('%s is left out', (_name, data) => {
    const s = stage()
    s.queue.take(data)
    expect(s.audios).toHaveLength(0)
    s.queue.take(event(clip(1)))
    expect(s.urls()).toEqual(['/audio/1'])
  })

  test.each([
    ['its element reports an error', (audio) => audio.fire('error'), undefined],
    ['play() is refused', () => {}, () => Promise.reject(refusal('NotAllowedError'))],
    ['play() throws', () => {}, () => {
      throw refusal('NotSupportedError')
    }],
  ])('the next clip plays when %s', async (_name, afterStart, play) => {
    let first = true
    const s = stage((audio) => {
      if (first) {
        first = false
        if (play) return play(audio)
      }
      return Promise.resolve()
    })
    s.queue.take(event(clip(1), clip(2), clip(3)))
    afterStart(s.audios[0])
    await settle()
    expect(s.urls()).toEqual(['/audio/1', '/audio/2'])
  })

  test('a clip that both fails and ends moves the queue on once', async () => {
    const s = stage()
    s.queue.take(event(clip(1), clip(2), clip(3)))
    s.audios[0].fire('error')
    s.audios[0].fire('ended')
    await settle()
    // Clip 2 plays on; clip 3 waits for it.
    expect(s.urls()).toEqual(['/audio/1', '/audio/2'])
  })

  test.each([
    ['ended', (audio) => audio.fire('ended')],
    ['failed', (audio) => audio.fire('error')],
  ])('a clip that %s lets its media go, after the next one has started', (_name, finish) => {
    const s = stage()
    s.queue.take(event(clip(1), clip(2)))
    const first = s.audios[0]
    const calls = []
    first.removeAttribute = (name) => calls.push('remove ' + name)
    first.load = () => calls.push('load')
    finish(first)
    expect(s.urls()).toEqual(['/audio/1', '/audio/2'])
    expect(calls).toEqual(['remove src', 'load'])
    // A late event of the element let go changes nothing.
    first.fire('error')
    expect(s.urls()).toEqual(['/audio/1', '/audio/2'])
    expect(calls).toHaveLength(2)
  })
})

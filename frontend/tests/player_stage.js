// A player (src/player.js) with fake audio elements and a fake clock, for the tests of the
// player, its warm-up and its release of finished clips.
import { fakeClock } from './media_fakes.js'
import { createPlayer } from '../src/player.js'

// element(url) makes each audio element; report(name, id) is what a report answers (nothing by
// default). What the player told the backend is in `sent` ("started 1", "ended 1", a command's
// name) and what it told the page in `blocked`, `playing`, and both in their order in `shown`.
export function playerStage({ element, report } = {}) {
  const clock = fakeClock()
  const audios = []
  const sent = []
  const blocked = []
  const playing = []
  const shown = []
  const player = createPlayer({
    report: (name, id) => {
      sent.push(`${name === 'App.PlaybackStarted' ? 'started' : 'ended'} ${id}`)
      return report?.(name, id)
    },
    command: (name) => {
      sent.push(name)
    },
    onBlocked: (value) => {
      blocked.push(value)
      shown.push(`blocked ${value}`)
    },
    onPlaying: (utterance) => {
      playing.push(utterance?.id ?? null)
      shown.push(`playing ${utterance?.id ?? 'none'}`)
    },
    makeAudio: (url) => {
      const audio = element(url)
      audios.push(audio)
      return audio
    },
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
  })
  return { player, clock, audios, sent, blocked, playing, shown }
}

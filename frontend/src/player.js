// Plays the backend's clips one after another, each to its end, and tells the backend how far
// playback has got.
//
// The backend announces every clip it has made ("utterance" {id, kind, text, url}) in the order
// they are to be heard. The page keeps them in a list and starts the next one only when the one
// before has ended, failed, been refused or been skipped: replies never sound over each other
// and none is cut short. The backend keeps only a few clips ahead of what the page reported as
// played, so the reports (started, ended) keep the conversation flowing; they go out one at a
// time in the order they were made, since the backend reads "started 8" as "7 is over".
//
// The player knows nothing of Vue or of the bridge: it is given the functions to use.

// A clip that gives no sign of life for this long (nothing loaded, nothing played) is given up,
// so that one broken clip cannot silence every later reply.
export const STALL_MS = 20000

// Kinds of clip that "clear" keeps: the connect and disconnect notices say what the program is
// doing, not what a viewer said.
const KEPT_ON_CLEAR = new Set(['notice'])

// Events of an audio element that show it is still loading or playing.
const SIGNS_OF_LIFE = ['loadstart', 'progress', 'loadeddata', 'canplay', 'playing', 'timeupdate']

// options:
//   report(name, id)     sends a report to the backend ('App.PlaybackStarted' /
//                        'App.PlaybackEnded'); may return a promise, may throw or reject.
//   command(name)        sends a command to the backend ('App.SkipCurrent' / 'App.ClearQueue').
//   onBlocked(blocked)   the browser refused to start sound without a click (true), or the
//                        refused clip was taken up again (false).
//   onPlaying(utterance) the clip now playing, or null when none is.
//   makeAudio(url)       a new audio element (new Audio(url) by default).
//   setTimer, clearTimer the clock (setTimeout and clearTimeout by default).
export function createPlayer(options) {
  const makeAudio = options.makeAudio ?? ((url) => new Audio(url))
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms))
  const clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer))
  const onBlocked = options.onBlocked ?? (() => {})
  const onPlaying = options.onPlaying ?? (() => {})
  // The playback volume, 0 to 1, for the clip playing and every later one.
  let volume = 1

  const waiting = []
  // { utterance, audio, started, refused, stallTimer, detach }
  let current = null
  // The highest id that the page dropped from its list without playing it ("清空队列"). Once
  // everything before it is over, it is reported as ended too, so the backend does not keep
  // waiting for clips that will never sound.
  let droppedUpTo = 0
  let disposed = false

  // Reports and commands leave one at a time, in order; a failure is logged and the next goes on.
  let outbox = Promise.resolve()
  function send(fn, name, ...args) {
    outbox = outbox
      .then(() => fn(name, ...args))
      .catch((error) => console.warn(name + ' 失败:', error?.message ?? error))
    return outbox
  }
  const report = (name, id) => send(options.report, name, id)
  const command = (name) => send(options.command, name)

  function known(id) {
    return (current !== null && current.utterance.id === id) || waiting.some((u) => u.id === id)
  }

  // Takes one "utterance" event. Events that are not a clip, or one already in the list (the
  // event stream may deliver again after it reconnects), are left out.
  function add(utterance) {
    if (disposed) return
    if (!utterance || typeof utterance.url !== 'string' || !Number.isFinite(utterance.id)) {
      console.warn('无效的语音:', utterance)
      return
    }
    if (known(utterance.id)) return
    waiting.push(utterance)
    if (current === null) playNext()
  }

  function playNext() {
    if (current !== null) return
    const utterance = waiting.shift()
    if (utterance === undefined) return
    console.log('播放文件:', utterance.url)
    const audio = makeAudio(utterance.url)
    audio.volume = volume
    const entry = { utterance, audio, started: false, refused: false, stallTimer: null, detach: null }
    current = entry

    const alive = () => {
      if (current === entry && !entry.refused) arm(entry)
    }
    const playing = () => {
      if (current !== entry || entry.started) return
      entry.started = true
      onPlaying(utterance)
      report('App.PlaybackStarted', utterance.id)
    }
    const ended = () => finish(entry, false)
    const failed = () => {
      const error = audio.error
      console.warn('播放失败:', utterance.url, error ? `${error.code} ${error.message}` : '')
      finish(entry, true)
    }
    for (const name of SIGNS_OF_LIFE) audio.addEventListener(name, alive)
    audio.addEventListener('playing', playing)
    audio.addEventListener('ended', ended)
    audio.addEventListener('error', failed)
    entry.detach = () => {
      for (const name of SIGNS_OF_LIFE) audio.removeEventListener(name, alive)
      audio.removeEventListener('playing', playing)
      audio.removeEventListener('ended', ended)
      audio.removeEventListener('error', failed)
    }
    start(entry)
  }

  // (Re)starts the clip's stall timer.
  function arm(entry) {
    disarm(entry)
    entry.stallTimer = setTimer(() => {
      console.warn('播放停滞, 跳到下一条:', entry.utterance.url)
      finish(entry, true)
    }, STALL_MS)
  }

  function disarm(entry) {
    if (entry.stallTimer !== null) clearTimer(entry.stallTimer)
    entry.stallTimer = null
  }

  function start(entry) {
    entry.refused = false
    // Armed before play(): a clip whose load never gets anywhere must not hold up the rest.
    arm(entry)
    let started
    try {
      started = entry.audio.play()
    } catch (error) {
      started = Promise.reject(error)
    }
    Promise.resolve(started).catch((error) => {
      if (current !== entry) return
      console.warn('播放失败:', error?.name, error?.message)
      if (error?.name === 'NotAllowedError') {
        // The clip waits for the click; nothing after it may start before it.
        entry.refused = true
        disarm(entry)
        onBlocked(true)
        return
      }
      // An aborted play() is followed by the element's own error event, or the clip was
      // stopped by us; either way finish() is idempotent.
      finish(entry, true)
    })
  }

  // The current clip is over (ended, failed, skipped): report it and go on with the next.
  function finish(entry, stop) {
    if (current !== entry) return
    current = null
    disarm(entry)
    entry.detach()
    if (stop) {
      try {
        entry.audio.pause()
      } catch {
        // An element that cannot pause is not playing either.
      }
    }
    if (entry.refused) onBlocked(false)
    if (entry.started) onPlaying(null)
    // Dropped clips right after this one are over as well, unless a kept notice comes first.
    let upTo = entry.utterance.id
    if (droppedUpTo <= upTo) {
      droppedUpTo = 0
    } else if (waiting.length === 0 || waiting[0].id > droppedUpTo) {
      upTo = droppedUpTo
      droppedUpTo = 0
    }
    report('App.PlaybackEnded', upTo)
    playNext()
  }

  // The click that the browser wanted: play the refused clip again from it.
  function resume() {
    if (current === null || !current.refused) return
    onBlocked(false)
    start(current)
  }

  // "跳过": the backend counts its playing clip as played; the page stops it and goes on.
  function skip() {
    command('App.SkipCurrent')
    if (current !== null) finish(current, true)
  }

  // "清空队列": the backend drops its waiting replies; the page drops the replies that it has
  // not started yet. Notices stay in both.
  function clear() {
    command('App.ClearQueue')
    const kept = []
    for (const utterance of waiting) {
      if (KEPT_ON_CLEAR.has(utterance.kind)) kept.push(utterance)
      else droppedUpTo = Math.max(droppedUpTo, utterance.id)
    }
    waiting.splice(0, waiting.length, ...kept)
  }

  function setVolume(value) {
    const number = Number(value)
    volume = Number.isFinite(number) ? Math.min(Math.max(number, 0), 1) : 1
    if (current !== null) current.audio.volume = volume
  }

  // The page goes away (its component is unmounted): the clip playing stops and its element's
  // listeners and timer go with it; nothing more is reported or played.
  function dispose() {
    disposed = true
    waiting.length = 0
    const entry = current
    current = null
    if (entry === null) return
    disarm(entry)
    entry.detach()
    try {
      entry.audio.pause()
    } catch {
      // An element that cannot pause is not playing either.
    }
  }

  return { add, resume, skip, clear, setVolume, dispose }
}

// Audio elements and a clock for the players' unit tests: the tests say when a clip loads,
// starts, ends or fails, and when time passes.

export class FakeAudio extends EventTarget {
  // play(audio): what play() does for this element; by default the browser lets it start.
  constructor(url, play = () => Promise.resolve()) {
    super()
    this.url = url
    this.volume = 1
    this.paused = true
    this.playCalls = 0
    this.error = null
    this.behaviour = play
  }

  play() {
    this.playCalls += 1
    this.paused = false
    return this.behaviour(this)
  }

  pause() {
    this.paused = true
  }

  fire(name) {
    this.dispatchEvent(new Event(name))
  }
}

export function fakeClock() {
  let now = 0
  let nextId = 1
  const timers = new Map()
  return {
    setTimer(fn, ms) {
      const id = nextId++
      timers.set(id, { at: now + ms, fn })
      return id
    },
    clearTimer(id) {
      timers.delete(id)
    },
    // Runs every timer that falls due within ms, in the order they fall due.
    advance(ms) {
      const end = now + ms
      for (;;) {
        const due = [...timers].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0]
        if (!due) break
        timers.delete(due[0])
        now = due[1].at
        due[1].fn()
      }
      now = end
    },
    pending() {
      return timers.size
    },
  }
}

// Lets every promise callback that is ready run (reports leave through a promise chain).
export const settle = () => new Promise((resolve) => setImmediate(resolve))

export function refusal(name) {
  const error = new Error(name)
  error.name = name
  return error
}

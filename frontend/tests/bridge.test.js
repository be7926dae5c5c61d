import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from 'vitest'

// The browser's EventSource as far as the bridge uses it, with a count of its listeners.
class FakeEventSource extends EventTarget {
  static CLOSED = 2
  static made = []

  constructor(url) {
    super()
    this.url = url
    this.readyState = 0
    this.listeners = new Map()
    FakeEventSource.made.push(this)
  }

  addEventListener(name, listener) {
    this.listeners.set(name, (this.listeners.get(name) ?? 0) + 1)
    super.addEventListener(name, listener)
  }

  removeEventListener(name, listener) {
    this.listeners.set(name, (this.listeners.get(name) ?? 0) - 1)
    super.removeEventListener(name, listener)
  }

  close() {
    this.readyState = FakeEventSource.CLOSED
  }

  send(name, data) {
    this.dispatchEvent(Object.assign(new Event(name), { data }))
  }

  // Listeners of page events (the stream's own 'open' and 'error' left out).
  eventListeners() {
    return [...this.listeners].filter(([name, count]) => name !== 'open' && name !== 'error' && count > 0)
  }
}

let bridge
beforeAll(async () => {
  vi.stubGlobal('window', { location: { search: '?token=t0k' } })
  vi.stubGlobal('EventSource', FakeEventSource)
  bridge = await import('../src/bridge.js')
})
afterAll(() => vi.unstubAllGlobals())
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  FakeEventSource.made.length = 0
})

const current = () => FakeEventSource.made.at(-1)

describe('event stream', () => {
  test('one stream carries every subscription; the last one to end closes it', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const heard = []
    const offChat = bridge.on('feed', (row) => heard.push(['feed', row]))
    const offQueue = bridge.on('queue', (...args) => heard.push(['queue', ...args]))
    const offOpen = bridge.onStreamOpen(() => heard.push(['open']))
    expect(FakeEventSource.made).toHaveLength(1)
    expect(current().url).toBe('/bridge/events?token=t0k')

    current().send('open')
    current().send('feed', '[{"id":1}]')
    current().send('queue', '[1,2]')
    current().send('feed', 'not json')
    expect(heard).toEqual([['open'], ['feed', { id: 1 }], ['queue', 1, 2]])

    offChat()
    expect(current().eventListeners()).toEqual([['queue', 1]])
    offQueue()
    expect(current().eventListeners()).toEqual([])
    expect(current().readyState).not.toBe(FakeEventSource.CLOSED)
    offOpen()
    expect(current().readyState).toBe(FakeEventSource.CLOSED)

    // A later subscription opens a new stream.
    const offAgain = bridge.on('feed', () => {})
    expect(FakeEventSource.made).toHaveLength(2)
    offAgain()
    expect(current().readyState).toBe(FakeEventSource.CLOSED)
  })

  test('a subscription may be limited to a number of deliveries, and ended twice', () => {
    const heard = []
    const off = bridge.on('queue', (value) => heard.push(value), 2)
    for (const value of [1, 2, 3]) current().send('queue', `[${value}]`)
    expect(heard).toEqual([1, 2])
    expect(current().readyState).toBe(FakeEventSource.CLOSED)
    off()
    off()
  })

  test('a stream that the browser gave up is opened again, with its listeners', () => {
    vi.useFakeTimers()
    const heard = []
    const off = bridge.on('utterance', (clip) => heard.push(clip))
    const first = current()
    first.readyState = FakeEventSource.CLOSED
    first.send('error')
    expect(FakeEventSource.made).toHaveLength(1)
    vi.advanceTimersByTime(500)
    expect(FakeEventSource.made).toHaveLength(2)
    current().send('utterance', '[7]')
    expect(heard).toEqual([7])
    off()
    expect(current().readyState).toBe(FakeEventSource.CLOSED)
  })

  test('ending every subscription while a new stream is due cancels it', () => {
    vi.useFakeTimers()
    const off = bridge.on('utterance', () => {})
    current().readyState = FakeEventSource.CLOSED
    current().send('error')
    off()
    vi.advanceTimersByTime(10000)
    expect(FakeEventSource.made).toHaveLength(1)
  })
})

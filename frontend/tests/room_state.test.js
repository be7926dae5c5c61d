import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope } from 'vue'
import { deferred, fake } from './fake_bridge.js'
import { describeRoomState, useRoomState } from '../src/composables/useRoomState.js'

vi.mock('../src/bridge.js', async () => (await import('./fake_bridge.js')).bridgeModule)

const status = (state, extra = {}) => ({ state, reason: '', attempt: 0, retryInSeconds: 0, since: 1, ...extra })

function start() {
  const scope = effectScope()
  const room = scope.run(() => useRoomState())
  return { scope, room }
}

beforeEach(() => {
  fake.reset()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('the status line', () => {
  test.each([
    ['nothing heard yet', null, '未连接', 'info'],
    ['idle', status('idle'), '未连接', 'info'],
    ['connecting', status('connecting'), '连接中…', 'warning'],
    ['connecting, waiting for a person', status('connecting', { reason: '需要在弹出的窗口中完成验证' }),
      '连接中（需要在弹出的窗口中完成验证）', 'warning'],
    ['live', status('live'), '已连接', 'success'],
    ['stopped', status('stopped'), '已断开', 'info'],
    ['reconnecting', status('reconnecting', { attempt: 3, retryInSeconds: 4.6 }), '重连中（第3次，5秒后）', 'warning'],
    ['reconnecting, the wait over', status('reconnecting', { attempt: 7, retryInSeconds: -2 }), '重连中（第7次，0秒后）', 'warning'],
    ['reconnecting, no wait given', status('reconnecting', { attempt: 1, retryInSeconds: null }), '重连中（第1次，0秒后）', 'warning'],
    ['failed with a reason', status('failed', { reason: '直播服务拒绝连接: DEVICE_BLOCKED (415)' }), '连接失败：直播服务拒绝连接: DEVICE_BLOCKED (415)', 'danger'],
    ['failed without one', status('failed'), '连接失败：未知原因', 'danger'],
    ['a state this page does not know', status('paused'), 'paused', 'info'],
  ])('%s', (_name, given, text, type) => {
    expect(describeRoomState(given)).toEqual({ text, type })
  })
})

describe('connected', () => {
  test.each([
    ['idle', false],
    ['connecting', true],
    ['live', true],
    ['reconnecting', true],
    ['failed', false],
    ['stopped', false],
  ])('follows a "room-state" %s', (state, connected) => {
    const { room } = start()
    expect(room.connected.value).toBe(false)
    fake.emit('room-state', status(state))
    expect(room.status.value.state).toBe(state)
    expect(room.connected.value).toBe(connected)
  })

  test('a malformed "room-state" leaves the state as it was', () => {
    const { room } = start()
    fake.emit('room-state', status('live'))
    fake.emit('room-state', { state: 3 })
    fake.emit('room-state', null)
    expect(room.status.value.state).toBe('live')
    expect(room.connected.value).toBe(true)
  })

  test('each opening of the event stream asks App.State, whose answer is taken', async () => {
    const { room } = start()
    fake.answer('App.State', status('live'))
    fake.streamOpened()
    await vi.waitFor(() => expect(room.connected.value).toBe(true))
    fake.answer('App.State', status('stopped'))
    fake.streamOpened()
    await vi.waitFor(() => expect(room.connected.value).toBe(false))
    expect(fake.callsOf('App.State')).toHaveLength(2)
  })

  test('an App.State answer asked for before the latest event is dropped', async () => {
    const { room } = start()
    const answer = deferred()
    fake.answer('App.State', () => answer.promise)
    const asked = room.ask()
    fake.emit('room-state', status('stopped'))
    answer.resolve(status('live'))
    await asked
    expect(room.status.value.state).toBe('stopped')
    expect(room.connected.value).toBe(false)
  })

  test('an App.State that fails leaves the state as it was', async () => {
    const { room } = start()
    fake.emit('room-state', status('live'))
    await room.ask()
    expect(room.connected.value).toBe(true)
  })
})

describe('connect and disconnect', () => {
  // before: the room's state when the button is pressed; during: the events that come while the
  // call runs; state: what App.State answers afterwards (if asked).
  test.each([
    {
      name: 'a connect whose events come while it runs needs no question',
      act: 'connect', before: 'idle', answer: true, during: ['connecting', 'live'], asks: 0, connected: true,
    },
    {
      name: 'a connect whose events are late takes the state from App.State',
      act: 'connect', before: 'idle', answer: true, during: [], state: 'live', asks: 1, connected: true,
    },
    {
      name: 'a connect the backend refuses, its failure heard',
      act: 'connect', before: 'stopped', answer: false, during: ['connecting', 'failed'], asks: 0, connected: false,
    },
    {
      name: 'a connect call that fails leaves the room unconnected',
      act: 'connect', before: 'idle', fails: true, during: [], state: 'idle', asks: 1, connected: false,
    },
    {
      name: 'a disconnect whose stop is heard',
      act: 'disconnect', before: 'live', answer: null, during: ['stopped'], asks: 0, connected: false,
    },
    {
      name: 'a disconnect call that fails leaves the room connected',
      act: 'disconnect', before: 'live', fails: true, during: [], state: 'live', asks: 1, connected: true,
    },
  ])('$name', async ({ act, before, answer, fails, during, state, asks, connected }) => {
    const { room } = start()
    fake.emit('room-state', status(before))
    const reply = deferred()
    const name = act === 'connect' ? 'App.Connect' : 'App.Disconnect'
    fake.answer(name, () => reply.promise)
    const question = deferred()
    fake.answer('App.State', () => question.promise)

    const done = act === 'connect' ? room.connect({ roomId: '7' }) : room.disconnect()
    expect(room.busy.value).toBe(true)
    for (const next of during) fake.emit('room-state', status(next))
    if (fails) reply.reject('call failed')
    else reply.resolve(answer)
    if (asks > 0) {
      await vi.waitFor(() => expect(fake.callsOf('App.State')).toHaveLength(1))
      // The buttons wait for the answer.
      expect(room.busy.value).toBe(true)
      question.resolve(status(state))
    }
    await done
    expect(room.busy.value).toBe(false)
    expect(fake.callsOf('App.State')).toHaveLength(asks)
    expect(room.connected.value).toBe(connected)
  })

  test('a Connect still waiting (for a verification window) can be ended with 断开', async () => {
    const { room } = start()
    fake.emit('room-state', status('idle'))
    const connectReply = deferred()
    fake.answer('App.Connect', () => connectReply.promise)
    fake.answer('App.Disconnect', () => {
      fake.emit('room-state', status('stopped'))
      connectReply.resolve(false)
      return null
    })
    expect(room.canDisconnect.value).toBe(false)
    const connecting = room.connect({ roomId: '7' })
    fake.emit('room-state', status('connecting', { reason: '需要在弹出的窗口中完成验证' }))
    expect(room.busy.value).toBe(true)
    expect(room.canDisconnect.value).toBe(true)
    const disconnecting = room.disconnect()
    // One Disconnect at a time.
    expect(room.canDisconnect.value).toBe(false)
    await room.disconnect()
    expect(fake.callsOf('App.Disconnect')).toHaveLength(1)
    await Promise.all([connecting, disconnecting])
    expect(room.busy.value).toBe(false)
    expect(room.connected.value).toBe(false)
  })

  test('Connect gets the settings as one JSON text', async () => {
    const { room } = start()
    fake.answer('App.Connect', () => {
      fake.emit('room-state', status('live'))
      return true
    })
    await room.connect({ roomId: '7', voice: 'v' })
    expect(fake.callsOf('App.Connect')).toEqual([['{"roomId":"7","voice":"v"}']])
  })
})

test('the subscriptions end with the scope', () => {
  const { scope } = start()
  expect(fake.listening()).toBe(2)
  scope.stop()
  expect(fake.listening()).toBe(0)
})

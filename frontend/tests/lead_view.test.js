import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope } from 'vue'
import { fake } from './fake_bridge.js'
import { leadViewFor, useLeadView } from '../src/composables/useLeadView.js'
import { useRoomState } from '../src/composables/useRoomState.js'

vi.mock('../src/bridge.js', async () => (await import('./fake_bridge.js')).bridgeModule)

const status = (state) => ({ state, reason: '', attempt: state === 'reconnecting' ? 1 : 0, retryInSeconds: 1, since: 1 })

// The page's own wiring: the view follows the room's state as the backend tells it.
function start() {
  const scope = effectScope()
  const made = scope.run(() => {
    const room = useRoomState()
    return { room, lead: useLeadView(room.connected) }
  })
  return { scope, ...made }
}

beforeEach(() => {
  fake.reset()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('which view leads', () => {
  test.each([
    [true, 'live'],
    [false, 'settings'],
  ])('holding a room %s leads with %s', (holding, view) => {
    expect(leadViewFor(holding)).toBe(view)
  })

  // Each step is a room state from the backend ("state:<name>") or a click on a view ("show:<view>"),
  // followed by the view the page shows then and whether the switch is offered.
  test.each([
    ['nothing heard yet', [], 'settings', false],
    ['idle', [['state:idle', 'settings', false]]],
    ['a connect leads with the live view from "connecting" on', [
      ['state:connecting', 'live', true],
      ['state:live', 'live', true],
    ]],
    ['a reload during a show opens on the live view', [['state:live', 'live', true]]],
    ['the settings, chosen during a show, stay through a reconnect', [
      ['state:live', 'live', true],
      ['show:settings', 'settings', true],
      ['state:reconnecting', 'settings', true],
      ['state:live', 'settings', true],
      ['show:live', 'live', true],
    ]],
    ['the room ending leads with the settings again', [
      ['state:live', 'live', true],
      ['state:stopped', 'settings', false],
    ]],
    ['a failed room too', [
      ['state:connecting', 'live', true],
      ['state:failed', 'settings', false],
    ]],
    ['without a room the live view cannot be chosen', [
      ['state:stopped', 'settings', false],
      ['show:live', 'settings', false],
    ]],
    ['an unknown view changes nothing', [
      ['state:live', 'live', true],
      ['show:elsewhere', 'live', true],
    ]],
    ['a choice made during one show does not carry over to the next', [
      ['state:live', 'live', true],
      ['show:settings', 'settings', true],
      ['state:stopped', 'settings', false],
      ['state:connecting', 'live', true],
    ]],
  ])('%s', (_name, steps, initialView = 'settings', initialSwitch = false) => {
    const { room, lead } = start()
    expect([lead.view.value, lead.canSwitch.value]).toEqual([initialView, initialSwitch])
    for (const [step, view, canSwitch] of steps) {
      const [what, value] = step.split(':')
      if (what === 'state') fake.emit('room-state', status(value))
      else lead.show(value)
      expect([lead.view.value, lead.canSwitch.value], `after ${step}`).toEqual([view, canSwitch])
      if (what === 'state') expect(room.status.value.state).toBe(value)
    }
  })

  test('a getter works as well as a ref', () => {
    let holding = true
    const scope = effectScope()
    const lead = scope.run(() => useLeadView(() => holding))
    expect(lead.view.value).toBe('live')
    lead.show('settings')
    expect(lead.view.value).toBe('settings')
    scope.stop()
  })
})

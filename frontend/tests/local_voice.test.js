import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope, nextTick, reactive } from 'vue'
import { deferred, fake } from './fake_bridge.js'
import { renderPart } from './render_part.js'
import {
  RECOVERED_SHOWN_MS,
  describeSpeechState,
  localVoiceNote,
  speechOf,
  useSpeechState,
} from '../src/composables/useSpeechState.js'
import { useRoomState } from '../src/composables/useRoomState.js'
import { FORM_DEFAULTS, SAVE_DELAY_MS, useSettings } from '../src/composables/useSettings.js'
import { useTemplateCheck } from '../src/composables/useTemplateCheck.js'
import SettingsForm from '../src/components/SettingsForm.vue'
import StatusLine from '../src/components/StatusLine.vue'

vi.mock('../src/bridge.js', async () => (await import('./fake_bridge.js')).bridgeModule)

const NOT_INSTALLED = '本地语音未安装 (需要 espeak-ng)'

const speech = (online, reason = '', local = { available: true, reason: '' }) => ({ online, reason, localVoice: local })
const offline = (reason = 'HTTP 403') => speech(false, reason)
const noLocalVoice = (online = true) => speech(online, online ? '' : 'HTTP 403', { available: false, reason: NOT_INSTALLED })
const room = (state) => ({ state, reason: '', attempt: 0, retryInSeconds: 0, since: 1 })

function inScope(make) {
  const scope = effectScope()
  return { scope, made: scope.run(make) }
}

beforeEach(() => {
  fake.reset()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('what the page says of the speech service', () => {
  test.each([
    ['nothing heard yet', null, {}, null],
    ['online', speech(true), {}, null],
    ['online, without a local voice', noLocalVoice(), {}, null],
    ['back online a moment ago', speech(true), { recovered: true }, { text: '在线语音已恢复', type: 'success' }],
    ['offline, the local voice speaking', offline(), {}, { text: '在线语音不可用，已改用本地语音（HTTP 403）', type: 'warning' }],
    ['offline without a reason', offline(''), {}, { text: '在线语音不可用，已改用本地语音', type: 'warning' }],
    ['offline with no local voice installed', noLocalVoice(false), {},
      { text: '在线语音不可用（HTTP 403），本地语音未安装', type: 'danger' }],
    ['offline, the streamer keeping the local voice out', offline(), { fallback: false },
      { text: '在线语音不可用（HTTP 403）', type: 'danger' }],
    ['offline, a recovery past is no recovery', offline(), { recovered: true },
      { text: '在线语音不可用，已改用本地语音（HTTP 403）', type: 'warning' }],
  ])('%s', (_name, given, options, shown) => {
    expect(describeSpeechState(given, options)).toEqual(shown)
  })

  test.each([
    ['nothing heard yet', null, ''],
    ['a local voice there', speech(true), ''],
    ['the backend\'s reason, already in the streamer\'s words', noLocalVoice(), NOT_INSTALLED],
    ['another reason', speech(true, '', { available: false, reason: '语音包损坏' }), '本地语音未安装：语音包损坏'],
    ['no reason given', speech(true, '', { available: false, reason: '' }), '本地语音未安装'],
  ])('the local voice\'s note: %s', (_name, given, note) => {
    expect(localVoiceNote(given)).toBe(note)
  })

  test.each([
    ['the full state', { online: false, reason: ' HTTP 403 ', localVoice: { available: true, reason: '' } },
      { online: false, reason: 'HTTP 403', localVoice: { available: true, reason: '' } }],
    ['no localVoice: none available', { online: true }, { online: true, reason: '', localVoice: { available: false, reason: '' } }],
    ['fields of the wrong type', { online: true, reason: 3, localVoice: { available: 'yes', reason: null } },
      { online: true, reason: '', localVoice: { available: false, reason: '' } }],
    ['no word on being online', { reason: 'x', localVoice: { available: true } }, null],
    ['online as a text', { online: 'false' }, null],
    ['not an object', 'offline', null],
  ])('speechOf: %s', (_name, given, taken) => {
    expect(speechOf(given)).toEqual(taken)
  })
})

describe('the speech state', () => {
  test('follows "speech-state"; a malformed one leaves it as it was', () => {
    const { made: state } = inScope(() => useSpeechState())
    expect(state.known.value).toBe(false)
    expect(state.shown.value).toBeNull()
    fake.emit('speech-state', offline())
    expect(state.shown.value.text).toBe('在线语音不可用，已改用本地语音（HTTP 403）')
    fake.emit('speech-state', { online: 'yes' })
    fake.emit('speech-state', null)
    expect(state.speech.value.online).toBe(false)
    expect(state.known.value).toBe(true)
  })

  test('"在线语音已恢复" after a failure, for a while; an online voice that never failed says nothing', async () => {
    vi.useFakeTimers()
    const { made: state } = inScope(() => useSpeechState())
    fake.emit('speech-state', speech(true))
    expect(state.shown.value).toBeNull()
    fake.emit('speech-state', offline())
    fake.emit('speech-state', speech(true))
    expect(state.shown.value).toEqual({ text: '在线语音已恢复', type: 'success' })
    // Another word while back online (the local voice going, say) does not make it last longer.
    vi.advanceTimersByTime(RECOVERED_SHOWN_MS - 1)
    fake.emit('speech-state', noLocalVoice())
    expect(state.shown.value).toEqual({ text: '在线语音已恢复', type: 'success' })
    vi.advanceTimersByTime(1)
    expect(state.shown.value).toBeNull()
  })

  test('a failure while "在线语音已恢复" is shown ends it at once; the next way back is shown its full while', () => {
    vi.useFakeTimers()
    const { made: state } = inScope(() => useSpeechState())
    fake.emit('speech-state', offline())
    fake.emit('speech-state', speech(true))
    vi.advanceTimersByTime(RECOVERED_SHOWN_MS / 2)
    fake.emit('speech-state', offline('HTTP 500'))
    expect(state.shown.value.text).toBe('在线语音不可用，已改用本地语音（HTTP 500）')
    fake.emit('speech-state', speech(true))
    // The first way back's while is over by now: it must not end the second one's.
    vi.advanceTimersByTime(RECOVERED_SHOWN_MS / 2)
    expect(state.shown.value?.text).toBe('在线语音已恢复')
    vi.advanceTimersByTime(RECOVERED_SHOWN_MS / 2)
    expect(state.shown.value).toBeNull()
  })

  test('the streamer\'s localFallback setting decides what the line promises', async () => {
    const settings = reactive({ localFallback: true })
    const { made: state } = inScope(() => useSpeechState({ fallback: () => settings.localFallback }))
    fake.emit('speech-state', offline())
    expect(state.shown.value.type).toBe('warning')
    settings.localFallback = false
    expect(state.shown.value).toEqual({ text: '在线语音不可用（HTTP 403）', type: 'danger' })
  })

  test('the local voice as the form shows it', () => {
    const { made: state } = inScope(() => useSpeechState())
    expect(state.localVoice.value).toEqual({ known: false, available: false, note: '' })
    fake.emit('speech-state', noLocalVoice())
    expect(state.localVoice.value).toEqual({ known: true, available: false, note: NOT_INSTALLED })
    fake.emit('speech-state', speech(true))
    expect(state.localVoice.value).toEqual({ known: true, available: true, note: '' })
  })

  describe('App.State', () => {
    test.each([
      ['its speech field is taken', { ...room('idle'), speech: offline() }, true, false],
      ['an answer without one (an older backend) changes nothing', room('idle'), false, null],
      ['a malformed one changes nothing', { ...room('idle'), speech: { reason: 'x' } }, false, null],
    ])('%s', async (_name, answer, known, online) => {
      fake.answer('App.State', answer)
      const { made: state } = inScope(() => useSpeechState())
      await state.ask()
      expect(state.known.value).toBe(known)
      expect(state.speech.value?.online ?? null).toBe(online)
    })

    test('an answer asked for before the latest "speech-state" is dropped', async () => {
      const answer = deferred()
      fake.answer('App.State', () => answer.promise)
      const { made: state } = inScope(() => useSpeechState())
      const asked = state.ask()
      fake.emit('speech-state', speech(true))
      answer.resolve({ ...room('live'), speech: offline() })
      await asked
      expect(state.speech.value.online).toBe(true)
      // A question asked after the event is taken.
      fake.answer('App.State', { ...room('live'), speech: offline() })
      await state.ask()
      expect(state.speech.value.online).toBe(false)
    })

    test('a failed question leaves the state as it was', async () => {
      fake.answer('App.State', () => Promise.reject('down'))
      const { made: state } = inScope(() => useSpeechState())
      fake.emit('speech-state', offline())
      await state.ask()
      expect(state.speech.value.online).toBe(false)
    })

    test('the room\'s question serves the speech state too, each with its own events deciding', async () => {
      const { made } = inScope(() => {
        const speechState = useSpeechState()
        return { speechState, roomState: useRoomState({ readers: [speechState.reader] }) }
      })
      const { speechState, roomState } = made
      fake.answer('App.State', { ...room('live'), speech: offline() })
      fake.streamOpened()
      await vi.waitFor(() => expect(speechState.speech.value?.online).toBe(false))
      expect(roomState.status.value.state).toBe('live')

      // A "speech-state" overtakes the next answer: its speech is dropped, its room state is not.
      const answer = deferred()
      fake.answer('App.State', () => answer.promise)
      const asked = roomState.ask()
      fake.emit('speech-state', speech(true))
      answer.resolve({ ...room('stopped'), speech: offline('HTTP 500') })
      await asked
      expect(speechState.speech.value.online).toBe(true)
      expect(roomState.status.value.state).toBe('stopped')

      // And the other way round.
      const next = deferred()
      fake.answer('App.State', () => next.promise)
      const again = roomState.ask()
      fake.emit('room-state', room('idle'))
      next.resolve({ ...room('live'), speech: offline('HTTP 502') })
      await again
      expect(roomState.status.value.state).toBe('idle')
      expect(speechState.speech.value.reason).toBe('HTTP 502')
      expect(fake.callsOf('App.State')).toHaveLength(3)
    })
  })

  test('the subscription and the timer end with the scope', () => {
    vi.useFakeTimers()
    const { scope, made: state } = inScope(() => useSpeechState())
    fake.emit('speech-state', offline())
    fake.emit('speech-state', speech(true))
    expect(fake.listening()).toBe(1)
    scope.stop()
    expect(fake.listening()).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
    expect(state.speech.value.online).toBe(true)
  })
})

describe('the status line', () => {
  // The status elements drawn, by their names: their classes and their text.
  function statuses(html) {
    const found = {}
    for (const [element] of html.matchAll(/<div [^>]*role="status"[^>]*>[^<]*<\/div>/g)) {
      const name = /aria-label="([^"]*)"/.exec(element)[1]
      found[name] = {
        classes: /class="([^"]*)"/.exec(element)[1].split(' ').sort(),
        text: />([^<]*)</.exec(element)[1].trim(),
      }
    }
    return found
  }

  test.each([
    ['offline: a warning beside the room\'s status, which keeps its own words', room('live'), offline(), {},
      {
        房间状态: { classes: ['room-status', 'status-success'], text: '已连接' },
        语音状态: { classes: ['speech-status', 'status-warning'], text: '在线语音不可用，已改用本地语音（HTTP 403）' },
      }],
    ['back online', room('idle'), speech(true), { recovered: true },
      {
        房间状态: { classes: ['room-status', 'status-info'], text: '未连接' },
        语音状态: { classes: ['speech-status', 'status-success'], text: '在线语音已恢复' },
      }],
    ['nothing to say of speech: no badge', room('idle'), speech(true), {},
      { 房间状态: { classes: ['room-status', 'status-info'], text: '未连接' } }],
  ])('%s', async (_name, status, given, options, drawn) => {
    const { html } = await renderPart(StatusLine, { status, speech: describeSpeechState(given, options) })
    expect(statuses(html)).toEqual(drawn)
  })
})

describe('the form\'s local voice', () => {
  const LOCAL_BUTTON = /^本地语音试听/

  // The form as the page draws it, with what useSpeechState says of the local voice.
  async function renderForm({ localVoice, steering, onPreview = () => {} }) {
    const form = reactive({ ...FORM_DEFAULTS, voice: 'zh-CN-YunyangNeural' })
    const props = {
      form,
      voices: [],
      templateErrors: { enterMsg: '', likeMsg: '', giftMsg: '', chatMsg: '' },
      onPreview,
      ...(localVoice ? { localVoice } : {}),
      ...(steering ? { steering } : {}),
    }
    const drawn = await renderPart(SettingsForm, props)
    const localButtons = drawn.all('ElButton').filter((button) => LOCAL_BUTTON.test(button.attrs['aria-label'] ?? ''))
    const switches = drawn.all('ElSwitch')
    return { form, drawn, localButtons, switches }
  }

  function knownAs(given) {
    const { made } = inScope(() => useSpeechState())
    fake.emit('speech-state', given)
    return made.localVoice.value
  }

  test.each([
    ['a backend that says nothing of speech', undefined],
    ['nothing heard yet', { known: false, available: false, note: '' }],
  ])('%s: no "本地语音试听", no switch, no note', async (_name, localVoice) => {
    const { drawn, localButtons, switches } = await renderForm({ localVoice, steering: reactive({ localFallback: true }) })
    expect(localButtons).toEqual([])
    expect(switches).toEqual([])
    expect(drawn.html).not.toContain('本地语音')
    // The plain "试听" stays, one per template.
    expect(drawn.all('ElButton').filter((button) => button.text === '试听')).toHaveLength(4)
  })

  test('"本地语音试听" beside each "试听" speaks that template with the local voice', async () => {
    const form = reactive({ ...FORM_DEFAULTS })
    fake.answer('App.Preview', { ok: true, text: 'x' })
    const { made: templates } = inScope(() => useTemplateCheck(form))
    const { localButtons, drawn } = await renderForm({ localVoice: knownAs(speech(true)), onPreview: templates.preview })
    expect(localButtons.map((button) => [button.attrs['aria-label'], button.text, button.attrs.disabled])).toEqual([
      ['本地语音试听进入房间回复', '本地语音试听', false],
      ['本地语音试听点赞回复', '本地语音试听', false],
      ['本地语音试听礼物回复', '本地语音试听', false],
      ['本地语音试听用户发言', '本地语音试听', false],
    ])
    expect(localButtons.every((button) => button.attrs.title === undefined)).toBe(true)
    expect(drawn.html).not.toContain('本地语音未安装')

    form.giftMsg = '谢谢{{.NickName}}的{{.GiftName}}'
    localButtons[2].attrs.onClick()
    await vi.waitFor(() => expect(fake.callsOf('App.Preview')).toHaveLength(1))
    expect(fake.callsOf('App.Preview')).toEqual([['谢谢{{.NickName}}的{{.GiftName}}', 'local']])

    // The plain "试听" keeps the form's voice.
    drawn.all('ElButton', { 'aria-label': '试听礼物回复' })[0].attrs.onClick()
    await vi.waitFor(() => expect(fake.callsOf('App.Preview')).toHaveLength(2))
    expect(fake.callsOf('App.Preview')[1]).toEqual(['谢谢{{.NickName}}的{{.GiftName}}', FORM_DEFAULTS.voice])
  })

  test('without a local voice each "本地语音试听" is greyed out saying why, and the form says it once', async () => {
    const { localButtons, drawn } = await renderForm({ localVoice: knownAs(noLocalVoice()) })
    expect(localButtons).toHaveLength(4)
    expect(localButtons.map((button) => [button.attrs.disabled, button.attrs.title])).toEqual(
      Array(4).fill([true, NOT_INSTALLED]),
    )
    expect(drawn.html.match(/<div class="local-voice-note"[^>]*>([^<]*)<\/div>/g)).toEqual([
      expect.stringContaining(`>${NOT_INSTALLED}<`),
    ])
  })

  test('the switch "在线语音不可用时改用本地语音" starts on and is saved as localFallback', async () => {
    vi.stubGlobal('localStorage', { getItem: () => null, setItem: () => {} })
    vi.useFakeTimers()
    fake.answer('App.LoadSettings', { roomId: '1' })
    fake.answer('App.SaveSettings', true)
    const { made: settings } = inScope(() => useSettings())
    await settings.load()
    const { switches } = await renderForm({ localVoice: knownAs(speech(true)), steering: settings.steering })
    expect(switches).toHaveLength(1)
    const [toggle] = switches
    expect(toggle.attrs.label).toBe('在线语音不可用时改用本地语音')
    expect(toggle.attrs['active-text']).toBe('在线语音不可用时改用本地语音')
    expect(toggle.attrs.modelValue).toBe(true)

    toggle.attrs['onUpdate:modelValue'](false)
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS)
    toggle.attrs['onUpdate:modelValue'](true)
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS)
    const saved = fake.callsOf('App.SaveSettings').map(([text]) => JSON.parse(text))
    // On is the default, which the saved settings leave out, as they do every default.
    expect(saved).toEqual([
      { ...FORM_DEFAULTS, roomId: '1', localFallback: false },
      { ...FORM_DEFAULTS, roomId: '1' },
    ])
  })

  test('a saved localFallback comes back into the switch', async () => {
    fake.answer('App.LoadSettings', { roomId: '1', localFallback: false })
    const { made: settings } = inScope(() => useSettings())
    await settings.load()
    const { switches } = await renderForm({ localVoice: knownAs(speech(true)), steering: settings.steering })
    expect(switches[0].attrs.modelValue).toBe(false)
  })
})

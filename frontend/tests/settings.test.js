import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { deferred, fake } from './fake_bridge.js'
import { FORM_DEFAULTS, SAVE_DELAY_MS, STEERING_DEFAULTS, roomIdOf, useSettings } from '../src/composables/useSettings.js'

vi.mock('../src/bridge.js', async () => (await import('./fake_bridge.js')).bridgeModule)

function memoryStorage() {
  const items = new Map()
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  }
}

function start() {
  const scope = effectScope()
  const settings = scope.run(() => useSettings())
  return { scope, settings }
}

const saves = () => fake.callsOf('App.SaveSettings').map(([text]) => JSON.parse(text))

beforeEach(() => {
  fake.reset()
  fake.answer('App.SaveSettings', true)
  vi.stubGlobal('localStorage', memoryStorage())
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('loading', () => {
  // file: what App.LoadSettings answers (fails: it fails); local: the local storage entry.
  test.each([
    {
      name: 'the file wins over local storage',
      file: { roomId: '456', chatMsg: 'x' },
      local: JSON.stringify({ roomId: '111' }),
      form: { ...FORM_DEFAULTS, roomId: '456', chatMsg: 'x' },
      seeded: [],
    },
    {
      name: 'without a file, local storage is taken and seeds the file, unknown keys kept',
      file: null,
      local: JSON.stringify({ roomId: '789', extra: 'x' }),
      form: { ...FORM_DEFAULTS, roomId: '789', extra: 'x' },
      seeded: [{ roomId: '789', extra: 'x' }],
    },
    {
      name: 'a local entry that is not JSON keeps the defaults and seeds nothing',
      file: null,
      local: '{not json',
      form: FORM_DEFAULTS,
      seeded: [],
    },
    {
      name: 'a local entry that is not an object keeps the defaults',
      file: null,
      local: '[1,2]',
      form: FORM_DEFAULTS,
      seeded: [],
    },
    {
      name: 'a backend that cannot answer leaves local storage as all there is, unseeded',
      fails: true,
      local: JSON.stringify({ roomId: '5' }),
      form: { ...FORM_DEFAULTS, roomId: '5' },
      seeded: [],
    },
    {
      name: 'the window\'s size and place are not the page\'s: they stay out of the form',
      file: { roomId: '456', windowWidth: 900, WindowX: 3 },
      local: JSON.stringify({ roomId: '111' }),
      form: { ...FORM_DEFAULTS, roomId: '456' },
      seeded: [],
    },
    {
      name: 'a file with the window\'s keys alone holds no settings yet: local storage seeds it',
      file: { windowWidth: 900, windowHeight: 700, windowX: 0, windowY: 0 },
      local: JSON.stringify({ roomId: '789', windowWidth: 1 }),
      form: { ...FORM_DEFAULTS, roomId: '789' },
      seeded: [{ roomId: '789' }],
    },
    {
      name: 'a file with the window\'s keys alone and nothing in local storage keeps the defaults',
      file: { windowWidth: 900, windowHeight: 700 },
      local: null,
      form: FORM_DEFAULTS,
      seeded: [],
    },
    {
      name: 'nothing anywhere keeps the defaults',
      file: null,
      local: null,
      form: FORM_DEFAULTS,
      seeded: [],
    },
  ])('$name', async ({ file, fails, local, form, seeded }) => {
    if (fails) fake.answer('App.LoadSettings', () => Promise.reject('down'))
    else fake.answer('App.LoadSettings', file)
    if (local !== null) localStorage.setItem('config', local)
    const { settings } = start()
    await settings.load()
    expect({ ...settings.form }).toEqual(form)
    expect(saves()).toEqual(seeded)
  })

  test('steering keys are taken apart from the form; one of the wrong type keeps its default', async () => {
    fake.answer('App.LoadSettings', {
      roomId: '1',
      speakLike: false,
      blockedWords: ['a', 'b'],
      blockedUsers: ['ok', 3],
      minGiftCombo: '5',
      voiceRate: 20,
    })
    const { settings } = start()
    await settings.load()
    expect({ ...settings.form }).toEqual({ ...FORM_DEFAULTS, roomId: '1' })
    expect(settings.steering.speakLike).toBe(false)
    expect(settings.steering.blockedWords).toEqual(['a', 'b'])
    expect(settings.steering.blockedUsers).toEqual([])
    expect(settings.steering.minGiftCombo).toBe(0)
    // Sent and saved: the form, then only the steering keys that differ from their defaults.
    expect(settings.settingsObject()).toEqual({
      ...FORM_DEFAULTS,
      roomId: '1',
      speakLike: false,
      blockedWords: ['a', 'b'],
      voiceRate: 20,
    })
  })

  // stored: the "speakableText" value of the file; taken: what the controls show; sent: the
  // value that goes out with the settings (absent when it is the default).
  const READING = STEERING_DEFAULTS.speakableText
  test.each([
    {
      name: 'members given are taken, the others keep their defaults, and the group goes out whole',
      stored: { digits: false, maxCommentChars: 20 },
      taken: { ...READING, digits: false, maxCommentChars: 20 },
      sent: { ...READING, digits: false, maxCommentChars: 20 },
    },
    {
      name: 'a member of the wrong type keeps its default, the rest is taken',
      stored: { links: 'no', nicknames: false, maxCommentChars: '30' },
      taken: { ...READING, nicknames: false },
      sent: { ...READING, nicknames: false },
    },
    {
      name: 'a value that is not an object keeps every default and sends nothing',
      stored: [false],
      taken: READING,
      sent: undefined,
    },
    {
      name: 'the defaults spelled out send nothing',
      stored: { ...READING },
      taken: READING,
      sent: undefined,
    },
  ])('reading rules: $name', async ({ stored, taken, sent }) => {
    fake.answer('App.LoadSettings', { roomId: '1', speakableText: stored })
    const { settings } = start()
    await settings.load()
    expect({ ...settings.steering.speakableText }).toEqual(taken)
    expect(settings.settingsObject().speakableText).toEqual(sent)
    expect('speakableText' in settings.form).toBe(false)
  })

  test('untouched settings are exactly the form\'s, in the record\'s order', () => {
    const { settings } = start()
    expect(Object.keys(settings.settingsObject())).toEqual(Object.keys(FORM_DEFAULTS))
  })
})

describe('saving', () => {
  test('a change is saved a second after the last one, to the file and to local storage', async () => {
    vi.useFakeTimers()
    fake.answer('App.LoadSettings', { roomId: '1' })
    const { settings } = start()
    await settings.load()
    // What was loaded is no change.
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS * 3)
    expect(saves()).toEqual([])

    settings.form.chatMsg = 'a'
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS - 1)
    settings.steering.playbackVolume = 40
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS - 1)
    expect(saves()).toEqual([])
    vi.advanceTimersByTime(1)
    const expected = { ...FORM_DEFAULTS, roomId: '1', chatMsg: 'a', playbackVolume: 40 }
    expect(saves()).toEqual([expected])
    expect(JSON.parse(localStorage.getItem('config'))).toEqual(expected)
  })

  test('a reading control\'s change is saved with the whole group, and its way back to the defaults without it', async () => {
    vi.useFakeTimers()
    fake.answer('App.LoadSettings', { roomId: '1' })
    const { settings } = start()
    await settings.load()
    settings.steering.speakableText.nicknames = false
    settings.steering.speakableText.maxCommentChars = 0
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS)
    settings.steering.speakableText.nicknames = true
    settings.steering.speakableText.maxCommentChars = 50
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS)
    expect(saves()).toEqual([
      {
        ...FORM_DEFAULTS,
        roomId: '1',
        speakableText: {
          links: true,
          emoticons: true,
          repeats: true,
          digits: true,
          nicknames: false,
          maxCommentChars: 0,
        },
      },
      { ...FORM_DEFAULTS, roomId: '1' },
    ])
  })

  test('saving at once takes the place of the save to come', async () => {
    vi.useFakeTimers()
    fake.answer('App.LoadSettings', null)
    const { settings } = start()
    await settings.load()
    settings.form.roomId = '9'
    await nextTick()
    await settings.save()
    vi.advanceTimersByTime(SAVE_DELAY_MS * 2)
    expect(saves()).toEqual([{ ...FORM_DEFAULTS, roomId: '9' }])
  })

  test('a change made while local storage seeds the file is saved after the seed, not lost', async () => {
    vi.useFakeTimers()
    fake.answer('App.LoadSettings', null)
    localStorage.setItem('config', JSON.stringify({ roomId: '789' }))
    const answers = []
    fake.answer('App.SaveSettings', () => {
      const answer = deferred()
      answers.push(answer)
      return answer.promise
    })
    const { settings } = start()
    const loading = settings.load()
    await vi.waitFor(() => expect(saves()).toEqual([{ roomId: '789' }]))
    // The seed is still on its way when the person edits the form.
    settings.form.giftMsg = '谢谢{{.GiftName}}'
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS)
    // One save at a time: the change waits for the seed's answer.
    expect(saves()).toHaveLength(1)
    answers[0].resolve(true)
    await loading
    await vi.waitFor(() => expect(saves()).toHaveLength(2))
    expect(saves()[1]).toEqual({ ...FORM_DEFAULTS, roomId: '789', giftMsg: '谢谢{{.GiftName}}' })
    answers[1].resolve(true)
  })

  test('a refused save is reported, not thrown', async () => {
    fake.answer('App.SaveSettings', false)
    const { settings } = start()
    await settings.save()
    expect(console.warn).toHaveBeenCalledWith('App.SaveSettings: not saved')
  })

  test('blockUser adds a viewer once, and nobody for an empty name', () => {
    const { settings } = start()
    for (const who of ['42', '', undefined, '42', 'Alice']) settings.blockUser(who)
    expect(settings.steering.blockedUsers).toEqual(['42', 'Alice'])
  })

  test.each([
    ['', ''],
    ['7a8-b9 x', '789'],
    [' 4 5 ', '45'],
    [null, ''],
    [678, '678'],
  ])('roomIdOf(%j) keeps the digits as a text: %j', (given, kept) => {
    expect(roomIdOf(given)).toBe(kept)
  })
})

describe('the end of the scope', () => {
  test('a save to come is dropped, and later changes are not watched', async () => {
    vi.useFakeTimers()
    fake.answer('App.LoadSettings', null)
    const { scope, settings } = start()
    await settings.load()
    settings.form.roomId = '1'
    await nextTick()
    scope.stop()
    settings.form.roomId = '2'
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS * 3)
    expect(saves()).toEqual([])
  })

  test('settings that arrive after the end start no watching', async () => {
    vi.useFakeTimers()
    const answer = deferred()
    fake.answer('App.LoadSettings', () => answer.promise)
    const { scope, settings } = start()
    const loading = settings.load()
    scope.stop()
    answer.resolve({ roomId: '3' })
    await loading
    settings.form.roomId = '4'
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS * 3)
    expect(saves()).toEqual([])
  })
})

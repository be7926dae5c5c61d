import { describe, expect, test } from 'vitest'
import en from 'element-plus/es/locale/lang/en'
import { locale } from '../src/locale.js'

// Every word Element Plus may show or read out, by its key path ("el.slider.defaultLabel").
function paths(table, prefix = '') {
  return Object.entries(table).flatMap(([key, value]) =>
    value && typeof value === 'object' ? paths(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value]])
}

const lookUp = (table, path) => path.split('.').reduce((node, key) => node?.[key], table)

describe('Element Plus speaks Chinese', () => {
  const words = paths(en.el, 'el.')

  test('the page takes the Chinese table', () => {
    expect(locale.name).toBe('zh-cn')
  })

  // A key missing from the table is shown (or read out) as the key itself.
  test('every word Element Plus has in English, it has here', () => {
    const missing = words.map(([path]) => path).filter((path) => {
      const word = lookUp(locale, path)
      return typeof word !== 'string' || word === ''
    })
    expect(words.length).toBeGreaterThan(100)
    expect(missing).toEqual([])
  })

  test('no word is left without Chinese', () => {
    const english = paths(locale.el, 'el.').filter(([, word]) => !/[\u4e00-\u9fff]/.test(word))
    expect(english).toEqual([])
  })
})

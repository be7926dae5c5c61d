// Renders a part of the page (a component of src/components) to HTML with Vue's server renderer,
// the Element Plus components in it replaced by stand-ins. A stand-in draws a plain element around
// its slot and notes what it was given: its name, its own text and its attributes, the handlers
// among them. A test reads a control's state from that note and works it as a person would, by
// calling its onClick or its "onUpdate:modelValue".
//
// The unit tests run in node without a document: the server renderer is the part of Vue that
// needs none.

import { createSSRApp, defineComponent, h } from 'vue'
import { renderToString } from 'vue/server-renderer'

const STAND_INS = [
  'ElButton',
  'ElCheckbox',
  'ElForm',
  'ElFormItem',
  'ElInput',
  'ElInputNumber',
  'ElOption',
  'ElSelect',
  'ElSlider',
  'ElSwitch',
]

// The text of a slot's nodes, the nodes of parts inside it left out.
function textOf(nodes) {
  if (nodes === null || nodes === undefined || typeof nodes === 'boolean') return ''
  if (typeof nodes === 'string' || typeof nodes === 'number') return String(nodes)
  if (Array.isArray(nodes)) return nodes.map(textOf).join('')
  if (typeof nodes.children === 'string' || Array.isArray(nodes.children)) return textOf(nodes.children)
  return ''
}

// Attributes that can go onto the drawn element as they are (handlers and objects stay in the note).
function drawable(attrs) {
  return Object.fromEntries(
    Object.entries(attrs).filter(([key, value]) => !/^on[A-Z]/.test(key) && (typeof value !== 'object' || key === 'class')),
  )
}

function standIn(name, controls) {
  return defineComponent({
    name,
    inheritAttrs: false,
    setup(_props, { attrs, slots }) {
      return () => {
        const content = slots.default?.()
        controls.push({ name, text: textOf(content).trim(), attrs: { ...attrs } })
        return h('div', { 'data-stand-in': name, ...drawable(attrs) }, content)
      }
    },
  })
}

// props: the part's props, its event handlers among them (onPreview, ...).
export async function renderPart(component, props = {}) {
  const controls = []
  const app = createSSRApp({ render: () => h(component, props) })
  for (const name of STAND_INS) app.component(name, standIn(name, controls))
  const html = await renderToString(app)
  return {
    html,
    controls,
    // The stand-ins of one kind ('ElButton', ...) whose attributes include `match`.
    all(name, match = {}) {
      return controls.filter(
        (control) => control.name === name && Object.entries(match).every(([key, value]) => control.attrs[key] === value),
      )
    },
  }
}

// Which view the page leads with: "live" (what the room is doing, what is being said, skip and
// mute, all within one screen) while the backend holds a room, "settings" (the form and the
// panels) while it holds none.
//
// During a show the settings stay one click away: the streamer may switch to them and back, and
// that choice holds while the room goes on (a reconnect included). When the room starts or ends,
// the page leads with that state's view again; without a room there is only the settings view.

import { computed, ref, watch } from 'vue'

export const VIEWS = Object.freeze(['live', 'settings'])

// The view a room in `holding` leads with.
export function leadViewFor(holding) {
  return holding ? 'live' : 'settings'
}

// holding: a ref or getter, true while the backend holds a room (connecting, live or
// reconnecting).
export function useLeadView(holding) {
  const isHolding = computed(() => Boolean(typeof holding === 'function' ? holding() : holding.value))
  const chosen = ref(leadViewFor(isHolding.value))

  // At once, not before the next render: a state and the view it leads with never part.
  watch(isHolding, (now) => {
    chosen.value = leadViewFor(now)
  }, { flush: 'sync' })

  const view = computed(() => (isHolding.value ? chosen.value : 'settings'))

  // Switches the view; the live view exists only while a room is held.
  function show(name) {
    if (!VIEWS.includes(name)) return
    if (name === 'live' && !isHolding.value) return
    chosen.value = name
  }

  return { view, canSwitch: isHolding, show }
}

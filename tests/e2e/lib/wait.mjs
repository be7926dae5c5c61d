// Waiting on conditions instead of sleeping: the machine that runs these tests may be busy.

export const LONG = 45000

// Polls check() until it returns a truthy value, and returns that value. On time-out fails with
// the description and the last value or error seen.
export async function until(description, check, timeoutMs = LONG) {
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      last = await check()
      if (last) return last
    } catch (error) {
      last = error
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${description} (last seen: ${seen})`)
    }
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

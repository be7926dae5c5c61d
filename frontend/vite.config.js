import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

const here = (path) => fileURLToPath(new URL(path, import.meta.url))

// The OBS overlay is served as one document (only at /overlay, and only with its key), so its
// script goes into the page itself instead of a file of its own under /assets/.
function inlineOverlayScript() {
  return {
    name: 'ovantra-inline-overlay-script',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const page = bundle['overlay.html']
      if (!page) this.error('the overlay page is missing from the build')
      const chunk = Object.values(bundle).find((item) => item.type === 'chunk' && item.name === 'overlay')
      if (!chunk) this.error('the overlay script is missing from the build')
      if (chunk.imports.length > 0 || chunk.dynamicImports.length > 0 || chunk.viteMetadata?.importedCss.size > 0) {
        this.error(`the overlay script must stand alone, but it needs ${[...chunk.imports, ...chunk.dynamicImports]}`)
      }
      if (/<\/script/i.test(chunk.code)) this.error('the overlay script holds "</script" and cannot be inlined')
      const tag = new RegExp(`<script type="module" crossorigin src="/${chunk.fileName.replace(/[.]/g, '[.]')}"></script>`)
      const html = String(page.source)
      if (!tag.test(html)) this.error(`no script tag for ${chunk.fileName} in the overlay page`)
      page.source = html.replace(tag, () => `<script type="module">\n${chunk.code}</script>`)
      delete bundle[chunk.fileName]
    },
  }
}

// The built page is embedded into the program and served from the root of its loopback
// server, so assets live under /assets/ and the output carries no source maps. Two pages: the
// control page (index.html) and the OBS overlay (overlay.html).
//
// Element Plus comes in by the components the templates use (each <el-...> tag brings its
// component and its stylesheet), not whole: the window's web process then parses and keeps a
// third of the script and a quarter of the styles. A component used from a script instead
// (ElMessage and the like) is imported there, with its style.
export default defineConfig({
  base: '/',
  plugins: [
    vue(),
    // Not in the unit tests: they render components in Node (which cannot load a stylesheet)
    // and give them Element Plus, or stand-ins of its components, by app.component().
    ...(process.env.VITEST ? [] : [Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dts: false })]),
    inlineOverlayScript(),
  ],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    sourcemap: false,
    // Each page is one module script with nothing to preload, so the preload polyfill (which
    // both pages would otherwise share as a chunk of its own) has nothing to do.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: here('./index.html'),
        overlay: here('./overlay.html'),
      },
    },
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})

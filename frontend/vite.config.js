import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The built page is embedded into the program and served from the root of its loopback
// server, so assets live under /assets/ and the output carries no source maps.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    sourcemap: false,
    // The page is one module script and one stylesheet; the libraries make it large on purpose.
    chunkSizeWarningLimit: 2000,
  },
})

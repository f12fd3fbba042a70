import { defineConfig } from 'vite';

// The build goes into the program's asset table: module scripts only, no inline bootstrap code, and
// every file named "<name>-<8-character hash>.<ext>" under assets/.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // A hang still fails; a machine busy with the rest of `make test` (a dozen tests at once) does not.
    testTimeout: 20000,
  },
});

// The main window's application is built from index.html; the other windows'
// pages, the bridge and the shared style are plain files copied as they are.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

export const PLAIN_FILES = [
  "bridge.js",
  "edition.js",
  "visible-text.js",
  "common.css",
  "overlay.html",
  "notification.html",
  "agent-log.html",
  "tray-menu.html",
];

function copyPlainFiles(): Plugin {
  return {
    name: "plinva-plain-files",
    generateBundle() {
      for (const fileName of PLAIN_FILES) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(resolve(__dirname, fileName)) });
      }
    },
  };
}

export default defineConfig({
  base: "./",
  publicDir: false,
  plugins: [copyPlainFiles()],
  build: {
    // The CMake build passes its own output directory; nothing is written into the sources.
    outDir: process.env.PLINVA_FRONTEND_OUT ?? resolve(__dirname, "dist"),
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});

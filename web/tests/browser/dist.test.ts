// The shape of the build that the native asset table embeds.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { distDir, readManifest, scriptHashSources } from "./harness";

const files = (readdirSync(join(distDir, "assets")) as string[]).map((name) => `/assets/${name}`);
const text = (path: string) => readFileSync(join(distDir, path), "utf8");

function pngHeader(path: string) {
  const bytes = readFileSync(join(distDir, path));
  expect(bytes.subarray(1, 4).toString("ascii")).toBe("PNG");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], color: bytes[25], interlace: bytes[28] };
}

describe("build output", () => {
  it("has two pages and fifteen hashed assets: three scripts, three stylesheets, nine images", () => {
    expect(readdirSync(distDir).filter((name) => name !== ".vite" && name !== "assets").sort()).toEqual([
      "index.html",
      "reminder.html",
    ]);
    for (const file of files) expect(file).toMatch(/^\/assets\/[^/]+-[A-Za-z0-9_-]{8}\.(js|css|png)$/);
    const base = (ext: string) =>
      files
        .filter((file) => file.endsWith(ext))
        .map((file) => file.replace(/^\/assets\/(.+)-[A-Za-z0-9_-]{8}\.\w+$/, "$1"))
        .sort();
    expect(base(".js")).toEqual(["global", "main", "reminder"]);
    expect(base(".css")).toEqual(["global", "main", "reminder"]);
    expect(base(".png")).toEqual(["64x64", "canonical", "canonical", "idle", "idle", "squat", "squat", "walk", "walk"]);
    expect(files).toHaveLength(15);
  });

  it.each([
    ["index.html", "Tovarindle", "main"],
    ["reminder.html", "Tovarindle Reminder", "reminder"],
  ])("%s has the fixed structure, names only existing files and holds no inline script or style", (page, title, entry) => {
    const html = text(page);
    expect(html).toMatch(/^<!doctype html>\s*<html lang="en">/i);
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain(`<title>${title}</title>`);
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0]![1]).toMatch(new RegExp(`type="module" crossorigin src="/assets/${entry}-[\\w-]{8}\\.js"`));
    expect(scripts[0]![2]).toBe("");
    const preloads = [...html.matchAll(/<link rel="modulepreload" crossorigin href="([^"]+)">/g)].map((m) => m[1]);
    expect(preloads).toEqual([expect.stringMatching(/^\/assets\/global-[\w-]{8}\.js$/)]);
    const sheets = [...html.matchAll(/<link rel="stylesheet" crossorigin href="([^"]+)">/g)].map((m) => m[1]);
    expect(sheets).toEqual([
      expect.stringMatching(/^\/assets\/global-[\w-]{8}\.css$/),
      expect.stringMatching(new RegExp(`^/assets/${entry}-[\\w-]{8}\\.css$`)),
    ]);
    expect(html).not.toMatch(/<style|\sstyle=|\son\w+=/i);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    for (const ref of html.matchAll(/(?:src|href)="([^"]+)"/g)) expect(files).toContain(ref[1]);
  });

  it("splits the scripts: each entry imports the shared chunk, which holds the preload fallback, React and the IPC module", () => {
    const manifest = readManifest();
    const global = manifest[manifest["index.html"]!.imports![0]!]!.file;
    for (const page of ["index.html", "reminder.html"]) {
      const entry = manifest[page]!;
      expect(entry.imports).toEqual([manifest["index.html"]!.imports![0]]);
      expect(text(entry.file)).toContain(`from"./${global.replace("assets/", "")}"`);
    }
    const shared = text(global);
    expect(shared.indexOf("modulepreload")).toBeGreaterThanOrEqual(0);
    expect(shared.indexOf("modulepreload")).toBeLessThan(shared.indexOf("react.transitional.element"));
    expect(shared).toContain("19.2.7");
    for (const wire of ["plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "get_current_reminder_animation_command"])
      expect(shared).toContain(wire);
    // The reminder entry stays small and brings no React of its own.
    expect(text(manifest["reminder.html"]!.file)).not.toContain("react.transitional.element");
  });

  it("never inlines an asset as a data URL and uses neither storage nor the network", () => {
    for (const file of files.filter((f) => /\.(js|css)$/.test(f))) {
      const body = text(file);
      expect(body, file).not.toMatch(/data:image\//);
      expect(body, file).not.toMatch(/localStorage|sessionStorage|indexedDB|XMLHttpRequest|WebSocket/);
    }
    // The only fetch is the preload fallback's, in the shared chunk.
    for (const file of files.filter((f) => /\/(main|reminder)-.*\.js$/.test(f))) expect(text(file)).not.toMatch(/\bfetch\(/);
  });

  it("keeps every image an 8-bit RGBA, non-interlaced PNG of its size", () => {
    const sizes: Record<string, number> = { "64x64": 64, canonical: 256, walk: 1024, squat: 1024, idle: 1024 };
    for (const file of files.filter((f) => f.endsWith(".png"))) {
      const size = sizes[file.replace(/^\/assets\/(.+)-[\w-]{8}\.png$/, "$1")]!;
      expect(pngHeader(file), file).toEqual({ width: size, height: size, depth: 8, color: 6, interlace: 0 });
    }
  });

  it("gives three 53-character script hash sources", () => {
    const sources = scriptHashSources();
    expect(sources).toHaveLength(3);
    for (const source of sources) expect(source).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
  });
});

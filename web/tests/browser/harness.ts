// Serves the built pages from dist/ on 127.0.0.1 with the production content
// security policy and drives Debian's Chromium through playwright-core.
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { expect } from "vitest";

export const distDir = fileURLToPath(new URL("../../dist/", import.meta.url));

interface ManifestEntry {
  file: string;
  imports?: string[];
  css?: string[];
  assets?: string[];
  isEntry?: boolean;
}
export type Manifest = Record<string, ManifestEntry>;

export function readManifest(): Manifest {
  return JSON.parse(readFileSync(join(distDir, ".vite", "manifest.json"), "utf8"));
}

/** The three script sources in the order main entry, shared chunk, reminder entry. */
export function scriptHashSources(): string[] {
  const manifest = readManifest();
  const main = manifest["index.html"]!;
  const reminder = manifest["reminder.html"]!;
  const global = manifest[main.imports![0]!]!;
  return [main.file, global.file, reminder.file].map(
    (file) => `'sha256-${createHash("sha256").update(readFileSync(join(distDir, file))).digest("base64")}'`,
  );
}

export function productionPolicy(): string {
  return [
    "default-src 'self'",
    "connect-src ipc: http://ipc.localhost",
    "img-src 'self' data:",
    `script-src 'self' ${scriptHashSources().join(" ")}`,
  ].join("; ");
}

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

export async function serveDist(): Promise<StaticServer> {
  const policy = productionPolicy();
  const server: Server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const file = join(distDir, path);
    const known = path.startsWith("/") && !path.includes("..") && !path.startsWith("/.vite") && file.startsWith(distDir);
    if (!known || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = { "Content-Type": types[extname(file)] ?? "application/octet-stream" };
    if (extname(file) === ".html") headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no server address");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchChromium(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "tovarindle-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Its own services (updates, autofill) are looked up even so: no name but the tests' own resolves.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Page-side record of policy violations, installed before any page script. */
export const recordViolations = `
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + e.blockedURI);
  });
`;

/**
 * Starts the server and the browser once for a test file (beforeAll) and stops them after it;
 * the getters are valid inside the tests.
 */
export function useServedBrowser(hooks: {
  beforeAll: (fn: () => Promise<void>) => void;
  afterAll: (fn: () => Promise<void>) => void;
}): { server: () => StaticServer; browser: () => Browser } {
  let server: StaticServer | undefined;
  let browser: Browser | undefined;
  hooks.beforeAll(async () => {
    server = await serveDist();
    browser = await launchChromium();
  });
  hooks.afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return { server: () => server!, browser: () => browser! };
}

export type ServedPage = Page & { errors: string[] };

/**
 * Opens index.html in a new page with `script` run before any page script (it installs the fake
 * bridge), and waits for the `ready` selector. Page errors are collected in `errors`.
 */
export async function openPage(
  served: { server: () => StaticServer; browser: () => Browser },
  options: {
    size: { width: number; height: number };
    colorScheme: "light" | "dark";
    reducedMotion?: "reduce" | "no-preference";
    script: string;
    ready: string;
  },
): Promise<ServedPage> {
  const page = (await served.browser().context.newPage()) as ServedPage;
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  await page.setViewportSize(options.size);
  await page.emulateMedia({ colorScheme: options.colorScheme, reducedMotion: options.reducedMotion ?? "reduce" });
  await page.addInitScript({ content: recordViolations });
  await page.addInitScript({ content: options.script });
  await page.goto(`${served.server().origin}/index.html`);
  await page.waitForSelector(options.ready);
  return page;
}

/** Every control lies inside the viewport's width and the page never scrolls sideways. */
export async function expectNothingClipped(page: Page) {
  const report = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const clipped = [...document.querySelectorAll<HTMLElement>("button, a, input, select, label, h1, h2, p")]
      .filter((element) => element.offsetParent !== null && !element.closest("[hidden]"))
      .filter((element) => {
        const box = element.getBoundingClientRect();
        return box.left < -0.5 || box.right > width + 0.5 || element.scrollWidth > element.clientWidth + 1;
      })
      .filter((element) => !(element instanceof HTMLInputElement && element.type === "checkbox"))
      .map((element) => element.outerHTML.slice(0, 80));
    return { clipped, scrollWidth: document.documentElement.scrollWidth, width };
  });
  expect(report.clipped, `${await page.title()} ${page.viewportSize()?.width}`).toEqual([]);
  expect(report.scrollWidth).toBeLessThanOrEqual(report.width);
}

export async function expectClean(page: ServedPage) {
  expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);
  expect(page.errors).toEqual([]);
}

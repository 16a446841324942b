// Serves the built pages from dist/ on 127.0.0.1 with the production content
// security policy and drives Debian's Chromium through playwright-core.
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext } from "playwright-core";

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

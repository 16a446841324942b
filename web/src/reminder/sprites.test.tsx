import { act, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CharacterAssets } from "../ipc";
import { ErrorBoundary } from "../shared/ErrorBoundary";
import { cssUrl } from "../shared/cssUrl";
import { installFakeBridge, type FakeShell } from "../testing/fakeBridge";
import { deferred, type Deferred } from "../testing/deferred";
import { PixelCharacter } from "./PixelCharacter";
import { builtinCharacterSprites, spriteSheetStyle, toCharacterSpriteSet } from "./sprites";
import { characterLoadFailedWarning, useSelectedCharacterAssets } from "./useSelectedCharacterAssets";

const PNG_A = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGBgAAAABQABpfZFQAAAAABJRU5ErkJggg==";
const PNG_B = "data:image/png;base64,QUJD";
const PNG_C = "data:image/png;base64,REVG";

const custom: CharacterAssets = {
  kind: "custom",
  characterId: "0f0e5d7a-8a55-4c0b-9b8e-3c1a7e9d2b11",
  displayName: "Mina",
  canonicalUrl: "data:image/png;base64,Q0FO",
  walkUrl: PNG_A,
  idleUrl: PNG_B,
  squatUrl: PNG_C,
};

const spriteOf = (container: HTMLElement) => container.querySelector(".pixel-character") as HTMLElement;

describe("sprite sets", () => {
  it.each([
    ["the second built-in", { kind: "builtin", characterId: "tovarindle-athlete-two" }, "tovarindle-athlete-two"],
    ["an unknown built-in id", { kind: "builtin", characterId: "tovarindle-athlete-nine" }, "tovarindle-athlete-one"],
    ["an inherited property name", { kind: "builtin", characterId: "constructor" }, "tovarindle-athlete-one"],
    ["a custom character", custom, custom.characterId],
  ] as const)("%s draws the right set", (_name, assets, drawnId) => {
    const { container } = render(<PixelCharacter asset={toCharacterSpriteSet(assets)} motion="walk" />);
    expect(spriteOf(container).dataset.assetId).toBe(drawnId);
  });

  it("draws the three data URLs of a custom character and ignores its preview", () => {
    const set = toCharacterSpriteSet(custom)!;
    expect([set.sprites.walk.imageUrl, set.sprites.idle.imageUrl, set.sprites.squat.imageUrl]).toEqual([PNG_A, PNG_B, PNG_C]);
    const { container } = render(<PixelCharacter asset={set} motion="squat" size="big" />);
    const sprite = spriteOf(container);
    expect(sprite.style.backgroundImage).toContain(PNG_C);
    expect(sprite.style.backgroundSize).toBe("400% 400%");
    expect(sprite.getAttribute("aria-hidden")).toBe("true");
    expect(sprite.className).toBe("pixel-character pixel-character--squat pixel-character--size-big");
    expect(sprite.dataset.frameCount).toBe("16");
    expect(sprite.dataset.motion).toBe("squat");
  });

  it("uses the second character's own three sheets", () => {
    const one = builtinCharacterSprites["tovarindle-athlete-one"]!.sprites;
    const two = builtinCharacterSprites["tovarindle-athlete-two"]!.sprites;
    for (const motion of ["walk", "squat", "idle"] as const) {
      expect(two[motion].imageUrl).toMatch(new RegExp(`${motion}.*\\.png$`));
      expect(two[motion].imageUrl).not.toBe(one[motion].imageUrl);
    }
  });

  it("draws the default character with a small size when no set is given", () => {
    const { container } = render(<PixelCharacter motion="idle" />);
    expect(spriteOf(container).dataset.assetId).toBe("tovarindle-athlete-one");
    expect(spriteOf(container).className).toContain("pixel-character--size-small");
  });

  it.each([
    { columns: 3, rows: 4, frameCount: 16 },
    { columns: 4, rows: 5, frameCount: 16 },
    { columns: 4, rows: 4, frameCount: 15 },
  ])("refuses a sheet of another layout: %o", (layout) => {
    expect(() => spriteSheetStyle({ ...layout, imageUrl: PNG_A })).toThrow(
      "Character sprites must use a sixteen-frame 4 by 4 sheet",
    );
  });
});

describe("cssUrl", () => {
  it.each([
    ["/assets/walk-AbC_12-x.png", 'url("/assets/walk-AbC_12-x.png")'],
    [PNG_B, `url("${PNG_B}")`],
    ['data:image/png;base64,QUJD"); background: url("https://evil.example/x', "none"],
    ["https://example.com/a.png", "none"],
    ["data:image/svg+xml;base64,PHN2Zz4=", "none"],
    ["/assets/../etc/passwd", "none"],
    ["/assets/a\\b.png", "none"],
    ["data:image/png;base64,QUJD\n", "none"],
    ["", "none"],
  ])("%j becomes %s", (input, expected) => {
    expect(cssUrl(input)).toBe(expected);
  });
});

describe("error boundary", () => {
  function Broken({ fail }: { fail: boolean }) {
    if (fail) throw new Error("bad sprite");
    return <span>fine</span>;
  }

  it("draws the fallback instead of a failing child and recovers when its key changes", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { container, rerender } = render(
      <ErrorBoundary fallback={<em>fallback</em>} resetKey="a">
        <Broken fail />
      </ErrorBoundary>,
    );
    expect(container.textContent).toBe("fallback");
    rerender(
      <ErrorBoundary fallback={<em>fallback</em>} resetKey="b">
        <Broken fail={false} />
      </ErrorBoundary>,
    );
    expect(container.textContent).toBe("fine");
  });
});

describe("useSelectedCharacterAssets", () => {
  let shell: FakeShell;
  let loads: Deferred<unknown>[];
  const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

  beforeEach(() => {
    vi.useFakeTimers();
    shell = installFakeBridge(window);
    loads = [];
    shell.handle("get_selected_character_assets", () => {
      const next = deferred<unknown>();
      loads.push(next);
      return next.promise;
    });
  });
  afterEach(() => vi.useRealTimers());

  it("starts with the default character, then shows the answer with its warning", async () => {
    const { result } = renderHook(() => useSelectedCharacterAssets());
    expect(result.current).toEqual({ assets: { kind: "builtin", characterId: "tovarindle-athlete-one" }, warning: null });
    loads[0]!.resolve({ assets: custom, warning: "native warning" });
    await settle();
    expect(result.current).toEqual({ assets: custom, warning: "native warning" });
  });

  it("keeps the last character on failure, sets the fixed warning, and clears it on a later success", async () => {
    const { result } = renderHook(() => useSelectedCharacterAssets());
    loads[0]!.resolve({ assets: custom, warning: null });
    await settle();
    // The load that follows the subscription fails, and so does one after an event.
    loads[1]!.reject({ code: "character", message: "x" });
    await settle();
    expect(result.current).toEqual({ assets: custom, warning: characterLoadFailedWarning });
    act(() => shell.emit("character-library-changed"));
    loads[2]!.reject("refused");
    await settle();
    expect(result.current).toEqual({ assets: custom, warning: characterLoadFailedWarning });
    act(() => shell.emit("character-library-changed"));
    loads[3]!.resolve({ assets: { kind: "builtin", characterId: "tovarindle-athlete-two" }, warning: null });
    await settle();
    expect(result.current).toEqual({ assets: { kind: "builtin", characterId: "tovarindle-athlete-two" }, warning: null });
  });

  it("collapses any number of change events during one load into one further load", async () => {
    renderHook(() => useSelectedCharacterAssets());
    await settle();
    // Mount load running; the subscription's own reload became its repeat.
    act(() => {
      shell.emit("character-library-changed");
      shell.emit("character-library-changed");
      shell.emit("character-library-changed");
    });
    expect(loads).toHaveLength(1);
    loads[0]!.resolve({ assets: custom, warning: null });
    await settle();
    expect(loads).toHaveLength(2);
    loads[1]!.resolve({ assets: custom, warning: null });
    await settle(1000);
    expect(loads).toHaveLength(2);
  });

  it("retries a failing subscription after 250, 500 and 1,000 ms, then loads once more", async () => {
    const attempts: number[] = [];
    let failures = 3;
    shell.handle("plugin:event|listen", (_args, fallback) => {
      attempts.push(Date.now());
      return failures-- > 0 ? Promise.reject("listen failed") : fallback();
    });
    const start = Date.now();
    renderHook(() => useSelectedCharacterAssets());
    loads[0]!.resolve({ assets: custom, warning: null });
    await settle(5000);
    expect(attempts.map((t) => t - start)).toEqual([0, 250, 750, 1750]);
    expect(loads).toHaveLength(2);
    expect(shell.listenerCount("character-library-changed")).toBe(1);
  });

  it("drops answers after unmount and unsubscribes", async () => {
    const { result, unmount } = renderHook(() => useSelectedCharacterAssets());
    await settle();
    const before = result.current;
    unmount();
    loads[0]!.resolve({ assets: custom, warning: "late" });
    await settle();
    expect(result.current).toBe(before);
    expect(shell.listenerCount("character-library-changed")).toBe(0);
  });
});

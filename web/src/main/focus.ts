import { useEffect, useRef } from "react";
import type { KeyboardEvent, SyntheticEvent } from "react";

/**
 * Keeping the keyboard focus where the user is.
 *
 * A control whose command runs refuses a second activation but stays focusable: `disabled` would
 * drop the focus to the page body, where a screen reader loses its place and Enter does nothing.
 * Where a control goes away with its action, the focus moves to what replaced it: the element an
 * ancestor names with `data-focus-return`, else the nearest remaining ancestor that takes focus,
 * else the first shown `data-focus-fallback` element (the shown view's heading).
 */

const refuse = (event: SyntheticEvent) => {
  event.preventDefault();
  event.stopPropagation();
};

// Moving on and closing stay possible; anything else would act on the control.
const passingKeys = new Set(["Tab", "Escape", "Shift", "Control", "Alt", "Meta"]);
const refuseKey = (event: KeyboardEvent) => {
  if (!passingKeys.has(event.key)) event.preventDefault();
};

export interface UnavailableAttributes {
  "aria-disabled"?: true;
  onClickCapture?: (event: SyntheticEvent) => void;
  onMouseDownCapture?: (event: SyntheticEvent) => void;
  onKeyDownCapture?: (event: KeyboardEvent) => void;
}

/**
 * Attributes of a control that refuses activation while `when` holds (its command runs, or it has
 * nothing to do), and says so, without losing the focus.
 */
export function unavailable(when: boolean): UnavailableAttributes {
  if (!when) return {};
  return {
    "aria-disabled": true,
    onClickCapture: refuse,
    onMouseDownCapture: refuse,
    onKeyDownCapture: refuseKey,
  };
}

export const focusFallback = { "data-focus-fallback": "", tabIndex: -1 } as const;

const focusable = "a[href], button, input, select, textarea, [tabindex]";

function canTakeFocus(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    element.matches(focusable) &&
    !(element as HTMLButtonElement).disabled &&
    element.closest("[hidden], [inert]") === null
  );
}

/** Where the focus goes once `chain[0]`, the element that held it, can no longer hold it. */
function successor(chain: readonly Element[]): HTMLElement | null {
  for (const [index, node] of chain.entries()) {
    const named = node.getAttribute("data-focus-return");
    const target = named ? document.getElementById(named) : null;
    if (canTakeFocus(target)) return target;
    if (index > 0 && canTakeFocus(node)) return node;
  }
  return shownFallback();
}

/** The first shown `data-focus-fallback` element: the shown view's heading. */
function shownFallback(): HTMLElement | null {
  const fallbacks = document.querySelectorAll("[data-focus-fallback]");
  return [...fallbacks].find(canTakeFocus) ?? null;
}

// The smooth scroll to the page's top under way, if any, and how its end is told.
let scrollingToTop: Promise<void> | null = null;
const scrollPollMs = 50;
const scrollLimitMs = 1500;

/**
 * Scrolls the page smoothly to its top. A focus that the keeper moves meanwhile follows once the
 * scroll has ended, and leaves the page at the top: moved at once, it would scroll to its element
 * and stop the scroll halfway.
 * The scroll has ended at the top, once the page has held still for a few polls (the user took
 * over), or after a bounded while.
 */
export function scrollToTop(): void {
  window.scrollTo({ top: 0, behavior: "smooth" });
  const started = Date.now();
  let last = Number.NaN;
  let still = 0;
  const scroll = new Promise<void>((resolve) => {
    const check = () => {
      const y = window.scrollY;
      still = y === last ? still + 1 : 0;
      last = y;
      if (y <= 0 || still >= 3 || Date.now() - started >= scrollLimitMs) resolve();
      else setTimeout(check, scrollPollMs);
    };
    check();
  });
  scrollingToTop = scroll;
  void scroll.then(() => {
    if (scrollingToTop === scroll) scrollingToTop = null;
  });
}

/** The focus is on the body, or still on `held` though it can no longer take it (disabled, hidden). */
const lostFocus = (held: Element | undefined) => {
  const active = document.activeElement;
  return active === null || active === document.body || (active === held && !canTakeFocus(active));
};

/**
 * At the page's first view the focus starts where the focus keeper would put it, the view's
 * heading, rather than on the body, where a screen reader starts nowhere and Tab from the top.
 * Tried after every render until a view other than the loading state (`settled`) has been shown.
 */
export function useFirstFocus(settled: boolean): void {
  const placed = useRef(false);
  useEffect(() => {
    if (placed.current) return;
    if (lostFocus(undefined)) shownFallback()?.focus();
    if (settled) placed.current = true;
  });
}

/**
 * Watches the page for a focused element that is removed, disabled or hidden, and moves the focus
 * to its successor. The ancestors are noted when the element takes the focus: once it is removed,
 * its own chain of parents ends where its removed subtree did.
 */
export function useFocusKeeper(): void {
  useEffect(() => {
    let chain: Element[] | null = null;

    const noteFocus = (event: FocusEvent) => {
      const target = event.target;
      if (!(target instanceof Element) || target === document.body) return;
      const ancestors: Element[] = [];
      for (let node: Element | null = target; node && node !== document.body; node = node.parentElement) {
        ancestors.push(node);
      }
      chain = ancestors;
    };

    const rescue = () => {
      if (!chain || !lostFocus(chain[0])) return;
      // Still focusable: the user put the focus down on purpose (a click on the page).
      if (canTakeFocus(chain[0] ?? null)) {
        chain = null;
        return;
      }
      const next = successor(chain);
      const scroll = scrollingToTop;
      if (!next) return;
      if (!scroll) {
        next.focus();
        return;
      }
      // After the scroll to the top, where the page stays, unless the user has put the focus
      // somewhere meanwhile.
      void scroll.then(() => {
        if (lostFocus(undefined) && canTakeFocus(next)) next.focus({ preventScroll: true });
      });
    };

    const noteBlur = (event: FocusEvent) => {
      if (event.relatedTarget !== null) return;
      const left = event.target;
      // Decided once the page has settled: a removal or a disabling is rescued, a click elsewhere is not.
      queueMicrotask(() => {
        if (chain && chain[0] === left && lostFocus(undefined) && canTakeFocus(left as Element)) chain = null;
      });
    };

    const observer = new MutationObserver(rescue);
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["disabled", "hidden", "inert"],
    });
    document.addEventListener("focusin", noteFocus);
    document.addEventListener("focusout", noteBlur);
    return () => {
      observer.disconnect();
      document.removeEventListener("focusin", noteFocus);
      document.removeEventListener("focusout", noteBlur);
    };
  }, []);
}

import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => {
  cleanup();
  delete window.__TOVARINDLE_BRIDGE__;
  delete window.__fakeShell;
});

declare global {
  interface Window {
    __fakeShell?: import("./fakeBridge").FakeShell;
  }
}

import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { RecoverableWindow } from "./RecoverableWindow";

describe("page entry and recovery", () => {
  it("throws when the page has no root element", async () => {
    vi.resetModules();
    await expect(import("./main")).rejects.toThrow("Main window root element was not found");
  });

  it("shows a usable failure state after a render error, and Try Again mounts the page afresh", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let broken = true;
    function Page() {
      if (broken) throw new Error("render failed");
      return (
        <p tabIndex={-1} data-focus-fallback="">
          page
        </p>
      );
    }
    render(
      <RecoverableWindow>
        <Page />
      </RecoverableWindow>,
    );
    expect(screen.getByRole("heading", { name: "Tovarindle could not open" })).toBeTruthy();
    broken = false;
    const again = screen.getByRole("button", { name: "Try Again" });
    again.focus();
    fireEvent.click(again);
    expect(document.activeElement).toBe(screen.getByText("page"));
  });
});

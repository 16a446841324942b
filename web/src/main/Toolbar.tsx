import { appLogo } from "./images";

export type Route = "today" | "history" | "character" | "settings";

export interface ToolbarProps {
  route: Route;
  onNavigate: (route: Route) => void;
  actionRequired: boolean;
}

const views: ReadonlyArray<{ route: Route; label: string }> = [
  { route: "today", label: "Today" },
  { route: "history", label: "History" },
  { route: "character", label: "Character" },
];

export function Toolbar({ route, onNavigate, actionRequired }: ToolbarProps) {
  return (
    <header className="app-toolbar" role="toolbar" aria-label="Main navigation">
      <div className="app-brand">
        <img className="app-brand__logo" alt="Tovarindle" src={appLogo} width={64} height={64} />
      </div>
      <div className="segmented-control" role="group" aria-label="Dashboard views">
        {views.map((view) => {
          const badge = view.route === "character" && actionRequired;
          return (
            <button
              key={view.route}
              type="button"
              aria-pressed={route === view.route}
              aria-label={view.route === "character" ? "Character" : undefined}
              aria-describedby={badge ? "character-action-badge" : undefined}
              onClick={() => onNavigate(view.route)}
            >
              {view.label}
              {badge ? (
                <span id="character-action-badge" className="nav-action-badge" title="Action required">
                  <span aria-hidden="true">1</span>
                  <span className="sr-only">Action required</span>
                </span>
              ) : null}
            </button>
          );
        })}
      </div>
      <button
        type="button"
        className="settings-button"
        aria-label="Open Settings"
        aria-pressed={route === "settings"}
        onClick={() => onNavigate("settings")}
      >
        <span aria-hidden="true">{"\u2699\ufe0e"}</span>
      </button>
    </header>
  );
}

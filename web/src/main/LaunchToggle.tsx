import { unavailable } from "./focus";

export interface LaunchToggleProps {
  hint: string;
  checked: boolean;
  /** A change runs: the toggle keeps the focus but takes no other change. */
  busy: boolean;
  onChange: (enabled: boolean) => void;
}

export function LaunchToggle({ hint, checked, busy, onChange }: LaunchToggleProps) {
  return (
    <label className="toggle-row">
      <span>
        <strong>Launch Tovarindle at Login</strong>
        <small>{hint}</small>
      </span>
      <input
        type="checkbox"
        aria-label="Launch Tovarindle at Login"
        checked={checked}
        {...unavailable(busy)}
        onChange={(event) => onChange(event.currentTarget.checked)}
      />
    </label>
  );
}

export interface LaunchToggleProps {
  hint: string;
  checked: boolean;
  disabled: boolean;
  onChange: (enabled: boolean) => void;
}

export function LaunchToggle({ hint, checked, disabled, onChange }: LaunchToggleProps) {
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
        disabled={disabled}
        onChange={(event) => onChange(event.currentTarget.checked)}
      />
    </label>
  );
}

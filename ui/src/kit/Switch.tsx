// The one switch of the window: a button with the switch role and its
// checked state, showing "ON" or "OFF".

export interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  /** The accessible name. */
  label: string;
  disabled?: boolean;
}

export function Switch({ checked, onChange, label, disabled = false }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={label}
      disabled={disabled}
      className={checked ? "kit-switch is-on" : "kit-switch"}
      onClick={() => onChange(!checked)}
    >
      <span className="kit-switch-knob" aria-hidden="true" />
      <span className="kit-switch-text">{checked ? "ON" : "OFF"}</span>
    </button>
  );
}

"""Version 1 of the control-plane messages (hand-written placeholders)."""

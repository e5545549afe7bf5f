"""Generated-code package of the in-memory stand-in (hand-written placeholders)."""

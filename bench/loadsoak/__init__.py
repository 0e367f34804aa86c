"""The parts of bench/load_soak.py: streams (part 1), installs (part 2), soak
(part 3), and what they share (common)."""

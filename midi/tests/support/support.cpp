// Shared helpers for the synthesizer's tests.

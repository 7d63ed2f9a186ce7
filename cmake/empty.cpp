// Keeps every area library non-empty while it has no sources of its own.

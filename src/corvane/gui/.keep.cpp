// Keeps the configurator library non-empty before its first module exists.

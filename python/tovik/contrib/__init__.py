"""Integrations with other libraries, each in a module of its own that
imports its library only when used: ``tovik.contrib.opentelemetry``."""

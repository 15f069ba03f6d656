"""Wording of what users read: counted nouns ("1 dead job", "2 dead
jobs") and messages that read as sentences."""

from __future__ import annotations

import re


def plural(count: int, noun: str, many: str | None = None) -> str:
    """`count` and `noun`, its plural being `many` (default: noun + "s")."""
    return f"{count} {noun if count == 1 else many or noun + 's'}"


def sentence(text: str) -> str:
    """`text` as a sentence: a capital first letter, unless the first word
    is a name from code (``url``, ``tovik.Queue``, ``--lane``), and a full
    stop."""
    text = text.strip()
    if not text:
        return text
    first = text.split(None, 1)[0]
    if text[0].islower() and not _CODE_WORD.search(first) and first not in _CODE_NAMES:
        text = text[0].upper() + text[1:]
    return text if text.endswith((".", "!", "?")) else text + "."


_CODE_WORD = re.compile(r"[._()=\[\]'\"]")
# Settings and arguments that messages start with, named as in code.
_CODE_NAMES = frozenset({"url", "name", "lanes", "weights", "limits", "timeout", "delay", "at", "id", "expires",
                         "lane", "task", "args", "serializer", "concurrency", "prefetch", "threads"})

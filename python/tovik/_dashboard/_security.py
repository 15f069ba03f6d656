"""Who may see the dashboard and which requests may change the queue.

- Every request must name, in its Host header, a host the dashboard serves
  under: the address it listens on, the loopback names, and the names the
  operator allows. A page of another site whose name resolves to this
  address (DNS rebinding) sends its own name, and is refused.
- An access token guards every page when one is set (always, when the
  dashboard listens on more than loopback): given once as ``?token=``, in
  the login form or as a bearer token, it is kept as a cookie that holds a
  keyed digest of it, not the token.
- State-changing requests are POSTs that carry the per-session CSRF value
  of their form, matching its cookie, from a page of an allowed origin.
"""

from __future__ import annotations

import hashlib
import hmac
import ipaddress
import secrets
from collections.abc import Iterable
from urllib.parse import urlsplit

from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response
from starlette.types import ASGIApp, Receive, Scope, Send

TOKEN_COOKIE = "tovik_session"
CSRF_COOKIE = "tovik_csrf"
CSRF_FIELD = "csrf"
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1")
#: addresses that mean "every interface": they name no host a browser uses
WILDCARDS = ("0.0.0.0", "::", "")


def is_loopback(host: str) -> bool:
    if host.lower().rstrip(".") == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def host_name(value: str) -> str:
    """The host of a Host header or a URL's authority, without its port:
    lower case, brackets of an IPv6 address removed, no trailing dot."""
    value = value.strip().lower()
    if value.startswith("["):
        name, _, _rest = value[1:].partition("]")
    else:
        name = value.rpartition(":")[0] if value.count(":") == 1 else value
    return name.rstrip(".")


def allowed_hosts(listen: str, extra: Iterable[str] = ()) -> frozenset[str]:
    """The names a request may give as its Host."""
    names = {host_name(name) for name in extra if name.strip()}
    names.update(LOOPBACK_NAMES)
    if listen.strip("[]") not in WILDCARDS:
        names.add(listen.strip("[]").lower().rstrip("."))
    return frozenset(names)


class HostGuard:
    """Refuses, before any route runs, a request whose Host is not allowed."""

    def __init__(self, app: ASGIApp, hosts: frozenset[str]) -> None:
        self.app = app
        self.hosts = hosts

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] in ("http", "websocket"):
            host = dict(scope["headers"]).get(b"host", b"").decode("latin-1")
            if host_name(host) not in self.hosts:
                response = PlainTextResponse(
                    "unknown Host: start the dashboard with --allow-host NAME to serve under this name",
                    status_code=400)
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)


def session_value(token: str) -> str:
    """What the session cookie holds: a digest keyed by the token, so that
    the cookie does not disclose it."""
    return hmac.new(token.encode(), b"tovik dashboard session", hashlib.sha256).hexdigest()


def token_ok(request: Request, token: str | None) -> bool:
    if token is None:
        return True
    header = request.headers.get("authorization", "")
    if header.lower().startswith("bearer "):
        return _same(header[7:].strip(), token)
    offered = request.query_params.get("token")
    if offered is not None:
        return _same(offered, token)
    return _same(request.cookies.get(TOKEN_COOKIE, ""), session_value(token))


def remember_token(response: Response, request: Request, token: str | None) -> None:
    if token is not None and request.cookies.get(TOKEN_COOKIE) != session_value(token):
        response.set_cookie(TOKEN_COOKIE, session_value(token), httponly=True, samesite="strict",
                            secure=request.url.scheme == "https")


def csrf_value(request: Request) -> str:
    """The session's CSRF value: its cookie's, or a new one to be set."""
    return request.cookies.get(CSRF_COOKIE) or secrets.token_urlsafe(24)


def remember_csrf(response: Response, request: Request, value: str) -> None:
    if request.cookies.get(CSRF_COOKIE) != value:
        response.set_cookie(CSRF_COOKIE, value, httponly=True, samesite="strict", secure=request.url.scheme == "https")


def same_origin(request: Request, hosts: frozenset[str]) -> bool:
    """The Origin header (or, lacking it, the Referer) is the dashboard's
    own: an allowed host, with the scheme and authority of this request.
    A request that names neither is refused: browsers send Origin with
    every form POST."""
    source = request.headers.get("origin") or request.headers.get("referer")
    if not source or source == "null":
        return False
    parts = urlsplit(source)
    host = request.headers.get("host", "")
    return (parts.scheme == request.url.scheme and parts.netloc.lower() == host.lower()
            and host_name(parts.netloc) in hosts)


def csrf_ok(request: Request, form: dict[str, str], hosts: frozenset[str]) -> bool:
    cookie = request.cookies.get(CSRF_COOKIE, "")
    field = form.get(CSRF_FIELD, "")
    return bool(cookie) and _same(cookie, field) and same_origin(request, hosts)


def token_matches(offered: str, token: str) -> bool:
    return _same(offered, token)


def _same(offered: str, expected: str) -> bool:
    return hmac.compare_digest(offered.encode(), expected.encode())

"""Who may see the dashboard and which requests may change the queue.

An optional access token guards every page: given once as ``?token=`` (or
as a bearer token), it is kept in a cookie. State-changing requests are
POSTs that must carry the per-session CSRF value of their form, matching
its cookie, and come from the dashboard's own origin.
"""

from __future__ import annotations

import hmac
import secrets
from urllib.parse import urlsplit

from starlette.requests import Request
from starlette.responses import Response

TOKEN_COOKIE = "tovik_token"
CSRF_COOKIE = "tovik_csrf"
CSRF_FIELD = "csrf"


def token_ok(request: Request, token: str | None) -> bool:
    if token is None:
        return True
    offered = request.cookies.get(TOKEN_COOKIE) or request.query_params.get("token") or ""
    header = request.headers.get("authorization", "")
    if header.lower().startswith("bearer "):
        offered = header[7:].strip()
    return hmac.compare_digest(offered.encode(), token.encode())


def remember_token(response: Response, request: Request, token: str | None) -> None:
    if token is not None and request.cookies.get(TOKEN_COOKIE) != token:
        response.set_cookie(TOKEN_COOKIE, token, httponly=True, samesite="strict", secure=request.url.scheme == "https")


def csrf_value(request: Request) -> str:
    """The session's CSRF value: its cookie's, or a new one to be set."""
    return request.cookies.get(CSRF_COOKIE) or secrets.token_urlsafe(24)


def remember_csrf(response: Response, request: Request, value: str) -> None:
    if request.cookies.get(CSRF_COOKIE) != value:
        response.set_cookie(CSRF_COOKIE, value, httponly=True, samesite="strict", secure=request.url.scheme == "https")


def same_origin(request: Request) -> bool:
    """The Origin header (or, lacking it, the Referer) names this host.
    A request that names neither is refused: browsers send Origin with
    every form POST, and scripts can send it too."""
    source = request.headers.get("origin") or request.headers.get("referer")
    if not source or source == "null":
        return False
    parts = urlsplit(source)
    host = request.headers.get("host", "")
    return parts.scheme == request.url.scheme and parts.netloc == host


def csrf_ok(request: Request, form: dict[str, str]) -> bool:
    cookie = request.cookies.get(CSRF_COOKIE, "")
    field = form.get(CSRF_FIELD, "")
    return bool(cookie) and hmac.compare_digest(cookie.encode(), field.encode()) and same_origin(request)

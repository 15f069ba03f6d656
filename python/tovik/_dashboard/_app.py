"""The dashboard's routes. One `Target` per application; every read goes
through it, so an outage shows as a banner and the next refresh recovers.

A job id is data, never part of a route: actions take it as a form field
and the job page as a query parameter, so no id (slashes, dots, `?`, `#`,
percent signs) can lead a request to another job or another action."""

from __future__ import annotations

from collections.abc import AsyncIterator, Awaitable, Callable, Iterable
from contextlib import asynccontextmanager
from urllib.parse import parse_qsl, quote, unquote

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, PlainTextResponse, RedirectResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp

from tovik._core import TovikError
from tovik._dashboard import _pages as pages
from tovik._dashboard._security import (
    HostGuard, allowed_hosts, csrf_ok, csrf_value, remember_csrf, remember_token, token_matches,
    token_ok,
)
from tovik._ops._dead import ReplayRefused, delete_dead, list_dead, replay_dead
from tovik._ops._jobs import abort_job, describe_job
from tovik._ops._status import QueueStatus, finished_per_window, read_status
from tovik._ops._target import RedisUnreachable, Target
from tovik._wording import sentence

FLASH_COOKIE = "tovik_flash"
Handler = Callable[[Request], Awaitable[Response]]
#: what an action on one job answers: (whether it failed, the message to show)
Act = Callable[[str], Awaitable[tuple[bool, str]]]


def create_app(
    target: Target,
    *,
    token: str | None = None,
    listen: str = "127.0.0.1",
    allow_hosts: Iterable[str] = (),
    refresh_s: float = 2.0,
    window_s: float = 10.0,
    windows: int = 30,
    dead_limit: int = 50,
) -> ASGIApp:
    """The dashboard of `target`, served on the address `listen`, under
    that address, the loopback names and `allow_hosts`. With `token`, every
    request must present it (``?token=`` once or the login form, then a
    cookie; or ``Authorization: Bearer``)."""
    title = f"tovik · {target.name}"
    hosts = allowed_hosts(listen, allow_hosts)

    def guarded(handler: Handler) -> Handler:
        async def guard(request: Request) -> Response:
            if not token_ok(request, token):
                if request.method == "GET":
                    return HTMLResponse(pages.page(title, pages.token_form()), status_code=401)
                return PlainTextResponse("access token required", status_code=401)
            if token is not None and "token" in request.query_params:
                # Keep the token out of the address bar and the history.
                query = [(k, v) for k, v in request.query_params.multi_items() if k != "token"]
                clean = request.url.replace_query_params(**dict(query)) if query else request.url.replace(query="")
                response: Response = RedirectResponse(str(clean), status_code=303)
            else:
                response = await handler(request)
            remember_token(response, request, token)
            return response

        return guard

    async def index(request: Request) -> Response:
        csrf = csrf_value(request)
        error, text = _flash(request)
        try:
            status = await read_status(target)
            finished = await finished_per_window(target, window_s, windows)
            dead = await list_dead(target, dead_limit)
            body = (f'<main><div id="live" style="display:contents">'
                    f'{pages.live(status, finished, window_s, csrf)}</div>'
                    f"{pages.cron_section(status)}{pages.dead_section(dead, status.dead, csrf)}</main>")
        except (RedisUnreachable, TovikError) as e:
            body = f'<main><div id="live" style="display:contents">{pages.outage(str(e))}</div></main>'
        response = HTMLResponse(pages.page(title, body, flash=text, error=error, refresh_ms=int(refresh_s * 1000)))
        remember_csrf(response, request, csrf)
        if text:
            response.delete_cookie(FLASH_COOKIE)
        return response

    async def live(request: Request) -> Response:
        # The refreshed part carries the Abort forms of the running jobs too.
        csrf = csrf_value(request)
        try:
            status: QueueStatus = await read_status(target)
            finished = await finished_per_window(target, window_s, windows)
            response = HTMLResponse(pages.live(status, finished, window_s, csrf))
        except (RedisUnreachable, TovikError) as e:
            response = HTMLResponse(pages.outage(str(e)))
        remember_csrf(response, request, csrf)
        return response

    async def job(request: Request) -> Response:
        job_id = request.query_params.get("id", "")
        if not job_id.strip():
            return RedirectResponse(str(request.url_for("index")), status_code=303)
        csrf = csrf_value(request)
        error, text = _flash(request)
        try:
            report = await describe_job(target, job_id)
        except (RedisUnreachable, TovikError) as e:
            return HTMLResponse(pages.page(title, f"<main>{pages.outage(str(e))}</main>"), status_code=503)
        if not report.found:
            body = (f'<main><section><h2>No job {pages.esc(job_id)}</h2>'
                    f'<p>Never enqueued, or its result has expired.</p></section></main>')
            response = HTMLResponse(pages.page(title, body, flash=text, error=error), status_code=404)
        else:
            response = HTMLResponse(pages.page(title, pages.job_page(report, csrf), flash=text, error=error))
        remember_csrf(response, request, csrf)
        if text:
            response.delete_cookie(FLASH_COOKIE)
        return response

    def action(act: Act, back_to_job: bool) -> Handler:
        async def handler(request: Request) -> Response:
            form = dict(parse_qsl((await request.body()).decode("utf-8", "replace"), keep_blank_values=True))
            if not csrf_ok(request, form, hosts):
                return PlainTextResponse("Cross-site request refused.", status_code=403)
            job_id = form.get("id", "")
            if not job_id:
                return PlainTextResponse("Which job? The form names none.", status_code=400)
            try:
                failed, message = await act(job_id)
            except ReplayRefused as e:
                failed, message = True, sentence(str(e))
            except (RedisUnreachable, TovikError) as e:
                failed, message = True, f"Redis is unreachable: {sentence(str(e))}"
            where = str(request.url_for("index"))
            if back_to_job:
                where = f"{request.url_for('job')}?id={quote(job_id, safe='')}"
            response = RedirectResponse(where, status_code=303)
            # Percent-encoded: a cookie carries ASCII only, and ids need not be.
            response.set_cookie(FLASH_COOKIE, quote(f"{'error' if failed else 'ok'}:{message}", safe=""),
                                httponly=True, samesite="strict")
            return response

        return handler

    async def replay(job_id: str) -> tuple[bool, str]:
        if await replay_dead(target, job_id):
            return False, f"Job {job_id} replayed."
        return True, f"No dead job has the id {job_id}."

    async def delete(job_id: str) -> tuple[bool, str]:
        if await delete_dead(target, job_id):
            return False, f"Dead job {job_id} deleted."
        return True, f"No dead job has the id {job_id}."

    async def abort(job_id: str) -> tuple[bool, str]:
        if await abort_job(target, job_id, "aborted from the dashboard"):
            return False, f"Abort of job {job_id} requested."
        return True, f"Job {job_id} has already finished or does not exist."

    async def login(request: Request) -> Response:
        form = dict(parse_qsl((await request.body()).decode("utf-8", "replace"), keep_blank_values=True))
        if token is None or not token_matches(form.get("token", ""), token):
            return HTMLResponse(pages.page(title, pages.token_form(wrong=True)), status_code=401)
        response = RedirectResponse(str(request.url_for("index")), status_code=303)
        remember_token(response, request, token)
        return response

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        yield
        await target.close()

    routes = [
        Route("/", guarded(index), name="index"),
        Route("/live", guarded(live)),
        Route("/job", guarded(job), name="job"),
        Route("/login", login, methods=["POST"]),
        Route("/dead/replay", guarded(action(replay, False)), methods=["POST"]),
        Route("/dead/delete", guarded(action(delete, False)), methods=["POST"]),
        Route("/job/abort", guarded(action(abort, True)), methods=["POST"]),
    ]
    return HostGuard(Starlette(routes=routes, lifespan=lifespan), hosts)


def _flash(request: Request) -> tuple[bool, str]:
    """(whether it tells of a failure, its text) of the last action."""
    kind, _, text = unquote(request.cookies.get(FLASH_COOKIE, "")).partition(":")
    return kind == "error", text

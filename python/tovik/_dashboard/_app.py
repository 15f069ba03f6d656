"""The dashboard's routes. One `Target` per application; every read goes
through it, so an outage shows as a banner and the next refresh recovers."""

from __future__ import annotations

from collections.abc import AsyncIterator, Awaitable, Callable
from contextlib import asynccontextmanager
from urllib.parse import parse_qsl

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, PlainTextResponse, RedirectResponse, Response
from starlette.routing import Route

from tovik._core import TovikError
from tovik._dashboard import _pages as pages
from tovik._dashboard._security import csrf_ok, csrf_value, remember_csrf, remember_token, token_ok
from tovik._ops._dead import ReplayRefused, delete_dead, list_dead, replay_dead
from tovik._ops._jobs import describe_job
from tovik._ops._status import QueueStatus, read_status
from tovik._ops._target import RedisUnreachable, Target
from tovik._wording import sentence

FLASH_COOKIE = "tovik_flash"
Handler = Callable[[Request], Awaitable[Response]]


def create_app(
    target: Target,
    *,
    token: str | None = None,
    refresh_s: float = 2.0,
    window_s: float = 10.0,
    windows: int = 30,
    dead_limit: int = 50,
) -> Starlette:
    """The dashboard of `target`. With `token`, every request must present
    it (``?token=`` once, then a cookie; or ``Authorization: Bearer``)."""
    title = f"tovik · {target.name}"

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

    async def live_html() -> str:
        status: QueueStatus = await read_status(target)
        finished = await target.call(target.keyspace.finished_per_window(target.result_ttl_ms or 0, window_s, windows))
        return pages.live(status, finished, window_s)

    async def index(request: Request) -> Response:
        csrf = csrf_value(request)
        flash = request.cookies.get(FLASH_COOKIE, "")
        try:
            status = await read_status(target)
            finished = await target.call(
                target.keyspace.finished_per_window(target.result_ttl_ms or 0, window_s, windows))
            dead = await list_dead(target, dead_limit)
            body = (f'<main><div id="live" style="display:contents">{pages.live(status, finished, window_s)}</div>'
                    f"{pages.cron_section(status)}{pages.dead_section(dead, status.dead, csrf)}</main>")
        except (RedisUnreachable, TovikError) as e:
            body = f'<main><div id="live" style="display:contents">{pages.outage(str(e))}</div></main>'
        error, _, text = flash.partition(":")
        response = HTMLResponse(pages.page(title, body, flash=text, error=error == "error",
                                           refresh_ms=int(refresh_s * 1000)))
        remember_csrf(response, request, csrf)
        if flash:
            response.delete_cookie(FLASH_COOKIE)
        return response

    async def live(request: Request) -> Response:
        try:
            return HTMLResponse(await live_html())
        except (RedisUnreachable, TovikError) as e:
            return HTMLResponse(pages.outage(str(e)))

    async def job(request: Request) -> Response:
        job_id = request.query_params.get("id", "").strip()
        if not job_id:
            return RedirectResponse(str(request.url_for("index")), status_code=303)
        try:
            report = await describe_job(target, job_id)
        except (RedisUnreachable, TovikError) as e:
            return HTMLResponse(pages.page(title, f"<main>{pages.outage(str(e))}</main>"), status_code=503)
        if not report.found:
            body = f'<main><section><h2>No job {pages.esc(job_id)}</h2><p>Never enqueued, or its result has expired.</p></section></main>'
            return HTMLResponse(pages.page(title, body), status_code=404)
        return HTMLResponse(pages.page(title, pages.job_page(report)))

    def dead_action(act: Callable[[str], Awaitable[str]]) -> Handler:
        async def handler(request: Request) -> Response:
            body = (await request.body()).decode("utf-8", "replace")
            if not csrf_ok(request, dict(parse_qsl(body))):
                return PlainTextResponse("Cross-site request refused.", status_code=403)
            job_id = request.path_params["job_id"]
            try:
                flash = await act(job_id)
            except ReplayRefused as e:
                flash = f"error:{sentence(str(e))}"
            except (RedisUnreachable, TovikError) as e:
                flash = f"error:Redis is unreachable: {sentence(str(e))}"
            response = RedirectResponse(str(request.url_for("index")), status_code=303)
            response.set_cookie(FLASH_COOKIE, flash, httponly=True, samesite="strict")
            return response

        return handler

    async def replay(job_id: str) -> str:
        if await replay_dead(target, job_id):
            return f"ok:Job {job_id} replayed."
        return f"error:No dead job has the id {job_id}."

    async def delete(job_id: str) -> str:
        if await delete_dead(target, job_id):
            return f"ok:Dead job {job_id} deleted."
        return f"error:No dead job has the id {job_id}."

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        yield
        await target.close()

    routes = [
        Route("/", guarded(index), name="index"),
        Route("/live", guarded(live)),
        Route("/job", guarded(job)),
        Route("/dead/{job_id}/replay", guarded(dead_action(replay)), methods=["POST"]),
        Route("/dead/{job_id}/delete", guarded(dead_action(delete)), methods=["POST"]),
    ]
    return Starlette(routes=routes, lifespan=lifespan)

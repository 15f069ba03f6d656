"""The `tovik` command. Each subcommand lives in a module of its own here and
stays a thin shell over library functions that tests call directly."""

from __future__ import annotations

import click

from tovik._cli.dashboard import dashboard
from tovik._cli.dead import dead
from tovik._cli.doctor import doctor
from tovik._cli.job import abort, job
from tovik._cli.purge import purge
from tovik._cli.status import status
from tovik._cli.worker import worker


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="tovik", prog_name="tovik")
def cli() -> None:
    """Background tasks for asyncio, with a native core on Redis."""


for _command in (worker, status, doctor, job, abort, dead, purge, dashboard):
    cli.add_command(_command)


def main() -> None:
    cli(prog_name="tovik")

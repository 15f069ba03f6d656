"""Certificates made with the openssl command line, and a redis-server that
speaks only TLS, for the TLS tests."""

from __future__ import annotations

import os
import shutil
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass

from tovik.testing import RedisServer

EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(*args: str, cwd: str) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(d: str, name: str) -> None:
    openssl("req", "-x509", "-new", *EC_KEY, "-keyout", f"{name}.key", "-out", f"{name}.crt",
            "-days", "2", "-subj", f"/CN=Tovik test {name}", cwd=d)


def make_signed(d: str, name: str, ca: str, ext: str) -> None:
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write(ext + "\n")
    openssl("req", "-new", *EC_KEY, "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN=tovik-{name}", cwd=d)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=d)


@dataclass
class Certs:
    dir: str

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)


def make_certs(d: str) -> Certs:
    """A CA, a server certificate for 127.0.0.1 and localhost, a client
    certificate, and a second CA that signed neither."""
    make_ca(d, "ca")
    make_ca(d, "other-ca")
    make_signed(d, "server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    make_signed(d, "client", "ca", "extendedKeyUsage=clientAuth")
    return Certs(d)


class TlsRedisServer(RedisServer):
    """A redis-server with TLS on its port and no plain port; also listening
    on 127.0.0.2, an address that the server certificate does not name."""

    def __init__(self, certs: Certs, auth_clients: bool | str = False):
        super().__init__(extra=[
            "--port", "0", "--bind", "127.0.0.1 127.0.0.2",
            "--tls-port", "PORT",
            "--tls-cert-file", certs.path("server.crt"), "--tls-key-file", certs.path("server.key"),
            "--tls-ca-cert-file", certs.path("ca.crt"),
            # True, False or "optional": asked for, not required.
            "--tls-auth-clients", auth_clients if isinstance(auth_clients, str) else "yes" if auth_clients else "no",
        ])
        self.extra[self.extra.index("PORT")] = str(self.port)
        self.certs = certs

    @property
    def url(self) -> str:
        return f"rediss://127.0.0.1:{self.port}/0"

    def context(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context(cafile=self.certs.path("ca.crt"))
        ctx.load_cert_chain(self.certs.path("client.crt"), self.certs.path("client.key"))
        return ctx

    def start(self) -> "TlsRedisServer":
        self.proc = subprocess.Popen(
            [shutil.which("redis-server") or "redis-server", "--save", "", "--appendonly", "no", "--dir", self.dir,
             "--protected-mode", "no", *self.extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"redis-server exited with {self.proc.returncode}")
            try:
                if self.answers():
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("redis-server with TLS did not start")

    def answers(self) -> bool:
        with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as raw:
            with self.context().wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(b"PING\r\n")
                return s.recv(64).startswith(b"+PONG")

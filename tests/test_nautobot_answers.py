"""What a source that is no sound Nautobot answers: each a clear error before any device is
contacted, in `netsweep check` and in a run, and without the token. The source here is a small
HTTP server of the test's own on loopback, answering every request with one fixed reply.
"""

from __future__ import annotations

import contextlib
import http.server
import socket
import threading
from collections.abc import Iterator

import pytest
import yaml
from labfixtures import enter_private_netns
from runkit import netsweep_argv, run_to_end

TOKEN = "tok-Vb72Kq9XhR"


@contextlib.contextmanager
def answering(status: int, body: bytes, content_type: str = "application/json") -> Iterator[str]:
    """An HTTP server on 127.0.0.1 answering every GET with `status` and `body`; its URL."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:  # noqa: N802 (the standard library's name)
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args) -> None:
            pass

    enter_private_netns()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


CASES = [
    pytest.param(200, b"<html>hello</html>", "text/html", "answered something that is not JSON",
                 id="not-json"),
    pytest.param(200, b'{"count": 1, "next": null, "results": [7]}', "application/json",
                 "answered something unexpected: a device that is int", id="device-not-mapping"),
    pytest.param(200, b'["a", "b"]', "application/json",
                 "answered something unexpected: a device that is str", id="bare-list"),
    pytest.param(200, b'"hello"', "application/json",
                 "answered something unexpected: no list of devices but str", id="a-text"),
    pytest.param(404, b'{"detail": "Not found."}', "application/json",
                 "refused the request: The requested url: ", id="not-found"),
]  # fmt: skip


@pytest.mark.parametrize(("status", "body", "content_type", "why"), CASES)
def test_an_unexpected_answer_is_a_clear_error(tmp_path, status, body, content_type, why):
    with answering(status, body, content_type) as url:
        document = {
            "groups": {"core": {"commands": ["show clock"]}},
            "nautobot": {"url": url, "token": {"env": "NAUTOBOT_TOKEN"},
                         "hosts": {"username": "admin"}},
        }  # fmt: skip
        (tmp_path / "config.yaml").write_text(yaml.safe_dump(document))
        env = {"NAUTOBOT_TOKEN": TOKEN}
        checked = run_to_end(netsweep_argv("check"), tmp_path, home=tmp_path, env=env)
        run = run_to_end(netsweep_argv("--all"), tmp_path, home=tmp_path, env=env)
    assert checked.returncode == 1
    assert checked.stdout.startswith(f"config.yaml: nautobot: {url} {why}"), checked.stdout
    assert run.returncode == 1
    assert f"ERROR - nautobot: {url} {why}" in run.stderr
    assert not (tmp_path / "results").exists()
    for text in (checked.stdout, checked.stderr, run.stdout, run.stderr):
        assert TOKEN not in text


KEY_CASES = [
    pytest.param({"token": "t"}, ["nautobot: url must be the Nautobot's address, http://... or "
                                  "https://..."], id="no-url"),
    pytest.param({"url": "http://127.0.0.1:9", "page_sise": 5},
                 ["nautobot: unknown key 'page_sise' (the keys here: url, token, filters, "
                  "page_size, time_limit, hosts, tag_groups, role_groups)"], id="unknown-key"),
    pytest.param({"url": "http://127.0.0.1:9", "page_size": 0, "time_limit": "soon"},
                 ["nautobot: page_size must be a whole number above 0",
                  "nautobot: time_limit must be a number of seconds above 0"], id="numbers"),
    pytest.param({"url": "http://127.0.0.1:9", "filters": {"site": "x", "tag": [1]}},
                 ["nautobot: filters: unknown key 'site' (the keys here: location, role, "
                  "status, tag)",
                  "nautobot: filters: 'tag' must be a name or a list of names"], id="filters"),
    pytest.param({"url": "http://127.0.0.1:9", "token": {"env": "A", "file": "b"},
                  "tag_groups": {"edge": "edge"}},
                 ["nautobot: token must be text or one reference: {env: NAME}, {file: PATH} or "
                  "{credential: NAME}",
                  "nautobot: tag_groups: 'edge' must name a list of groups"], id="token-groups"),
]  # fmt: skip


@pytest.mark.parametrize(("key", "problems"), KEY_CASES)
def test_the_keys_of_the_source_are_checked_before_it_is_asked(tmp_path, key, problems):
    """Also before a run with an option, which then contacts nothing (not even the source)."""
    (tmp_path / "config.yaml").write_text(yaml.safe_dump({"nautobot": key}))
    checked = run_to_end(netsweep_argv("check"), tmp_path, home=tmp_path)
    assert (checked.returncode, checked.stdout) == (
        1,
        "".join(f"config.yaml: {p}\n" for p in problems)
        + f"config.yaml: {len(problems)} problem{'s' if len(problems) > 1 else ''}\n",
    )
    run = run_to_end(netsweep_argv("--all"), tmp_path, home=tmp_path)
    assert run.returncode == 1
    assert all(f"config.yaml: {p}\n" in run.stderr for p in problems)


def test_a_source_that_never_answers_is_given_up_at_the_time_limit(tmp_path):
    """A listening socket that never answers: the request ends at `time_limit`."""
    enter_private_netns()
    with socket.create_server(("127.0.0.1", 0)) as silent:
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        document = {"nautobot": {"url": url, "time_limit": 1, "hosts": {"username": "admin"}}}
        (tmp_path / "config.yaml").write_text(yaml.safe_dump(document))
        checked = run_to_end(netsweep_argv("check"), tmp_path, home=tmp_path)
    assert (checked.returncode, checked.stdout) == (
        1,
        f"config.yaml: nautobot: cannot reach {url}: no answer within 1 s\n"
        "config.yaml: 1 problem\n",
    )

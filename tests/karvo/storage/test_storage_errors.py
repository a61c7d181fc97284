"""Failures of the storage layer under a URL, at open and in a read, on real
servers on 127.0.0.1 (tests/servers.py): the OSError kind that says why,
named by the URL's display name, never its secrets; failures that pass
sent again a bounded number of times (counted by the HTTP server, which
also stands in for an S3 endpoint); a server that stops answering an error
within the timeout of the storage options."""
import contextlib
import os
import shutil
import socket
import traceback

import numpy as np
import pytest

import karvo
from karvo._storage import failures
from xarray_files import series

pytest.importorskip("aiohttp")
SECRETS = ("PASSWORD", "SIG", "TOKEN")
# Seconds a request may wait in the tests of servers that don't answer; the
# server holds them far longer (until the test ends).
TIMEOUT = 2
HELD = 600


def assert_names(raised, kind, name):
    """raised is a kind (and no more specific kind of those tested) named
    name, with no secret of the URL in its text or its traceback."""
    error = raised.value
    assert type(error) is kind, repr(error)
    assert error.filename == name and name in str(error)
    shown = "".join(traceback.format_exception(error)) + str(error) + repr(error.args)
    assert not [s for s in SECRETS if s in shown], shown


@pytest.fixture
def run(tmp_path):
    path = str(tmp_path / "run.series")
    series(path, n_spectra=9, num_points=40, title="a run")
    return path


@pytest.fixture(params=["http", "s3"])
def served(request, http_server, run, monkeypatch):
    """(URL of a copy of run on the counting HTTP server, by HTTP with a
    password and a signed query, or by S3 with the server as endpoint;
    its display name; the storage options that reach it)."""
    if request.param == "http":
        shutil.copy(run, os.path.join(http_server.root, "run"))
        host = http_server.url_of("run")[len("http://"):]
        return f"http://alice:PASSWORD@{host}?X-Amz-Signature=SIG&token=TOKEN", http_server.url_of("run"), {}
    bucket = request.getfixturevalue("s3_on_http_server")
    shutil.copy(run, os.path.join(bucket, "run"))
    return "s3://bucket/run", "s3://bucket/run", {"skip_instance_cache": True}


def _gets(server):
    return server.count("GET")


@pytest.mark.parametrize("status, kind", [
    (401, PermissionError), (403, PermissionError), (404, FileNotFoundError), (400, OSError),
])
def test_a_status_that_wont_pass_is_its_error_at_once(served, http_server, monkeypatch, status, kind):
    url, name, options = served
    with karvo.open(url, storage_options=options) as s:
        http_server.reset()
        monkeypatch.setattr(http_server, "failing", {"GET": status})
        with pytest.raises(kind) as raised:
            s[1]
        assert_names(raised, kind, name)
        # (fsspec's HTTP reads say 404 as FileNotFoundError, without the status)
        assert kind is FileNotFoundError or str(status) in str(raised.value)
        assert _gets(http_server) == 1, http_server.log
    monkeypatch.setattr(http_server, "failing", {"GET": status, "HEAD": status})
    with pytest.raises(kind) as raised:
        karvo.open(url, storage_options=options)
    assert_names(raised, kind, name)


@pytest.mark.parametrize("status", [429, 500, 502, 503, 504])
def test_a_status_that_may_pass_is_asked_again_a_bounded_number_of_times(served, http_server, monkeypatch,
                                                                         run, status):
    url, name, options = served
    with karvo.open(url, storage_options=options) as s, karvo.open(run) as local:
        http_server.reset()
        monkeypatch.setattr(http_server, "failing", {"GET": [status]})     # then 200
        np.testing.assert_array_equal(s[1], local[1])
        assert _gets(http_server) == 2, http_server.log
        http_server.reset()
        monkeypatch.setattr(http_server, "failing", {"GET": status})
        with pytest.raises(OSError) as raised:
            s[2]
        assert_names(raised, OSError, name)
        assert f"{status} after {failures.ATTEMPTS} attempts" in str(raised.value)
        assert _gets(http_server) == failures.ATTEMPTS, http_server.log
    http_server.reset()
    monkeypatch.setattr(http_server, "failing", {"GET": status, "HEAD": status})
    with pytest.raises(OSError) as raised:
        karvo.open(url, storage_options=options)
    assert_names(raised, OSError, name)
    # one request an attempt: the GET that says the size brings the headers
    assert http_server.count() == failures.ATTEMPTS, http_server.log


def test_a_changed_object_is_refused_without_asking_again(http_server, run, tmp_path):
    shutil.copy(run, os.path.join(http_server.root, "changing"))
    with karvo.open(http_server.url_of("changing")) as s:
        other = str(tmp_path / "other")
        series(other, n_spectra=5, num_points=40)
        os.replace(other, os.path.join(http_server.root, "changing"))
        http_server.reset()
        with pytest.raises(karvo.FormatError, match="changed since it was opened"):
            s[1]
        assert _gets(http_server) == 1, http_server.log


@pytest.mark.parametrize("when", ["open", "read"])
def test_a_server_that_does_not_answer_is_a_timeout_error(served, http_server, monkeypatch, when):
    url, name, options = served
    options = {**options, "timeout": TIMEOUT}
    s = karvo.open(url, storage_options=options) if when == "read" else None
    http_server.reset()
    monkeypatch.setattr(http_server, "delay", HELD)
    with pytest.raises(TimeoutError) as raised:
        s[1] if s is not None else karvo.open(url, storage_options=options)
    assert_names(raised, TimeoutError, name)
    assert f"no answer within {TIMEOUT} s" in str(raised.value)
    # the time is spent: not asked again
    assert http_server.count() == 1, http_server.log


def test_a_server_that_drops_every_connection_is_a_connection_reset(served, http_server, monkeypatch):
    url, name, options = served
    with karvo.open(url, storage_options=options) as s:
        http_server.reset()
        monkeypatch.setattr(http_server, "answers", 0)
        with pytest.raises(ConnectionResetError) as raised:
            s[1]
    assert_names(raised, ConnectionResetError, name)
    # aiohttp sends a GET once more by itself when its connection drops
    assert failures.ATTEMPTS <= _gets(http_server) <= 2 * failures.ATTEMPTS, http_server.log


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize("protocol", ["http", "s3"])
def test_nothing_listening_is_a_refused_connection(protocol, monkeypatch):
    port = _free_port()
    if protocol == "http":
        url, name, options = (f"http://alice:PASSWORD@127.0.0.1:{port}/run?X-Amz-Signature=SIG",
                              f"http://127.0.0.1:{port}/run", {})
    else:
        pytest.importorskip("s3fs")
        from servers import s3_options
        url = name = "s3://bucket/run"
        options = s3_options(f"http://127.0.0.1:{port}")
    with pytest.raises(ConnectionRefusedError) as raised:
        karvo.open(url, storage_options=options)
    assert_names(raised, ConnectionRefusedError, name)


@pytest.fixture
def moto_server():
    """(endpoint, storage options, stop) of an S3 test server of this
    test's own, which stop() stops."""
    pytest.importorskip("moto")
    s3fs = pytest.importorskip("s3fs")
    from servers import s3_options, s3_server
    with contextlib.ExitStack() as stack:
        endpoint = stack.enter_context(s3_server())
        s3fs.S3FileSystem(**s3_options(endpoint), skip_instance_cache=True).mkdir("karvo-stopped")
        yield endpoint, s3_options(endpoint), stack.close


def test_an_s3_server_stopped_mid_read_is_a_connection_error(moto_server, run):
    import s3fs
    endpoint, options, stop = moto_server
    s3fs.S3FileSystem(**options, skip_instance_cache=True).put_file(run, "karvo-stopped/run")
    with karvo.open("s3://karvo-stopped/run", storage_options={**options, "timeout": TIMEOUT}) as s:
        s[0]
        stop()
        with pytest.raises(ConnectionError) as raised:
            s[1]
    assert raised.value.filename == "s3://karvo-stopped/run" and "s3://karvo-stopped/run" in str(raised.value)


@pytest.fixture
def s3_refusing(s3, monkeypatch):
    """The S3 test server checking keys, as a store does: moto's own
    setting, read on every request by its server in this process."""
    import moto.settings
    monkeypatch.setattr(moto.settings, "INITIAL_NO_AUTH_ACTION_COUNT", 0)
    return s3


@pytest.mark.parametrize("keys", ["none", "wrong"])
def test_no_or_wrong_credentials_are_a_permission_error(s3, run, monkeypatch, request, keys):
    url = s3.put(run, "creds-" + keys)
    options = {"skip_instance_cache": True}
    if keys == "none":
        monkeypatch.delenv("AWS_ACCESS_KEY_ID")
        monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    else:
        request.getfixturevalue("s3_refusing")
        options.update(key="AKIAWRONGKEY", secret="TOKEN")
    with pytest.raises(PermissionError) as raised:
        karvo.open(url, storage_options=options)
    assert_names(raised, PermissionError, url)
    assert ("no credentials" if keys == "none" else "403") in str(raised.value)


def test_a_version_is_asked_for_by_its_id(s3, run):
    """The version id of the URL goes with every request; "null" is the
    version of an object put while versioning was off."""
    url = s3.put(run, "versioned")
    with karvo.open(url + "?versionId=null") as s, karvo.open(run) as local:
        np.testing.assert_array_equal(s[1], local[1])
    with pytest.raises(FileNotFoundError) as raised:
        karvo.open(url + "?versionId=no-such-version")
    assert_names(raised, FileNotFoundError, url)
    assert "NoSuchVersion" in str(raised.value)


@pytest.mark.parametrize("timeout", [0, -1, "10", float("nan"), True])
def test_a_timeout_that_is_not_seconds_is_refused(http_server, timeout):
    with pytest.raises(ValueError, match="timeout"):
        karvo.open(http_server.url_of("run"), storage_options={"timeout": timeout})


def test_the_clients_own_timeouts_and_retries_are_kept(http_server, run, monkeypatch):
    """What the storage options give the client is left as given; karvo
    fills in what they leave out."""
    import aiohttp
    from karvo._storage.sources import Remote
    shutil.copy(run, os.path.join(http_server.root, "run"))
    mine = aiohttp.ClientTimeout(total=123)
    remote = Remote(http_server.url_of("run"), {"client_kwargs": {"timeout": mine}})
    assert remote._fs.client_kwargs["timeout"] is mine
    remote = Remote(http_server.url_of("run"), {"timeout": 3})
    assert remote._fs.client_kwargs["timeout"].sock_read == 3 and remote.timeout == 3

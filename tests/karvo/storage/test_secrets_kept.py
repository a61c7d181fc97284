"""A URL's secrets (the password of its user info, a signature and a token in
its query string) open the object and are shown or kept nowhere else: not in
reprs, messages, Datasets, tables, references' attributes, the command's
output or exported files. The server refuses requests without the signature,
so what opens a file again (a pickle, a reopen, a chunk reference) shows
that the URL as given still travels there."""
import base64
import json
import os
import pickle
import re
import traceback
import zlib

import numpy as np
import pytest

import karvo
from command import has, karvo as run
from karvo_writer import single_spectrum_file
from xarray_files import series

SECRETS = ["PASSWORD", "SIG", "TOKEN"]
SIGNATURE = "X-Amz-Signature=SIG"


def leaked(output):
    """The secrets in output: text, or bytes (UTF-8, or UTF-32 as numpy stores text)."""
    if isinstance(output, str):
        return [s for s in SECRETS if s in output]
    return [s for s in SECRETS if s.encode() in output or s.encode("utf-32-le") in output]


@pytest.fixture
def env(http_server, tmp_path, monkeypatch, request):
    """The served files (a series, a single spectrum, notes that aren't
    spectra), env.url(kind) with the secrets, env.name(kind) as shown."""
    tag = re.sub(r"\W+", "-", request.node.name)
    names = {kind: f"secrets-{tag}-{kind}" for kind in ("run", "one", "notes")}
    series(os.path.join(http_server.root, names["run"]), n_spectra=4, num_points=8, title="a run")
    with open(os.path.join(http_server.root, names["one"]), "wb") as fh:
        fh.write(single_spectrum_file(values=[0.5 * j for j in range(8)]))
    with open(os.path.join(http_server.root, names["notes"]), "wb") as fh:
        fh.write(b"notes, not spectra\n" * 40)
    monkeypatch.setattr(http_server, "signature", SIGNATURE)

    class Env:
        server, tmp, patch = http_server, tmp_path, monkeypatch

        @staticmethod
        def url(kind):
            host = http_server.url_of(names[kind])[len("http://"):]
            return f"http://alice:PASSWORD@{host}?{SIGNATURE}&token=TOKEN"

        @staticmethod
        def name(kind):
            return http_server.url_of(names[kind])
    return Env


def _opened(env):
    out = []
    for kind in ("run", "one"):
        with karvo.open(env.url(kind)) as obj:
            out += [repr(obj), obj._repr_html_(), obj.path, repr(obj.to_xarray().attrs)]
    return out


def _engine(env):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")
    out = []
    for kind in ("run", "one"):
        with xr.open_dataset(env.url(kind), engine="karvo", file_coordinate=True, chunks={}) as ds:
            out += [repr(ds), ds._repr_html_(), repr(ds.attrs), repr(ds.encoding), repr(ds["file"].values)]
            out.append(repr(np.asarray(ds[next(iter(ds.data_vars))])))     # read through the URL as given
    return out


def _many(env):
    pytest.importorskip("dask")
    with karvo.open_mfdataset([env.url("run"), env.url("run")], chunks=2) as ds:
        out = [repr(ds), ds._repr_html_(), repr(ds.attrs), repr(ds["file"].values), repr(ds.spectra.values)]
    return out + [karvo.read_many([env.url("run"), env.url("run")])[2].to_csv()]


def _written(refs):
    """What references hold besides the chunks' locations: the metadata and
    the chunks written into them, decoded (their base64 could spell anything)."""
    for key, value in refs.items():
        if isinstance(value, str) and value.startswith("base64:"):
            data = base64.b64decode(value[len("base64:"):])
            zarray = json.loads(refs[key.rsplit("/", 1)[0] + "/.zarray"])
            yield zlib.decompress(data) if zarray["compressor"] else data
        elif isinstance(value, str):
            yield value


def _references(env):
    pytest.importorskip("xarray")
    refs = karvo.references(env.url("run"))["refs"]
    # the chunks keep the URL as given: they must fetch
    assert all(leaked(where) == SECRETS for where, *_ in (v for v in refs.values() if isinstance(v, list)))
    out = list(_written(refs))
    done = run("refs", env.url("run"), env.url("run"), "-o", env.tmp / "refs.json", "--redact")
    assert done.returncode == 0, done.stderr
    with open(env.tmp / "refs.json") as fh:
        refs = json.load(fh)["refs"]
    chunks = [v for v in refs.values() if isinstance(v, list)]
    assert chunks and {where for where, *_ in chunks} == {env.name("run")}
    return out + list(_written(refs)) + [done.stdout, done.stderr]


def _messages(env):
    out = []

    def refused(error, call):
        with pytest.raises(error) as raised:
            call()
        out.append("".join(traceback.format_exception(raised.value)))   # causes and all

    refused(karvo.FormatError, lambda: karvo.open(env.url("notes")))
    refused(karvo.FormatError, lambda: karvo.Spectrum(env.url("run")))
    with karvo.open(env.url("run")) as s:
        blob = pickle.dumps(s)
        env.patch.setattr(env.server, "failing", {"GET": 403, "HEAD": 403})
        refused(PermissionError, lambda: karvo.open(env.url("run")))
        refused(PermissionError, lambda: s[1])
        env.patch.setattr(env.server, "failing", {})
        run_path = os.path.join(env.server.root, env.name("run").rsplit("/", 1)[1])
        series(run_path + ".new", n_spectra=5, num_points=8)
        os.replace(run_path + ".new", run_path)                 # another object under the URL
        refused(karvo.FormatError, lambda: s[2])
        refused(karvo.FormatError, lambda: pickle.loads(blob))
        os.remove(run_path)
        refused(FileNotFoundError, lambda: s[3])
    return out


def _info(env):
    out = []
    for args in (["info", env.url("run")], ["info", "--json", env.url("run")],
                 ["info", env.url("run"), env.url("one")], ["info", env.url("notes")]):
        done = run(*args)
        out += [done.stdout, done.stderr]
    return out


def _export(env):
    formats = [f for f, needs in [("nc", "h5netcdf"), ("npz", "numpy"), ("parquet", "pyarrow"), ("csv", "numpy")]
               if has(needs)]
    out = []
    for fmt in formats:
        for sources in ([env.url("run")], [env.url("run"), env.url("run")]):
            target = env.tmp / f"out-{len(sources)}.{fmt}"
            done = run("export", *sources, "-o", target)
            assert done.returncode == 0, done.stderr
            out += [done.stdout + done.stderr, target.read_bytes()]
    return out


def _names(output, name):
    """Whether output names the file (bytes: its base name, as npz metadata has it)."""
    if isinstance(output, str):
        return name in output
    base = name.rsplit("/", 1)[1]
    return base.encode() in output or base.encode("utf-32-le") in output


@pytest.mark.parametrize("outputs", [_opened, _engine, _many, _references, _messages, _info, _export],
                         ids=lambda f: f.__name__.strip("_"))
def test_no_output_holds_a_secret(env, outputs):
    shown = outputs(env)
    assert [leaked(o) for o in shown] == [[] for _ in shown], next(o for o in shown if leaked(o))
    # nothing is lost with them: the file is named, by its URL without them
    assert any(_names(o, env.name("run")) for o in shown)


@pytest.mark.parametrize("given, shown", [
    ("https://alice:PASSWORD@host:8443/a/run?X-Amz-Signature=SIG&token=TOKEN#part", "https://host:8443/a/run"),
    ("simplecache::s3://alice:PASSWORD@bucket/run?versionId=TOKEN", "simplecache::s3://bucket/run"),
    ("zip://run::https://alice:PASSWORD@host/runs.zip?SIG", "zip://run::https://host/runs.zip"),
    ("http://alice:PASSWORD@[fe80::1]:8080/a@b/run?SIG", "http://[fe80::1]:8080/a@b/run"),
    ("runs/run?1@PASSWORD", "runs/run?1@PASSWORD"),          # a local path is shown as given
    (b"/data/run", "/data/run"),
])
def test_the_display_name_drops_user_info_query_and_fragment(given, shown):
    from karvo._storage.location import display_name
    assert display_name(given) == shown


def _old_pickle(s):
    """The pickle an earlier release made of s, naming the modules of that time."""
    class Old:
        def __reduce__(self):
            from karvo._core.opened import _unpickle_remote
            location = s._location
            return _unpickle_remote, (type(s), location.source, location.storage_options, "warn", location.identity)
    blob = pickle.dumps(Old(), protocol=0).replace(b"karvo._core.opened", b"karvo._opened") \
        .replace(b"karvo._storage.sources", b"karvo._sources")
    assert b"karvo._opened\n_unpickle_remote" in blob and b"karvo._sources\nObjectIdentity" in blob
    return blob


@pytest.mark.parametrize("form", ["pickle", "earlier-pickle", "dataset"])
def test_the_url_as_given_travels_and_opens_the_file(env, form):
    with karvo.open(env.url("run")) as s:
        expected = np.asarray(s)
        if form == "dataset":
            xr = pytest.importorskip("xarray")
            with xr.open_dataset(env.url("run"), engine="karvo", chunks={"spectrum": 2}) as ds:
                again = pickle.loads(pickle.dumps(ds)).spectra
        else:
            again = pickle.loads(pickle.dumps(s) if form == "pickle" else _old_pickle(s))
            assert again.path == env.name("run") and again.identity == s.identity
    np.testing.assert_array_equal(np.asarray(again), expected)

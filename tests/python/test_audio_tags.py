"""Tags and cover pictures on files and buffers, checked independently with
mutagen; the front-cover choice and the exact messages."""
import base64
import io
import os

import mutagen
import mutagen.flac
import mutagen.id3
import numpy as np
import pytest

from orvane import _audio

FORMATS = ["mp3", "wav", "aiff", "flac", "ogg", "opus", "m4a"]
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(200)) + b"\xff\xd9"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(64)


def fixture(tmp_path, ext):
    sr = 48000 if ext == "opus" else 44100
    x = (0.3 * np.sin(np.arange(sr // 10) * 0.05)).astype(np.float32)
    path = tmp_path / f"t.{ext}"
    _audio.save(str(path), x, sr, "wav" if ext == "wav" else ext)
    return path


def open_mutagen(src):
    f = mutagen.File(io.BytesIO(src) if isinstance(src, bytes) else str(src))
    assert f is not None
    return f


def mutagen_text(src, key):
    """One text tag through each format's own frames or atoms."""
    f = open_mutagen(src)
    tags = f.tags
    if isinstance(tags, mutagen.id3.ID3):
        frame = {"title": "TIT2", "artist": "TPE1", "album": "TALB"}[key]
        return "; ".join(tags[frame].text) if frame in tags else None
    if type(f).__name__ == "MP4":
        atom = {"title": "\xa9nam", "artist": "\xa9ART", "album": "\xa9alb"}[key]
        return "; ".join(tags[atom]) if tags and atom in tags else None
    vals = tags.get(key) if tags else None
    return "; ".join(vals) if vals else None


def mutagen_pictures(src):
    """(data, mime, type, description) of every picture, in stored order."""
    f = open_mutagen(src)
    tags = f.tags
    if isinstance(tags, mutagen.id3.ID3):
        return [(p.data, p.mime, int(p.type), p.desc) for p in tags.getall("APIC")]
    if isinstance(f, mutagen.flac.FLAC):
        return [(p.data, p.mime, p.type, p.desc) for p in f.pictures]
    if type(f).__name__ == "MP4":
        return [(bytes(c), {13: "image/jpeg", 14: "image/png"}[c.imageformat], 3, "")
                for c in (tags or {}).get("covr", [])]
    out = []
    for b64 in (tags or {}).get("metadata_block_picture", []):
        p = mutagen.flac.Picture(base64.b64decode(b64))
        out.append((p.data, p.mime, p.type, p.desc))
    return out


@pytest.mark.parametrize("ext", FORMATS)
def test_tags_round_trip(tmp_path, ext):
    path = fixture(tmp_path, ext)
    assert "title" not in _audio.tags(str(path))
    _audio.write_tags(str(path), {"Title": "Ünïcode; title", "artist": "X", "album": "Z"})
    assert mutagen_text(path, "title") == "Ünïcode; title"   # one value, not split
    assert mutagen_text(path, "artist") == "X"
    t = _audio.tags(str(path))
    assert (t["title"], t["artist"], t["album"]) == ("Ünïcode; title", "X", "Z")
    assert list(t) == sorted(t)
    _audio.write_tags(str(path), {"title": None})
    assert mutagen_text(path, "title") is None and mutagen_text(path, "album") == "Z"

    original = bytearray(path.read_bytes())
    before = bytes(original)
    out = _audio.write_tags_bytes(original, {"artist": "Y"})
    assert bytes(original) == before and isinstance(out, bytes)
    assert mutagen_text(out, "artist") == "Y" and mutagen_text(out, "album") == "Z"
    assert _audio.tags_bytes(out)["artist"] == "Y"
    assert listing(tmp_path) == [path.name]


@pytest.mark.parametrize("ext", FORMATS)
def test_cover_round_trip(tmp_path, ext):
    path = fixture(tmp_path, ext)
    assert _audio.cover(str(path)) is None
    _audio.write_cover(str(path), JPEG, description="front")
    desc = "" if ext == "m4a" else "front"       # MP4 cover atoms carry no description
    assert mutagen_pictures(path) == [(JPEG, "image/jpeg", 3, desc)]
    assert _audio.cover(str(path)) == (JPEG, "image/jpeg", desc)

    data = path.read_bytes()
    out = _audio.write_cover_bytes(data, PNG, "image/png")
    assert path.read_bytes() == data
    assert mutagen_pictures(out) == [(PNG, "image/png", 3, "")]
    assert _audio.cover_bytes(out) == (PNG, "image/png", "")
    assert _audio.cover_bytes(_audio.write_cover_bytes(out, None)) is None

    _audio.write_cover(str(path), None)
    assert mutagen_pictures(path) == [] and _audio.cover(str(path)) is None


def listing(d):
    return sorted(os.listdir(d))


def test_front_cover_choice(tmp_path):
    path = fixture(tmp_path, "flac")

    def store(*pics):
        f = mutagen.flac.FLAC(str(path))
        f.clear_pictures()
        for data, ptype in pics:
            p = mutagen.flac.Picture()
            p.data, p.type, p.mime, p.desc = data, ptype, "image/png", f"t{ptype}"
            f.add_picture(p)
        f.save()

    store((b"back", 4), (b"front", 3))
    assert _audio.cover(str(path)) == (b"front", "image/png", "t3")
    store((b"back", 4), (b"leaflet", 5))
    assert _audio.cover(str(path)) == (b"back", "image/png", "t4")


def test_multiple_values_and_odd_keys(tmp_path):
    path = fixture(tmp_path, "flac")
    f = mutagen.flac.FLAC(str(path))
    f["ARTIST"] = ["X", "Y"]
    f["TITLE"] = "A"
    f["COMMENT"] = [""]
    f.save()
    t = _audio.tags(str(path))
    assert t["artist"] == "X; Y" and t["title"] == "A" and "comment" not in t
    _audio.write_tags(str(path), {1: 2})
    assert mutagen.flac.FLAC(str(path))["1"] == ["2"]


def test_messages(tmp_path):
    missing = str(tmp_path / "missing.mp3")
    for fn in (_audio.tags, _audio.cover):
        with pytest.raises(RuntimeError) as e:
            fn(missing)
        assert str(e.value) == "orvane/tags: cannot open " + missing
    with pytest.raises(RuntimeError) as e:
        _audio.write_tags(missing, {"a": "b"})
    assert str(e.value) == "orvane/tags: cannot open " + missing
    junk = b"\x01\x02" * 500
    for call in (lambda: _audio.tags_bytes(junk), lambda: _audio.cover_bytes(junk),
                 lambda: _audio.write_tags_bytes(junk, {}),
                 lambda: _audio.write_cover_bytes(junk, None)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "orvane/tags: cannot read tags from buffer (unrecognised format)"
    with pytest.raises(RuntimeError, match="^orvane: empty buffer$"):
        _audio.tags_bytes(b"abc")
    path = fixture(tmp_path, "mp3")
    before = path.read_bytes()
    with pytest.raises(TypeError) as e:
        _audio.write_cover(str(path), bytearray(JPEG))
    assert str(e.value) == "Object of type 'bytearray' is not an instance of 'bytes'"
    assert path.read_bytes() == before
    with pytest.raises(TypeError):
        _audio.write_tags(str(path), [("a", "b")])

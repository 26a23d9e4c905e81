"""A small editor of Ogg pages for making fixtures out of real streams:
pages split into their fields, changed (flags, granule positions) and
joined back with their checksums made anew."""
import struct

_EOS = 0x04


def _crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else r << 1
        table.append(r & 0xFFFFFFFF)
    return table


_TABLE = _crc_table()


def crc(data):
    """The Ogg checksum (CRC-32, polynomial 0x04C11DB7, most significant bit
    first, no reflection, starting at 0)."""
    r = 0
    for b in data:
        r = ((r << 8) & 0xFFFFFFFF) ^ _TABLE[(r >> 24) ^ b]
    return r


class Page:
    def __init__(self, raw):
        self.flags = raw[5]
        self.granule = struct.unpack_from("<q", raw, 6)[0]
        self.serial, self.sequence = struct.unpack_from("<II", raw, 14)
        n = raw[26]
        self.lacing = raw[27:27 + n]
        self.body = raw[27 + n:]

    @property
    def eos(self):
        return bool(self.flags & _EOS)

    def raw(self):
        head = bytearray(b"OggS\x00" + bytes([self.flags]) +
                         struct.pack("<qIII", self.granule, self.serial, self.sequence, 0) +
                         bytes([len(self.lacing)]) + self.lacing)
        out = head + self.body
        struct.pack_into("<I", out, 22, crc(out))
        return bytes(out)


def pages(data):
    """The pages of whole Ogg bytes, in order."""
    out, pos = [], 0
    while pos < len(data):
        assert data[pos:pos + 4] == b"OggS", pos
        n = data[pos + 26]
        size = 27 + n + sum(data[pos + 27:pos + 27 + n])
        out.append(Page(data[pos:pos + size]))
        pos += size
    return out


def join(pages_):
    return b"".join(p.raw() for p in pages_)


def with_eos_at(data, k):
    """The stream with its k-th page (counted from the end when negative)
    marked as the end of the stream, the pages after it kept."""
    ps = pages(data)
    ps[k].flags |= _EOS
    return join(ps)


def shifted(data, by):
    """Every granule position but the "none" of -1 moved by `by` samples."""
    ps = pages(data)
    for p in ps:
        if p.granule != -1:
            p.granule += by
    return join(ps)


def opus_packet_samples(p):
    """Samples (at 48 kHz) an Opus packet decodes to, from its table of
    contents."""
    config, code = p[0] >> 3, p[0] & 3
    if config < 12:
        size = (480, 960, 1920, 2880)[config & 3]
    elif config < 16:
        size = (480, 960)[config & 1]
    else:
        size = (120, 240, 480, 960)[config & 3]
    return size * (1 if code == 0 else 2 if code < 3 else p[1] & 63)


def packets_ending(page):
    """The packets that start and end on the page (a page that goes on from
    the one before drops its first piece)."""
    out, cur, at = [], b"", 0
    whole = not page.flags & 0x01
    for n in page.lacing:
        cur += page.body[at:at + n]
        at += n
        if n < 255:
            if whole:
                out.append(cur)
            cur, whole = b"", True
    return out


def opus_start(data):
    """The granule position at which an Ogg Opus stream's first audio page's
    packets start (its granule less their samples)."""
    ps = pages(data)
    first = next(p for p in ps[2:] if p.granule != -1)
    return first.granule - sum(opus_packet_samples(q) for q in packets_ending(first))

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

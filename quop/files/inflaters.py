"""The decompressors of zip members, each asked for at most one chunk of output per call.

Every decompressor here has the interface of bz2's and lzma's:
decompress(data, max_length) returns at most max_length bytes and keeps the
rest of its input, with needs_input and eof. Raw deflate is inflated by
ISA-L (the isal package, whose IgzipDecompressor has that interface) where
it is installed, in about two thirds of zlib's time or less, and by zlib
elsewhere: the same bytes either way, the same errors caught. Both release
the GIL while they inflate, so members inflate on several threads at once
(see quop.files.unzip_threads).

The two inflaters differ on damaged streams (how many bytes a stream cut
short gives before it stops, which damaged headers each refuses), so a
member is whole only when every check holds whichever runs: its stream
ends, and ends exactly where its compressed size says, having given
exactly the bytes the member declares, with their CRC. A refusal of the
inflater running is the member's refusal.
"""
import bz2
import lzma
import zipfile
import zlib

from django.conf import settings

from .errors import ArchiveRefused

try:
    from isal import igzip_lib, isal_zlib
except ImportError:  # a platform without isal's wheels
    igzip_lib = isal_zlib = None

# "isal" or "zlib": which inflates raw deflate and computes the CRC-32s.
INFLATER = "zlib" if isal_zlib is None else "isal"
ERRORS = (zlib.error, lzma.LZMAError, OSError, EOFError) + ((isal_zlib.error,) if isal_zlib else ())


def crc32(data, value):
    return (isal_zlib if INFLATER == "isal" else zlib).crc32(data, value)


def refused(info, archive, why):
    return ArchiveRefused(f"member {info.filename!r} of {archive!r} {why}")


def unreadable(info, archive, why):
    return refused(info, archive, f"cannot be read ({why}); the archive is damaged or hostile")


# Members inflated in one call, from data read in one piece: at most this
# many bytes each way (see whole() and chunks()).
CHUNK = 1 << 16
# What a member inflated as it streams reads and gives at most per call:
# each call costs Python work and, on threads, a hand-over of the GIL, and
# 256 KiB still lies in a core's cache when the CRC and the write read it
# back.
STREAM_CHUNK = 1 << 18


class _Stored:
    needs_input = True
    eof = False
    unused_data = b""

    def decompress(self, data, max_length):
        return data


def _inflate():
    if INFLATER == "isal":
        return igzip_lib.IgzipDecompressor(igzip_lib.DECOMP_DEFLATE)
    return _ZlibInflate()


class _ZlibInflate:
    """zlib's raw deflate with the bz2 and lzma decompressors' interface."""

    def __init__(self):
        self._inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        self.needs_input = True

    @property
    def eof(self):
        return self._inflater.eof

    @property
    def unused_data(self):
        return self._inflater.unused_data

    def decompress(self, data, max_length):
        data = self._inflater.unconsumed_tail + data
        out = self._inflater.decompress(data, max_length)
        self.needs_input = not self._inflater.unconsumed_tail and len(out) < max_length
        return out


def _lzma(read, info, archive):
    """An LZMA decoder from the member's own header (version, properties size, properties)."""
    header = read(4)
    if len(header) != 4:
        raise unreadable(info, archive, "its LZMA header is cut short")
    size = int.from_bytes(header[2:4], "little")
    properties = read(size)
    if size != 5 or len(properties) != 5 or properties[0] >= 9 * 5 * 5:
        raise unreadable(info, archive, "its LZMA properties are not valid")
    model, dictionary = properties[0], int.from_bytes(properties[1:5], "little")
    # A dictionary never needs to be larger than all the output, and the
    # decoder allocates all of it at once.
    needed = max(min(dictionary, info.file_size), 4096)
    most = settings.QUOP_UNZIP_MAX_LZMA_DICTIONARY
    if needed > most:
        raise refused(
            info, archive,
            f"asks for an LZMA dictionary of {needed} bytes, more than "
            f"QUOP_UNZIP_MAX_LZMA_DICTIONARY={most}; the archive is refused",
        )
    lc, model = model % 9, model // 9
    lp, pb = model % 5, model // 5
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": needed, "lc": lc, "lp": lp, "pb": pb}]
    return lambda: lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters), needed


# Per method: (read, info, archive) -> (a function that makes the
# decompressor, the bytes of dictionary it will hold beyond a chunk's).
METHODS = {
    zipfile.ZIP_STORED: lambda read, info, archive: (_Stored, 0),
    zipfile.ZIP_DEFLATED: lambda read, info, archive: (_inflate, 0),
    zipfile.ZIP_BZIP2: lambda read, info, archive: (bz2.BZ2Decompressor, 0),
    zipfile.ZIP_LZMA: _lzma,
}


def _must_end(info):
    """Whether the member's stream carries its own end: deflate and bzip2 always, LZMA when marked."""
    if info.compress_type == zipfile.ZIP_LZMA:
        return bool(info.flag_bits & 0x2)
    return info.compress_type != zipfile.ZIP_STORED


def _check_end(decompressor, info, archive):
    """Refuse a stream that goes on past the member's data, or stops before it."""
    if decompressor.eof:
        if decompressor.unused_data:
            raise unreadable(info, archive, "its compressed stream ends before its data does")
    elif _must_end(info):
        raise unreadable(info, archive, "its compressed stream does not end where its data does")


def _check_whole(produced, crc, info, archive):
    if produced != info.file_size:
        raise unreadable(info, archive, f"it gives {produced} of the {info.file_size} bytes it declares")
    if crc != info.CRC:
        raise unreadable(info, archive, "its CRC does not match")


def _past(info, archive):
    return unreadable(info, archive, f"it inflates past the {info.file_size} bytes it declares")


def whole(data, info, archive):
    """The content of a stored or deflate member of at most CHUNK bytes, from all its data, checked."""
    if len(data) != info.compress_size:
        raise unreadable(info, archive, "its data is cut short")
    if info.compress_type == zipfile.ZIP_STORED:
        out = data
    else:
        decompressor = _inflate()
        try:
            out = decompressor.decompress(data, info.file_size + 1)
            if len(out) <= info.file_size and not decompressor.eof and not decompressor.needs_input:
                out += decompressor.decompress(b"", info.file_size + 1 - len(out))
        except ERRORS as error:
            raise unreadable(info, archive, error) from None
        if len(out) > info.file_size:
            raise _past(info, archive)
        _check_end(decompressor, info, archive)
    _check_whole(len(out), crc32(out, 0), info, archive)
    return out


def chunks(read, info, archive, shared):
    """The member's content, at most STREAM_CHUNK bytes at a time, checked as it comes and at its end.

    `read(most)` gives the member's next compressed bytes (b"" at their
    end); `shared` holds the LZMA dictionaries' budget (see quop.files.unzip_threads).
    """
    make, dictionary = METHODS[info.compress_type](read, info, archive)
    with shared.dictionary(dictionary):
        try:
            decompressor = make()
        except lzma.LZMAError as error:
            raise unreadable(info, archive, f"its LZMA properties are not valid: {error}") from None
        produced = 0
        crc = 0
        for out in _inflated(decompressor, read, info, archive):
            produced += len(out)
            if produced > info.file_size:
                raise _past(info, archive)
            crc = crc32(out, crc)
            yield out
        _check_end(decompressor, info, archive)
    if read(1):
        raise unreadable(info, archive, "its compressed stream ends before its data does")
    _check_whole(produced, crc, info, archive)


def _inflated(decompressor, read, info, archive):
    """What the decompressor gives for the member's data, chunk by chunk, until its end or the data's."""
    def inflate(chunk):
        try:
            return decompressor.decompress(chunk, STREAM_CHUNK)
        except ERRORS as error:
            raise unreadable(info, archive, error) from None

    while not decompressor.eof:
        if not decompressor.needs_input:
            out = inflate(b"")
        else:
            chunk = read(STREAM_CHUNK)
            if chunk:
                out = inflate(chunk)
            else:
                # The input is all in: drain what the decompressor still holds.
                out = inflate(b"")
                if not out:
                    return
        if out:
            yield out

"""The decompressors of zip members, each asked for at most one chunk of output per call.

Every decompressor here has the interface of bz2's and lzma's:
decompress(data, max_length) returns at most max_length bytes and keeps the
rest of its input, with needs_input and eof. Raw deflate is inflated by
ISA-L (the isal package, whose IgzipDecompressor has that interface) where
it is installed, in about two thirds of zlib's time or less, and by zlib
elsewhere: the same bytes either way, the same errors caught. Both release
the GIL while they inflate, so members inflate on several threads at once
(see quop.files.unzip_threads).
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


class _Stored:
    needs_input = True
    eof = False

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

"""The decoder of compress=true messages: each binary message is one zstd frame of an event's
JSON text, made with the server's dictionary, without content size or checksum. The dictionary
travels with this package and is checked by its ID when it is loaded."""

from __future__ import annotations

from importlib import resources

import zstandard

DICTIONARY_ID = 1447120468
DICTIONARY_MAGIC = b"\x37\xa4\x30\xec"


def check_dictionary(data: bytes, where: str = "dictionary") -> zstandard.ZstdCompressionDict:
    """The dictionary in `data`, once it is known to be the server's; ValueError otherwise."""
    if len(data) < 8:
        raise ValueError(f"{where}: {len(data)} bytes, too short for a zstd dictionary")
    if data[:4] != DICTIONARY_MAGIC:
        raise ValueError(f"{where}: not a zstd dictionary (no magic number)")
    found = int.from_bytes(data[4:8], "little")
    if found != DICTIONARY_ID:
        raise ValueError(f"{where}: dictionary ID {found}, the server's is {DICTIONARY_ID}")
    return zstandard.ZstdCompressionDict(data)


def package_dictionary() -> bytes:
    return resources.files(__package__).joinpath("vantrel-events.zdict").read_bytes()


class Decoder:
    """Turns one binary message into the event's JSON text (str)."""

    def __init__(self, dictionary: bytes | None = None):
        data = package_dictionary() if dictionary is None else dictionary
        self._dctx = zstandard.ZstdDecompressor(dict_data=check_dictionary(data))

    def decode(self, frame: bytes) -> str:
        obj = self._dctx.decompressobj()
        try:
            out = obj.decompress(frame)
        except zstandard.ZstdError as e:
            raise ValueError(f"compressed message of {len(frame)} bytes cannot be decompressed: {e}") from None
        if not obj.eof:
            raise ValueError(f"compressed message of {len(frame)} bytes cannot be decompressed: truncated frame")
        if obj.unused_data:
            raise ValueError(f"compressed message of {len(frame)} bytes: {len(obj.unused_data)} bytes after its frame")
        try:
            return out.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError(f"compressed message of {len(frame)} bytes: its content is not UTF-8") from None

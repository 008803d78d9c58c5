"""A subscription to vantrel-server's event stream, as an asyncio async iterator.

It always connects with requireHello=true and sends its filters as the first message, so that
long account lists never meet the URL's size limit. When a connection ends for a reason that may
pass it reconnects with full-jitter back-off (0.5 s doubling to 30 s) and resumes after the
greatest time_us it received; a resume that cannot be exact is announced by a Gap item before
the events that follow it. A refusal of the subscription itself (a close code the server uses
for a client's fault) ends the iteration with SubscriptionError.

A reader task does the reading, so that set_options() is answered whether or not the consumer
is iterating; it stops reading while the consumer is far behind (the server then treats
the connection as a slow reader, and the resume fills the hole), except while a change waits for
its acknowledgement."""

from __future__ import annotations

import asyncio
import collections
import json
import random
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Optional, Union

import websockets
import websockets.exceptions

from .decompress import Decoder

INITIAL_BACKOFF = 0.5  # seconds
MAX_BACKOFF = 30.0

# Close codes after which connecting again cannot help: the server refused what we sent.
FATAL_CLOSE_CODES = {
    1002: "protocol error",
    1003: "binary message refused",
    1007: "text is not UTF-8",
    1009: "options message too big",
    4400: "bad options",
    4429: "too many option changes",
}

# The reader stops while the consumer is this many items or bytes of events behind.
PAUSE_ITEMS = 8192
PAUSE_BYTES = 8 * 1024 * 1024

# A connection attempt that neither succeeds nor fails within this long is given up and retried.
OPEN_TIMEOUT = 10.0
CLOSE_TIMEOUT = 2.0


class SubscriptionError(Exception):
    """The subscription ended: `code` and `reason` of the server's close frame when it ended it."""

    def __init__(self, message: str, code: Optional[int] = None, reason: Optional[str] = None):
        super().__init__(message)
        self.code = code
        self.reason = reason


# --- what the iteration yields --------------------------------------------------------------

@dataclass(frozen=True)
class Event:
    """One event, in stream order; `raw` is its whole JSON document."""
    did: str
    time_us: int
    kind: str
    raw: dict = field(repr=False)


@dataclass(frozen=True)
class CommitEvent(Event):
    commit: dict = field(default_factory=dict)

    @property
    def collection(self) -> str:
        return self.commit.get("collection", "")


@dataclass(frozen=True)
class IdentityEvent(Event):
    identity: dict = field(default_factory=dict)


@dataclass(frozen=True)
class AccountEvent(Event):
    account: dict = field(default_factory=dict)


@dataclass(frozen=True)
class Ack:
    """The server's acknowledgement of an options message: counts of distinct values in force,
    the largest message it sends, and at seq 1 the answer to the connection's cursor."""
    seq: int
    wanted_collections: int
    wanted_dids: int
    max_message_bytes: int
    replay: Optional[str] = None


@dataclass(frozen=True)
class Open:
    """A connection opened (`attempt`: failed attempts before it since the last accepted one)."""
    url: str
    attempt: int


@dataclass(frozen=True)
class Replay:
    """The server accepted a connection's first options. `replay`: complete, truncated or none
    (no cursor asked, or no history on the server); `cursor`: the one asked for, or None."""
    replay: str
    cursor: Optional[int]
    ack: Ack


@dataclass(frozen=True)
class Switched:
    """A filter change took effect here: events before it were chosen by the previous filters."""
    ack: Ack


@dataclass(frozen=True)
class Gap:
    """Events may be missing before the ones that follow: the resume was `truncated`, the server
    keeps no history (`no-history`), or nothing had been received to resume after
    (`no-position`)."""
    reason: str
    cursor: Optional[int]


@dataclass(frozen=True)
class Reconnecting:
    """The connection ended (`code`, `reason`); the next one starts after `delay` seconds."""
    attempt: int
    delay: float
    code: int
    reason: str


Item = Union[Event, Open, Replay, Switched, Gap, Reconnecting]

_EVENT_TYPES = {"commit": (CommitEvent, "commit"), "identity": (IdentityEvent, "identity"),
                "account": (AccountEvent, "account")}


def make_event(doc: dict) -> Event:
    cls, key = _EVENT_TYPES.get(doc.get("kind"), (Event, None))
    fields = {"did": doc.get("did", ""), "time_us": doc.get("time_us"), "kind": doc.get("kind", ""), "raw": doc}
    if key is not None:
        fields[key] = doc.get(key) or {}
    return cls(**fields)


def backoff_delay(attempt: int, initial: float = INITIAL_BACKOFF, maximum: float = MAX_BACKOFF,
                  rand=random.random) -> float:
    """The delay before reconnection attempt `attempt` (0 first): uniform in
    [0, min(maximum, initial * 2**attempt))."""
    return rand() * min(maximum, initial * 2 ** min(attempt, 40))


def subscribe_url(url: str, compress: bool = False, cursor: Optional[int] = None) -> str:
    """The URL of a connection: `url`'s /subscribe (its path when it names one) with the query."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("ws", "wss"):
        raise ValueError(f"url must be ws:// or wss://, not {url}")
    path = parts.path if parts.path not in ("", "/") else "/subscribe"
    query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    query = [(k, v) for k, v in query if k not in ("requireHello", "compress", "cursor")]
    query.append(("requireHello", "true"))
    if compress:
        query.append(("compress", "true"))
    if cursor is not None:
        query.append(("cursor", str(cursor)))
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, urllib.parse.urlencode(query), ""))


_WIRE = {"wanted_collections": "wantedCollections", "wanted_dids": "wantedDids", "max_message_bytes": "maxMessageBytes"}


def options_message(filters: dict) -> str:
    """The options message for `filters`: a filter that is not set is not sent (no filter)."""
    doc: dict[str, Any] = {"type": "options"}
    for key, wire in _WIRE.items():
        if filters.get(key) is not None:
            doc[wire] = filters[key]
    return json.dumps(doc, separators=(",", ":"))


def _check_filters(filters: dict) -> None:
    for key in ("wanted_collections", "wanted_dids"):
        value = filters.get(key)
        if value is not None and (isinstance(value, str) or not all(isinstance(v, str) for v in value)):
            raise TypeError(f"{key} must be a list of strings")
    m = filters.get("max_message_bytes")
    if m is not None and (not isinstance(m, int) or isinstance(m, bool) or m <= 0):
        raise TypeError("max_message_bytes must be a positive integer")


def _ack(doc: dict) -> Ack:
    return Ack(seq=doc["seq"], wanted_collections=doc["wantedCollections"], wanted_dids=doc["wantedDids"],
               max_message_bytes=doc["maxMessageBytes"], replay=doc.get("replay"))


_KEEP: Any = object()


class _Connection:
    def __init__(self, cursor: Optional[int], resumed: bool):
        self.cursor = cursor
        self.resumed = resumed


class Subscription:
    """An async iterator of items (Event and its subclasses, Open, Replay, Switched, Gap,
    Reconnecting). Use `async with subscribe(...) as sub:` or call close()."""

    def __init__(self, url: str, *, wanted_collections=None, wanted_dids=None, max_message_bytes=None,
                 compress: bool = False, cursor: Optional[int] = None, reconnect: bool = True,
                 backoff: tuple[float, float] = (INITIAL_BACKOFF, MAX_BACKOFF)):
        if cursor is not None and (not isinstance(cursor, int) or isinstance(cursor, bool)):
            raise TypeError("cursor must be an integer (microseconds)")
        self.filters = {"wanted_collections": wanted_collections, "wanted_dids": wanted_dids,
                        "max_message_bytes": max_message_bytes}
        _check_filters(self.filters)
        self.filters = {k: (list(v) if isinstance(v, (list, tuple)) else v) for k, v in self.filters.items()}
        subscribe_url(url)  # checks the URL now
        self.url = url
        self.compress = compress
        self.reconnect = reconnect
        self.backoff = backoff
        self.initial_cursor = cursor
        self.last_time_us: Optional[int] = None  # the greatest time_us received
        self._decoder = Decoder() if compress else None
        self._items: collections.deque = collections.deque()  # (item, bytes of its message)
        self._queued_bytes = 0
        self._changed = asyncio.Event()  # set whenever items, the end or room appear
        self._failure: Optional[BaseException] = None
        self._closed = False
        self._ws = None
        self._sent = 0
        self._pending: list[list] = []  # [seq or None, future] of set_options() calls
        self._attempt = 0
        self._task = asyncio.get_running_loop().create_task(self._run())

    # --- the consumer's side ------------------------------------------------------------------

    def __aiter__(self):
        return self

    async def __anext__(self) -> Item:
        while True:
            if self._items:
                item, size = self._items.popleft()
                self._queued_bytes -= size
                self._changed.set()  # room for the reader
                return item
            if self._failure is not None:
                raise self._failure
            if self._closed:
                raise StopAsyncIteration
            self._changed.clear()
            await self._changed.wait()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()

    async def set_options(self, *, wanted_collections=_KEEP, wanted_dids=_KEEP, max_message_bytes=_KEEP) -> Ack:
        """Changes the filters on the open connection: a value given replaces the current one,
        None removes that filter, one not given stays. Returns the server's acknowledgement,
        which comes exactly at the switch point (a Switched item marks it in the iteration).
        While disconnected, the next connection makes the change and its first
        acknowledgement is returned."""
        if self._closed:
            raise SubscriptionError("the subscription is closed")
        changes = {k: v for k, v in (("wanted_collections", wanted_collections), ("wanted_dids", wanted_dids),
                                     ("max_message_bytes", max_message_bytes)) if v is not _KEEP}
        _check_filters(changes)
        for k, v in changes.items():
            self.filters[k] = list(v) if isinstance(v, (list, tuple)) else v
        future = asyncio.get_running_loop().create_future()
        entry = [None, future]
        self._pending.append(entry)
        ws = self._ws
        if ws is not None and self._sent > 0:
            self._sent += 1
            entry[0] = self._sent
            self._changed.set()  # the reader reads on until the acknowledgement
            try:
                await ws.send(options_message(self.filters))
            except websockets.exceptions.ConnectionClosed:
                pass  # the next connection carries the change
        return await future

    async def close(self) -> None:
        """Closes the connection; the iteration ends after the items already received."""
        if self._closed:
            return
        self._closed = True
        self._reject_pending(SubscriptionError("the subscription is closed"))
        self._changed.set()
        ws = self._ws
        if ws is not None:
            try:
                await asyncio.wait_for(ws.close(), CLOSE_TIMEOUT + 1)
            except (asyncio.TimeoutError, OSError):
                pass
        self._task.cancel()
        try:
            await self._task
        except asyncio.CancelledError:
            pass

    # --- the reader ----------------------------------------------------------------------------

    def _push(self, item: Item, size: int = 0) -> None:
        self._items.append((item, size))
        self._queued_bytes += size
        self._changed.set()

    def _reject_pending(self, error: BaseException) -> None:
        pending, self._pending = self._pending, []
        for _, future in pending:
            if not future.done():
                future.set_exception(error)
                future.exception()  # retrieved: a caller that gave up does not leave a warning

    def _fail(self, error: BaseException) -> None:
        if self._closed:
            return
        self._failure = error
        self._closed = True
        self._reject_pending(error)
        self._changed.set()

    def _cursor(self) -> Optional[int]:
        return self.last_time_us + 1 if self.last_time_us is not None else self.initial_cursor

    async def _room(self) -> None:
        """Waits while the consumer is far behind and no change awaits its acknowledgement."""
        while ((len(self._items) >= PAUSE_ITEMS or self._queued_bytes >= PAUSE_BYTES)
               and not any(seq is not None for seq, _ in self._pending)):
            if self._closed:
                return
            self._changed.clear()
            await self._changed.wait()

    async def _run(self) -> None:
        connections = 0
        while not self._closed:
            conn = _Connection(self._cursor(), connections > 0)
            url = subscribe_url(self.url, self.compress, conn.cursor)
            code, reason = 1006, ""
            try:
                async with websockets.connect(url, max_size=None, compression=None, open_timeout=OPEN_TIMEOUT,
                                              close_timeout=CLOSE_TIMEOUT) as ws:
                    connections += 1
                    self._ws = ws
                    self._push(Open(url, self._attempt))
                    self._sent = 1
                    for entry in self._pending:
                        entry[0] = 1  # the first message carries every change made so far
                    await ws.send(options_message(self.filters))
                    async for message in ws:
                        self._message(message, conn)
                        await self._room()
                code, reason = ws.close_code or 1005, ws.close_reason or ""
            except websockets.exceptions.ConnectionClosed as e:
                code = e.rcvd.code if e.rcvd is not None else 1006
                reason = e.rcvd.reason if e.rcvd is not None else "connection lost"
            except websockets.exceptions.InvalidStatusCode as e:
                reason = f"handshake answered {e.status_code}"
            except (OSError, asyncio.TimeoutError, websockets.exceptions.InvalidHandshake) as e:
                reason = f"cannot connect: {e}" if str(e) else f"cannot connect: {type(e).__name__}"
            except (ValueError, KeyError, TypeError) as e:  # a message that is not what the server sends
                self._ws = None
                self._fail(SubscriptionError(f"bad message from the server: {e}"))
                return
            finally:
                self._ws = None
            if self._closed:
                return
            if code in FATAL_CLOSE_CODES:
                self._fail(SubscriptionError(
                    f"the server closed the subscription: {code} {reason or FATAL_CLOSE_CODES[code]}", code, reason))
                return
            if not self.reconnect:
                self._closed = True
                self._reject_pending(SubscriptionError(f"the connection ended ({code} {reason})", code, reason))
                self._changed.set()
                return
            for entry in self._pending:
                entry[0] = None  # changes sent on the lost connection ride on the next one
            delay = backoff_delay(self._attempt, *self.backoff)
            self._attempt += 1
            self._push(Reconnecting(self._attempt, delay, code, reason))
            await asyncio.sleep(delay)

    def _message(self, message: Union[str, bytes], conn: _Connection) -> None:
        if isinstance(message, bytes):
            if self._decoder is None:
                raise ValueError("a binary message on a subscription without compress")
            message = self._decoder.decode(message)
        doc = json.loads(message)
        if doc.get("kind") == "options_ack":
            self._acknowledged(_ack(doc), conn)
            return
        t = doc.get("time_us")
        if isinstance(t, int) and (self.last_time_us is None or t > self.last_time_us):
            self.last_time_us = t
        self._push(make_event(doc), len(message))

    def _acknowledged(self, ack: Ack, conn: _Connection) -> None:
        if ack.seq == 1:
            self._attempt = 0
            replay = ack.replay or "none"
            self._push(Replay(replay, conn.cursor, ack))
            if conn.cursor is not None and replay != "complete":
                self._push(Gap("truncated" if replay == "truncated" else "no-history", conn.cursor))
            elif conn.resumed and conn.cursor is None:
                self._push(Gap("no-position", None))
        else:
            self._push(Switched(ack))
        done = [e for e in self._pending if e[0] is not None and e[0] <= ack.seq]
        self._pending = [e for e in self._pending if not (e[0] is not None and e[0] <= ack.seq)]
        for _, future in done:
            if not future.done():
                future.set_result(ack)


def subscribe(url: str, **options) -> Subscription:
    """Subscribes to the stream at `url` (ws://host:port, or a URL of /subscribe); call from a
    running event loop. Options: wanted_collections, wanted_dids, max_message_bytes (the
    filters, changeable later with set_options), compress (binary zstd messages, decompressed
    here), cursor (time_us to start from, with a history on the server), reconnect (default
    True), backoff ((initial, maximum) seconds)."""
    return Subscription(url, **options)

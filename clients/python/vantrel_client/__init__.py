"""vantrel_client: a subscriber of vantrel-server for asyncio.

    import asyncio
    from vantrel_client import subscribe, Event

    async def main():
        async with subscribe("ws://127.0.0.1:6008", wanted_collections=["app.example.feed.post"]) as sub:
            async for item in sub:
                if isinstance(item, Event):
                    print(item.time_us, item.did)

    asyncio.run(main())
"""

from .decompress import DICTIONARY_ID, Decoder, check_dictionary
from .subscription import (FATAL_CLOSE_CODES, Ack, AccountEvent, CommitEvent, Event, Gap, IdentityEvent, Item, Open,
                           Reconnecting, Replay, Subscription, SubscriptionError, Switched, backoff_delay,
                           options_message, subscribe, subscribe_url)

__all__ = [
    "DICTIONARY_ID", "Decoder", "check_dictionary", "FATAL_CLOSE_CODES", "Ack", "AccountEvent", "CommitEvent",
    "Event", "Gap", "IdentityEvent", "Item", "Open", "Reconnecting", "Replay", "Subscription", "SubscriptionError",
    "Switched", "backoff_delay", "options_message", "subscribe", "subscribe_url",
]

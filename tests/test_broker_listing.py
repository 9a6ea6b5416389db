"""What a reader of the embedded broker's folder takes next.

A listing looks only at names it has not seen before, so these cases are
the ways a name can come back or go stale between two listings: a
message given back older than the ones waiting, a message another reader
held and gave back, and a message that expired while it waited.
"""
import os
from pathlib import Path

import pytest

from quop.broker import folder as broker_folder
from quop.broker.folder import Listing


def message(path, written, queue="quop"):
    name = f"{written}_000000abcd.{queue}.msg"
    (path / name).write_text("{}")
    return name


def never(queue, written):
    return False


def take(listing, queue, expired=never):
    """The next name of `queue`, moved out of the folder as a reader takes it."""
    name = listing.next(queue, expired)
    if name is not None:
        taken = Path(listing.folder) / "taken"
        taken.mkdir(exist_ok=True)
        os.rename(Path(listing.folder) / name, taken / name)
    return name


def test_a_message_given_back_comes_before_the_newer_ones_waiting(tmp_path):
    listing = Listing(str(tmp_path))
    first, second, third = (message(tmp_path, written) for written in (1000, 2000, 3000))
    assert take(listing, "quop") == first
    # Its pool process died: the message is back under its own name, while the others wait.
    os.rename(tmp_path / "taken" / first, tmp_path / first)
    listing.stale = True
    assert listing.next("control", never) is None  # an empty queue lists again
    assert [take(listing, "quop") for _ in range(4)] == [first, second, third, None]


def test_a_message_another_reader_held_and_gave_back_is_seen_again(tmp_path):
    listing = Listing(str(tmp_path))
    name = message(tmp_path, 1000)
    listing.refresh(never)
    os.rename(tmp_path / name, tmp_path / "held-elsewhere")
    assert listing.next("quop", never) == name  # its take fails: another reader has it
    os.rename(tmp_path / "held-elsewhere", tmp_path / name)
    listing.stale = True
    assert listing.next("quop", never) == name


def test_new_messages_of_each_queue_arrive_in_order_between_listings(tmp_path):
    listing = Listing(str(tmp_path))
    names = [message(tmp_path, 1000), message(tmp_path, 1500, "other")]
    assert take(listing, "quop") == names[0]
    later = [message(tmp_path, written) for written in (3000, 2000)]
    listing.stale = True
    assert take(listing, "quop") == later[1]
    assert take(listing, "other") == names[1]
    assert take(listing, "quop") == later[0]
    assert take(listing, "quop") is None


@pytest.mark.parametrize("how", ["at its take", "at a later sweep of every name"])
def test_a_message_that_expired_while_it_waited_is_deleted_not_taken(tmp_path, monkeypatch, how):
    listing = Listing(str(tmp_path))
    old = message(tmp_path, 1000, "replies")
    kept = message(tmp_path, 1000)
    expired_queues = set()

    def expired(queue, written):
        return queue in expired_queues

    assert take(listing, "quop", expired) == kept
    expired_queues.add("replies")
    if how == "at its take":
        assert listing.next("replies", expired) is None
    else:
        # Nobody reads "replies"; another queue's listing still clears it.
        monkeypatch.setattr(broker_folder, "SWEEP_EVERY", 0.0)
        listing.stale = True
        assert take(listing, "quop", expired) is None
    assert not (tmp_path / old).exists()

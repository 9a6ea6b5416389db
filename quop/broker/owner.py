"""Who holds a message of the embedded broker: an owner in ".taken" (see quop.owners).

Each consuming connection is an owner, "<folder>/.taken/<id>/", holding the
messages it took and the lock that says it lives; its bell and the markers
of the queues it declared carry its id.
"""
import re

from .. import owners

TAKEN = ".taken"
# An owner's folder as versions before owner locks named it ("<pid>-<start>@<host>"):
# it has no lock, so its messages are returned.
OLD_OWNER = re.compile(r"\d{1,10}-\d{1,20}@[A-Za-z0-9._-]{1,64}\Z", re.ASCII)


def is_owner(name):
    return bool(owners.ID.match(name) or OLD_OWNER.match(name))


def owner_of(name):
    """The owner part of a name "<owner>" or "<owner>~<anything>"."""
    return name.partition("~")[0]


def owner_folder(folder, owner):
    return f"{folder}/{TAKEN}/{owner}"


def owner_alive(folder, owner):
    """True or False for an owner of the broker's `folder`, None for a name that is no owner."""
    if not is_owner(owner):
        return None
    return owners.alive(owner_folder(folder, owner))

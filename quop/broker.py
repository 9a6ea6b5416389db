"""The embedded broker: Kombu's filesystem transport, with messages that appear whole.

Kombu's own writer creates a message file under its final name and fills it
afterwards. A worker polling the folder can take the file in between: it
reads nothing, the message is lost, and the worker's consumer stops on the
empty JSON ("Unrecoverable error: JSONDecodeError"). The faster a worker
polls, and the larger the message, the likelier. Here a message is written
under a name the readers skip and renamed into place when complete: a rename
within one folder is atomic, so a reader sees all of it or nothing.
"""
import os
import uuid
from time import monotonic

from kombu.exceptions import ChannelError
from kombu.transport import filesystem
from kombu.utils.encoding import str_to_bytes
from kombu.utils.json import dumps


class Channel(filesystem.Channel):
    def _put(self, queue, payload, **kwargs):
        folder = self.data_folder_out
        # Kombu's name: readers sort by the leading milliseconds and pick
        # their queue's messages by the ".<queue>.msg" ending.
        name = "{}_{}.{}.msg".format(int(round(monotonic() * 1000)), uuid.uuid4(), queue)
        # A leading dot and no ".msg": no queue's reader takes it.
        partial = os.path.join(folder, f".{uuid.uuid4().hex}.part")
        try:
            with open(partial, "xb") as out:
                out.write(str_to_bytes(dumps(payload)))
            os.rename(partial, os.path.join(folder, name))
        except OSError as error:
            try:
                os.unlink(partial)
            except OSError:
                pass
            raise ChannelError(f"Cannot add file {name!r} to directory {folder!r}: {error}") from error


class Transport(filesystem.Transport):
    Channel = Channel

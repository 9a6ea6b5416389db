"""The embedded broker: Kombu's filesystem transport, with messages that appear whole.

Kombu's own writer creates a message file under its final name and fills it
afterwards. A worker polling the folder can take the file in between: it
reads nothing, the message is lost, and the worker's consumer stops on the
empty JSON ("Unrecoverable error: JSONDecodeError"). The faster a worker
polls, and the larger the message, the likelier. Here a message is written
under a name the readers skip and renamed into place when complete: a rename
within one folder is atomic, so a reader sees all of it or nothing.

Kombu's reader takes a message by moving it to the system's temporary
folder; where that is another file system (a tmpfs /tmp) the move is a copy
under one shared name, so two workers on one folder could read each other's
half-copied files. Here a reader takes a message by renaming it into a
hidden folder beside the messages: one reader wins, the others move on.
"""
import os
import uuid
from queue import Empty
from time import monotonic

from kombu.exceptions import ChannelError
from kombu.transport import filesystem
from kombu.utils.encoding import bytes_to_str, str_to_bytes
from kombu.utils.json import dumps, loads

# Where a reader puts a message it has taken; its leading dot keeps the
# folder out of every queue.
TAKEN = ".taken"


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

    def _get(self, queue):
        if self.store_processed:
            return super()._get(queue)
        folder = self.data_folder_in
        taken = os.path.join(folder, TAKEN)
        wanted = f"{queue}.msg"
        for name in sorted(os.listdir(folder)):
            # "<milliseconds>_<uuid>.<queue>.msg": the queue is all after the first dot.
            if name.partition(".")[2] != wanted:
                continue
            mine = os.path.join(taken, name)
            if not self._take(os.path.join(folder, name), mine, taken):
                continue  # another reader took it first
            try:
                with open(mine, "rb") as message:
                    payload = message.read()
                os.unlink(mine)
            except OSError as error:
                raise ChannelError(f"Cannot read file {mine!r} from queue.") from error
            return loads(bytes_to_str(payload))
        raise Empty()

    @staticmethod
    def _take(source, target, taken):
        """Rename `source` to `target`; False when it is no longer there."""
        for _ in range(2):
            try:
                os.rename(source, target)
                return True
            except FileNotFoundError:
                if os.path.isdir(taken):
                    return False
                # The first take of this folder, or someone removed it.
                os.makedirs(taken, exist_ok=True)
            except OSError as error:
                raise ChannelError(f"Cannot take file {source!r} from queue: {error}") from error
        return False


class Transport(filesystem.Transport):
    Channel = Channel

"""What a worker on the project's Redis transport checks and says as it starts."""
import logging
import os

from kombu.exceptions import OperationalError

logger = logging.getLogger(__name__)

# LMOVE and SET ... GET, with which dead owners are swept and leases renewed.
OLDEST = (6, 2)


def version_refused(text):
    """The line that refuses a Redis server of this version, or None if it will do."""
    try:
        found = tuple(int(part) for part in text.split(".")[:2])
    except ValueError:
        return None  # a server that names itself otherwise answers for itself at the first take
    if found >= OLDEST:
        return None
    return (f"the Redis server of CELERY_BROKER_URL runs Redis {text}; the project's Redis transport "
            f"needs Redis {'.'.join(map(str, OLDEST))} or newer: upgrade it, or set "
            "QUOP_REDIS_TRANSPORT=kombu for Kombu's own transport")


def server_version(info):
    """redis_version from INFO, parsed by the client or not."""
    if isinstance(info, dict):
        return str(info.get("redis_version", ""))
    text = info.decode(errors="replace") if isinstance(info, bytes) else str(info)
    for line in text.splitlines():
        if line.startswith("redis_version:"):
            return line.partition(":")[2].strip()
    return ""


def check_the_server(app):
    """Refuse to start, in one line, on a server too old for the take; be silent if it cannot be reached.

    An unreachable broker is the consumer's to retry and report, as on any
    transport.
    """
    connection = app.connection_for_read()
    try:
        connection.ensure_connection(max_retries=1)
        text = server_version(connection.default_channel.client.info("server"))
    except (OperationalError, *connection.connection_errors):
        return
    finally:
        connection.release()
    line = version_refused(text)
    if line is not None:
        raise SystemExit(line)


def say_what_is_ignored():
    if "QUOP_REDIS_VISIBILITY_TIMEOUT" in os.environ:
        logger.warning("QUOP_REDIS_VISIBILITY_TIMEOUT has no effect on the project's Redis transport: "
                       "a dead worker's tasks come back once its lease (QUOP_REDIS_LEASE) runs out, and a "
                       "task runs as long as its worker lives; unset it (it applies only with QUOP_REDIS_TRANSPORT=kombu)")

"""Task messages that a broker refused are sent again.

With publisher confirms, a RabbitMQ node answers a send with a nack when it
could not take the message, as while a quorum queue elects a new leader
after losing the old one. Kombu retries a lost connection (to the next URL
of the failover list) but raises on a nack at once; here the send is tried
again after a pause, long enough for an election, so that a send that
returns is on a majority of the nodes and one that fails says why.
"""
import logging
import time

from amqp.exceptions import MessageNacked
from kombu.exceptions import OperationalError

from ..monitor.redact import MaskingAMQP
from ..results.taskids import PlainIdsAMQP
from .tls import HostCheckingConnection

# About ten seconds in all: elections take well under one.
NACK_RETRIES = 20
NACK_PAUSE = 0.5
logger = logging.getLogger(__name__)


def refused(error):
    """True when `error` is Kombu's wrapping of a broker's nack."""
    return isinstance(error, OperationalError) and isinstance(error.__cause__, MessageNacked)


class ConfirmingAMQP(PlainIdsAMQP, MaskingAMQP):
    """The application's message builder and sender: plain task ids, masked argument texts, nacks retried."""

    # Every connection of the application: amqps:// nodes checked against their own names.
    Connection = HostCheckingConnection

    def _create_task_sender(self):
        send = super()._create_task_sender()

        def send_task_message(producer, name, message, **options):
            for attempt in range(NACK_RETRIES):
                try:
                    return send(producer, name, message, **options)
                except OperationalError as error:
                    if not refused(error) or attempt == NACK_RETRIES - 1:
                        raise
                    logger.warning("the broker refused task %s (a nack); sending it again", name)
                time.sleep(NACK_PAUSE)

        return send_task_message

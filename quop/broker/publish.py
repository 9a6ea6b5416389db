"""Task messages that a broker refused are sent again, or refused with the reason.

With publisher confirms, a RabbitMQ node answers a send with a nack when it
could not take the message, as while a quorum queue elects a new leader
after losing the old one. Kombu retries a lost connection (to the next URL
of the failover list) but raises on a nack at once; here the send is tried
again after a pause, long enough for an election, so that a send that
returns is on a majority of the nodes.

A queue at its length limit with `overflow: reject-publish` (a policy's
max-length, or the queue's x-max-length) nacks every send, and a nack
carries no reason. So after a nack the sender asks the node about the
queue (a passive declare): one that answers with messages or consumers has
a leader, and refuses for its own reason, its length limit; it is tried
for one second more, then the send fails with QueueRefused, which names
the queue and the reason. Only a queue that answers with nothing (no leader to
count them) gets the whole election's time.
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
# Tries for a queue that answers: a second's worth, for a leader that has just come up.
ANSWERING_RETRIES = 3
logger = logging.getLogger(__name__)


class QueueRefused(OperationalError):
    """RabbitMQ refused a task message (nacks) at every try; the message says which queue and why."""

    # Shown as its one line (see quop.one_line_errors), not as a broker out of reach.
    quop_refusal = True


def refused(error):
    """True when `error` is Kombu's wrapping of a broker's nack."""
    return isinstance(error, OperationalError) and isinstance(error.__cause__, MessageNacked)


def queue_of(amqp, options):
    """The name of the queue a task message with these send options goes to."""
    queue = options.get("queue")
    if isinstance(queue, str):
        return queue
    if queue is not None:
        return queue.name
    if options.get("exchange") is None:
        return amqp.default_queue.name
    return options.get("routing_key")


def queue_counts(connection, queue):
    """(messages, consumers) that the broker reports for `queue`, or None when it does not answer."""
    channel = None
    try:
        channel = connection.channel()
        declared = channel.queue_declare(queue, passive=True)
        return declared.message_count, declared.consumer_count
    except Exception:  # noqa: BLE001 (no such queue, no leader, the connection gone)
        return None
    finally:
        if channel is not None:
            try:
                channel.close()
            except Exception:  # noqa: BLE001 (closed by the broker already)
                pass


def reason(queue, vhost, tries, counts):
    where = f"queue {queue!r} (virtual host {vhost!r})"
    said = f"RabbitMQ refused the task message for {where} at each of {tries} tries (a nack)"
    if counts and any(counts):
        messages, consumers = counts
        return (f"{said}: the queue holds {messages} messages with {consumers} consumers and takes no "
                "more, so it is at its length limit (max-length or max-length-bytes with overflow "
                "reject-publish, from a policy or the queue's arguments; see rabbitmqctl list_policies "
                "and list_queues name messages arguments): let the workers drain it, or raise or remove "
                "the limit")
    return (f"{said}: the queue had no leader to take it (its nodes lost, or a majority of them) or is "
            "at a length limit of 0; see rabbitmqctl list_queues name leader messages and list_policies")


class ConfirmingAMQP(PlainIdsAMQP, MaskingAMQP):
    """The application's message builder and sender: plain task ids, masked argument texts, nacks retried."""

    # Every connection of the application: amqps:// nodes checked against their own names.
    Connection = HostCheckingConnection

    def _create_task_sender(self):
        send = super()._create_task_sender()

        def send_task_message(producer, name, message, **options):
            allowed = NACK_RETRIES
            tries = 0
            while True:
                tries += 1
                try:
                    return send(producer, name, message, **options)
                except OperationalError as error:
                    if not refused(error):
                        raise
                    queue = queue_of(self, options)
                    counts = queue_counts(producer.connection, queue)
                    if counts and any(counts):
                        allowed = min(allowed, ANSWERING_RETRIES)
                    if tries >= allowed:
                        raise QueueRefused(reason(queue, producer.connection.virtual_host, tries, counts)) \
                            from error
                    logger.warning("the broker refused task %s for queue %r (a nack); sending it again",
                                   name, queue)
                time.sleep(NACK_PAUSE)

        return send_task_message

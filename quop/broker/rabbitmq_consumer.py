"""The worker's consumer on RabbitMQ: back to work at once after a lost node.

Without Celery's native delayed delivery: that step runs each time the
consumer (re)connects, and connects to every URL of the failover list to
declare its exchanges: with one node of the list down it retries that node
for about seventeen seconds while the consumer takes no task. The project
sends no task with an ETA or countdown, and its direct exchange is one the
step cannot serve anyway.

A channel error while the consumer starts again after a lost connection
starts it once more, for a while, where Celery stops the worker. The node
that died held the worker's remote-control queue (transient, and exclusive
in Celery 5.7); the other nodes delete it a few milliseconds after they see
the node go, and a worker that fails over quicker than that declares the
same name in the middle of the deletion: NOT_FOUND on the bind, or the
mailbox in use. Every worker of the lost node stopped so, and the tasks
stayed in the queue with no one to run them. A channel error at the first
start, or long after the loss, is a refusal that lasts (a queue declared
with other arguments, a permission) and stops the worker as before.
"""
import logging
import time

from amqp.exceptions import AccessRefused
from celery.worker.consumer import Consumer as CeleryConsumer
from kombu.exceptions import InconsistencyError

DELAYED_DELIVERY = "celery.worker.consumer.delayed_delivery:DelayedDelivery"
# How long after a lost connection a channel error starts the consumer again:
# a lost node's queues are gone in milliseconds, under load in a few seconds.
AFTER_A_LOSS = 30.0
logger = logging.getLogger(__name__)


class Consumer(CeleryConsumer):
    class Blueprint(CeleryConsumer.Blueprint):
        default_steps = [step for step in CeleryConsumer.Blueprint.default_steps
                         if step != DELAYED_DELIVERY]

    lost_at = None

    # Celery's loop takes connection_errors + channel_errors as what starts
    # the consumer again when broker_channel_error_retry is on (the settings
    # turn it on): the channel errors count only for a while after a loss.
    @property
    def channel_errors(self):
        if self.lost_at is None or time.monotonic() - self.lost_at > AFTER_A_LOSS:
            return ()
        # Kombu's mailbox raises InconsistencyError for a queue in use (405).
        return (*self._channel_errors, InconsistencyError)

    @channel_errors.setter
    def channel_errors(self, errors):
        self._channel_errors = tuple(errors)

    def on_connection_error_after_connected(self, exc):
        if isinstance(exc, self.connection_errors):
            self.lost_at = time.monotonic()
        else:
            logger.warning("%r, in the consumer's start after a lost connection, as while the broker "
                           "removes a lost node's queues: starting again", exc)
        return super().on_connection_error_after_connected(exc)

    def ensure_connected(self, conn):
        """A login the broker refuses stops the worker in one line that says what to change,
        not in Celery's "Unrecoverable error" and its traceback (nothing retries it)."""
        try:
            return super().ensure_connected(conn)
        except AccessRefused as error:
            from quop.one_line_errors import setting_error_line
            # Celery's worker stops cleanly on SystemExit, and exits with its text.
            raise SystemExit(setting_error_line(error)) from None

"""The worker's consumer on RabbitMQ, without Celery's native delayed delivery.

That step runs each time the consumer (re)connects, and connects to every
URL of the failover list to declare its exchanges: with one node of the
list down it retries that node for about seventeen seconds while the
consumer takes no task. The project sends no task with an ETA or countdown,
and its direct exchange is one the step cannot serve anyway.
"""
from amqp.exceptions import AccessRefused
from celery.worker.consumer import Consumer as CeleryConsumer

DELAYED_DELIVERY = "celery.worker.consumer.delayed_delivery:DelayedDelivery"


class Consumer(CeleryConsumer):
    class Blueprint(CeleryConsumer.Blueprint):
        default_steps = [step for step in CeleryConsumer.Blueprint.default_steps
                         if step != DELAYED_DELIVERY]

    def ensure_connected(self, conn):
        """A login the broker refuses stops the worker in one line that says what to change,
        not in Celery's "Unrecoverable error" and its traceback (nothing retries it)."""
        try:
            return super().ensure_connected(conn)
        except AccessRefused as error:
            from quop.one_line_errors import setting_error_line
            # Celery's worker stops cleanly on SystemExit, and exits with its text.
            raise SystemExit(setting_error_line(error)) from None

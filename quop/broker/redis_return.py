"""Redis: a worker looks for the messages of dead workers every few seconds.

Kombu's Redis transport hands a message out again once it has been taken and
not acknowledged for the visibility timeout (QUOP_REDIS_VISIBILITY_TIMEOUT),
but a worker looks for such messages only every tenth round of ten seconds
(Kombu 5.5 and 5.6; 5.7 can be told otherwise, older ones cannot): a killed
worker's tasks waited the timeout and up to 100 s more. This consumer step
looks every LOOK_EVERY seconds, through the transport's own sweep, which a
lock in Redis keeps to one worker at a time.
"""
from celery import bootsteps
from celery.worker.consumer.tasks import Tasks

LOOK_EVERY = 10.0


class ReturnUnacknowledged(bootsteps.StartStopStep):
    requires = (Tasks,)

    def __init__(self, consumer, **kwargs):
        super().__init__(consumer, **kwargs)
        self.timer = None

    def start(self, consumer):
        channel = consumer.task_consumer.channel
        if consumer.connection.transport.driver_type != "redis":
            return
        qos = channel.qos

        def look():
            # interval=1: every call looks, rather than every tenth.
            qos.restore_visible(num=channel.unacked_restore_limit, interval=1)
        self.timer = consumer.timer.call_repeatedly(LOOK_EVERY, look)

    def stop(self, consumer):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    shutdown = stop

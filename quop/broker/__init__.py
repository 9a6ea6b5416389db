"""What the project adds to its brokers.

The embedded broker is `quop.broker:Transport`, the name the settings and the
worker's banner give it (transport, folder, bell, owner); the rest adapts
Celery to the server brokers: sends that RabbitMQ refused tried again
(publish), the worker's consumer on a RabbitMQ failover list
(rabbitmq_consumer), and Redis's transport, which loses no taken message
(redis).
"""
from .transport import Transport

__all__ = ["Transport"]

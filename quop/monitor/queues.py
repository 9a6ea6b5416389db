"""How many messages wait in each queue, on every broker: what Flower's Broker tab shows.

Flower reads queue lengths from RabbitMQ's management API (when one is
running on port 15672, or named by --broker-api) or from Redis's lists, and
knows no other transport: on the embedded broker its tab is a 404. Here each
queue is declared passively through the application's own connection, which
every Kombu transport answers with the messages ready to be taken (RabbitMQ
adds its consumers), so the tab works alike on the embedded broker, Redis
and RabbitMQ, through the transport that checks every connection. Messages
taken and not yet acknowledged are not counted.
"""
from kombu.exceptions import OperationalError
from kombu.transport import virtual

# Seconds to wait for the broker, so that the page answers when it is down.
CONNECT_TIMEOUT = 2.0


class BrokerUnreachable(Exception):
    """The broker did not answer; the message says so in one line."""


def queue_lengths(app, names):
    """[{"name", "messages_ready"[, "consumers"]}] for each queue of `names`, in order.

    A queue RabbitMQ does not know shows "no such queue"; on the other
    brokers an unknown queue is an empty one (Redis drops an empty list).
    """
    with app.connection_for_read(connect_timeout=CONNECT_TIMEOUT) as connection:
        try:
            connection.ensure_connection(max_retries=1)
        except (OperationalError, *connection.connection_errors) as error:
            raise BrokerUnreachable(f"the broker did not answer ({type(error).__name__}: {error})") from None
        counts_consumers = not isinstance(connection.transport, virtual.Transport)
        rows = []
        channel = connection.channel()
        try:
            for name in names:
                try:
                    _, ready, consumers = channel.queue_declare(queue=name, passive=True)
                except connection.channel_errors:
                    if counts_consumers:
                        # RabbitMQ closes the channel that asked.
                        channel.close()
                        channel = connection.channel()
                        rows.append({"name": name, "messages_ready": "no such queue"})
                        continue
                    ready, consumers = 0, None
                row = {"name": name, "messages_ready": ready}
                if counts_consumers:
                    row["consumers"] = consumers
                rows.append(row)
        finally:
            channel.close()
    return rows

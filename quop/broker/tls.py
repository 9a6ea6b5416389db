"""amqps:// with the node's certificate checked against the host of the URL in use.

py-amqp checks the certificate's signature, against QUOP_BROKER_CA_FILE or
the system's CAs, but compares its name with the host only when it is given
one (`server_hostname`). Kombu can fill that in from the URL, but writes it
into the TLS options that every connection shares: after the first, every
node of a failover list would be checked against the first node's name.
Here each connection attempt gets options of its own, naming the host of
the URL it is about to use, so a node whose certificate is for another name
is refused during the handshake, before the password is sent.
"""
from kombu import Connection
from kombu.transport.pyamqp import Transport as AMQPTransport


class HostCheckingConnection(Connection):
    def _establish_connection(self):
        # Made first: the amqps:// transport turns TLS on as it is made.
        transport = self.transport
        shared, name = self.ssl, self.hostname
        if not (shared and isinstance(transport, AMQPTransport)):
            return super()._establish_connection()
        self.ssl = dict(shared if isinstance(shared, dict) else {}, server_hostname=name)
        try:
            return super()._establish_connection()
        finally:
            # Kombu's transport connects to "localhost" as 127.0.0.1 by
            # rewriting the host: the next attempt checks the name again.
            self.ssl, self.hostname = shared, name

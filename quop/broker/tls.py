"""amqps:// with the node's certificate checked against the host of the URL in use.

py-amqp checks the certificate's signature, against QUOP_BROKER_CA_FILE or
the system's CAs, but compares its name with the host only when it is given
one (`server_hostname`). Kombu can fill that in from the URL, but writes it
into the TLS options that every connection shares: after the first, every
node of a failover list would be checked against the first node's name.

The check is the transport's: each connection attempt gets TLS options of
its own, naming the host of the URL it is about to use, so a node whose
certificate is for another name is refused during the handshake, before the
login is sent. The application's connections (HostCheckingConnection, its
message builder's Connection) take these transports for amqp:// and
amqps:// URLs, after a failover switch too, and so do the connections of
their pools: Kombu's own pool would make plain connections, which take the
transport that Kombu's process-wide aliases name.
"""
from kombu import Connection
from kombu.connection import ConnectionPool, PooledConnection
from kombu.transport import pyamqp
from kombu.utils.collections import HashedSeq

from ..monitor.masking import mask


class _NodeNameChecking:
    def establish_connection(self):
        client = self.client
        shared, written = client.ssl, client.hostname
        if not shared:  # no TLS on this connection
            return super().establish_connection()
        # The name as the URL writes it (Kombu then connects to "localhost" as 127.0.0.1).
        client.ssl = dict(shared if isinstance(shared, dict) else {}, server_hostname=written or "localhost")
        try:
            return super().establish_connection()
        finally:
            client.ssl, client.hostname = shared, written


class Transport(_NodeNameChecking, pyamqp.Transport):
    """amqp://, with TLS when the broker's TLS options ask for it."""


class SSLTransport(_NodeNameChecking, pyamqp.SSLTransport):
    """amqps://."""


# Kombu's names for its py-amqp transports, and the checking ones they stand for here.
CHECKING_TRANSPORTS = {"amqp": Transport, "pyamqp": Transport, "amqps": SSLTransport}


class HostCheckingConnection(Connection):
    """A connection of the application: py-amqp's URLs go through the checking transports.

    Its URL is shown masked (the worker's banner and log, the monitor's pages
    and log): Kombu hides a password, not a lone user name such as a token.
    """

    def as_uri(self, include_password=False, *args, **kwargs):
        shown = super().as_uri(include_password, *args, **kwargs)
        return shown if include_password else mask(shown)

    def get_transport_cls(self):
        # Asked again after each failover switch, which names the URL's scheme anew.
        chosen = self.transport_cls
        if isinstance(chosen, str) and chosen in CHECKING_TRANSPORTS:
            return CHECKING_TRANSPORTS[chosen]
        return super().get_transport_cls()

    def Pool(self, limit=None, **kwargs):
        return HostCheckingPool(self, limit, **kwargs)

    def __eqhash__(self):
        # kombu.pools keys its pools by connection settings, process-wide: a plain
        # connection to the same node must not get this one's pool, nor this one its.
        return HashedSeq(HostCheckingConnection, *super().__eqhash__())


class HostCheckingPooledConnection(PooledConnection, HostCheckingConnection):
    pass


class HostCheckingPool(ConnectionPool):
    def new(self):
        return HostCheckingPooledConnection(self, **dict(self.connection._info(resolve=False)))

"""What a worker does at its start, before its pool takes a task."""
import logging
import os

from celery.signals import celeryd_after_setup, celeryd_init, worker_init
from celery.utils.nodenames import gethostname, nodename

from quop.one_line_errors import prepare_worker_folders

from . import attempts, records, unzip_threads
from .storage import Root

logger = logging.getLogger(__name__)

# Before anything opens the storage root or the broker's folder: the worker
# makes its default folders and checks the given ones (senders make none).
worker_init.connect(prepare_worker_folders, weak=False)


@worker_init.connect
def store_every_result(sender, **_):
    """A result store that is down holds a result back, retried with growing pauses until the store
    is back (Celery's result_backend_always_retry), however short the retries of a sender are
    (quop.settings). Set before the worker first makes its result store, which reads it."""
    sender.app.conf.result_backend_always_retry = True


# Before the name is used: the worker's queues, its banner and its log lines.
@celeryd_init.connect
def name_each_worker_apart(instance, **_):
    """A worker started without -n gets a name of its own, quop-PID@host.

    Celery names every worker of a host celery@host, and two of one name
    share one control queue: `inspect ping` then hears one of them, and a
    command meant for one reaches either.
    """
    import click
    context = click.get_current_context(silent=True)
    if context is None or "hostname" not in context.params:
        return  # not started by `celery worker`: its caller chose the name
    if context.get_parameter_source("hostname") == click.core.ParameterSource.DEFAULT:
        instance.hostname = nodename(f"quop-{os.getpid()}", gethostname())


# Once logging is set up, before the pool starts.
@celeryd_after_setup.connect
def remove_what_dead_attempts_left(**_):
    """Staging folders and part files whose process is gone (a killed worker's), and records a week old, go."""
    with Root() as root:
        removed = attempts.sweep(root.fd) + records.sweep(root.fd)
    attempts.forget_dead_owners()
    if removed:
        more = f" and {len(removed) - 10} more" if len(removed) > 10 else ""
        logger.info("removed from the storage root what tasks whose process is gone left: %s%s",
                    ", ".join(removed[:10]), more)


# Once the pool's size is known (its "auto" resolved), before it forks.
@celeryd_after_setup.connect
def share_cpus_with_the_pool(instance, **_):
    """An unzip's threads divide this process's CPUs among the pool's processes."""
    unzip_threads.record_pool_processes(instance.concurrency)


# Once logging is set up, before the consumer connects.
@celeryd_after_setup.connect
def check_the_redis_server(instance, **_):
    """On the project's Redis transport: a server too old refused, an unused setting named."""
    from django.conf import settings
    if settings.REDIS_BROKER and not settings.KOMBU_REDIS:
        from quop.broker.redis import start
        start.say_what_is_ignored()
        start.check_the_server(instance.app)

"""The worker's banner, its log, its statistics and the bug report, URLs masked.

Celery hides the password of the URLs it prints in the banner and the bug
report (`celery report`, `inspect report`; Kombu's sanitize_url), but not a
lone user-info (redis://TOKEN@host), nor a password in the query
(redis://host/1?password=...), which Celery and redis-py take for the
result store. The statistics (`inspect stats`, the monitor's worker page
and /api/workers) list the broker's failover URLs, passwords and all up to
Celery 5.5. The settings the bug report lists are masked already (see
quop._mask_settings_views); each text is masked whole as well. The log's
lines name the broker's URL too ("Connected to", "Cannot connect to"), as
Kombu writes it: a lone user name shown.
"""
import logging

from celery.app.utils import bugreport
from celery.apps.worker import Worker
from celery.signals import after_setup_logger, after_setup_task_logger

from .masking import mask, masked


class MaskingWorker(Worker):
    def startup_info(self, *args, **kwargs):
        return mask(super().startup_info(*args, **kwargs))

    def stats(self):
        return masked(super().stats())


def masked_bugreport(app):
    return mask(bugreport(app))


class MaskingFormatter(logging.Formatter):
    """A handler's own formatter, with what it writes masked."""

    def __init__(self, shown):
        super().__init__()
        self.shown = shown

    def format(self, record):
        return mask(self.shown.format(record))


def mask_log_lines(logger, **_):
    """Every line the handlers Celery set up write, masked (its tracebacks too)."""
    for handler in logger.handlers:
        if not isinstance(handler.formatter, MaskingFormatter):
            handler.setFormatter(MaskingFormatter(handler.formatter or logging.Formatter()))


after_setup_logger.connect(mask_log_lines, weak=False)
after_setup_task_logger.connect(mask_log_lines, weak=False)

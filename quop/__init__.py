import importlib
import sys

from . import one_line_errors

# Before anything can read the settings.
one_line_errors.install()

# Load the Celery application whenever Django starts, so that @shared_task
# binds to it (Celery's convention for Django projects).
from .celery import app as celery_app  # noqa: E402
# Before the first message is built: a task id that is not a plain name is
# refused (quop.results.taskids), the argument texts that monitors show carry
# no URL's password (see quop.monitor.redact), and a message the broker
# refused is sent again (quop.broker.publish). Through setattr: the older
# type stubs for Celery (on 3.8) do not declare the attribute.
setattr(celery_app, "amqp_cls", "quop.broker.publish:ConfirmingAMQP")


def _guard_results_and_workers(app):
    """Plain task ids in every file:// result store, and workers that refuse
    other ids and show masked arguments (see quop.results.backend, quop.results.taskids,
    quop.monitor.redact).

    For every task the worker runs, Celery's own included; FileTask in
    quop.files.taskbase says the same for the file tasks. The stand-in
    Celery that the native module's tests import quop with has no loader or
    base task, and nothing to guard.
    """
    loader, base = getattr(app, "loader", None), getattr(app, "Task", None)
    if loader is None or base is None:
        return
    # Before the result store is made, which happens on its first use.
    setattr(loader, "override_backends", {"file": "quop.results.backend:FileBackend"})
    setattr(base, "Request", "quop.monitor.redact:MaskingRequest")
    setattr(base, "Strategy", "quop.results.taskids:strategy")


_guard_results_and_workers(celery_app)


def _check_settings_first(app):
    """Django settings of another project that lack quop's (quop.defaults) stop the first use
    of the configuration in one line, instead of leaving the application on Celery's defaults.

    The stand-in Celery of the native module's tests has no configuration to check.
    """
    add_defaults = getattr(app, "add_defaults", None)
    if add_defaults is None:
        return

    def checked():
        importlib.import_module("quop.defaults").check_settings()
        return {}

    # Evaluated once Celery has read the settings, before anything connects.
    add_defaults(checked)


_check_settings_first(celery_app)


def _mask_settings_views():
    """The settings that `celery inspect conf` (and so Flower's worker page) and
    `celery report` show, with every URL's user name and password masked.

    Celery hides only the keys it knows (broker_url, *backend*, *PASS*...);
    the project's settings hold the broker URLs under other names too, a
    failover list among them. Masked after Celery's own hiding, on every value.
    """
    utils = sys.modules.get("celery.app.utils")
    hide = getattr(utils, "filter_hidden_settings", None)
    if hide is None:
        return

    def hidden_and_masked(conf):
        return importlib.import_module("quop.monitor.masking").masked(hide(conf))

    # Settings.table() looks the function up in its module at each call.
    setattr(utils, "filter_hidden_settings", hidden_and_masked)


_mask_settings_views()


def _mask_reports(app):
    """The worker's banner and the bug report with every URL masked (see quop.monitor.reports).

    Not for the stand-in Celery of the native module's tests.
    """
    if getattr(app, "subclass_with_self", None) is None:
        return
    reports = importlib.import_module("quop.monitor.reports")
    setattr(app, "Worker", app.subclass_with_self(reports.MaskingWorker))
    setattr(app, "bugreport", lambda: reports.masked_bugreport(app))


_mask_reports(celery_app)

__all__ = ("celery_app",)

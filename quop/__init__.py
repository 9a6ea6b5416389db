import importlib
import sys


def _folders():
    # Imported by name: the settings behind it are no business of a type
    # checker reading this package for its application.
    return importlib.import_module("quop.folders")


def _masking():
    return importlib.import_module("quop.monitor.masking")


def prepare_worker_folders(**_):
    """Before a worker connects: its folders made or checked (see quop.folders).

    A receiver of Celery's worker_init (quop.files.worker connects it).
    """
    try:
        _folders().prepare_working_folders()
    except Exception as error:
        line = setting_error_line(error)
        if line is None:
            raise
        # Celery logs and ignores what a signal's receiver raises.
        raise SystemExit(line) from None


def setting_error_line(error):
    """The line shown for an error that says what to change, or None for any other error.

    Such errors are a bad setting of quop.settings (they carry the variable as
    `quop_setting`), a broker's refusal that says why (`quop_refusal`, as
    quop.broker.publish.QueueRefused has it), a broker that cannot be
    reached after the retries, and one that refuses the login.
    """
    if getattr(error, "quop_setting", None) is not None or getattr(error, "quop_refusal", False):
        said = str(error)  # masked already, or naming no URL
    else:
        said = _unreachable(error)
        if said is None:
            return None
        # A driver's own text may repeat the URL it was given.
        said = _masking().mask(said)
    kind = type(error)
    return f"{kind.__module__}.{kind.__qualname__}: {said}"


def _unreachable(error):
    """What to say of a broker, result store or working folder that is not there, or None."""
    kombu_errors = sys.modules.get("kombu.exceptions")
    if kombu_errors is not None and isinstance(error, kombu_errors.OperationalError):
        return (f"cannot reach the broker ({error}); start it, or set CELERY_BROKER_URL "
                "to one that runs")
    # Celery's result store gives up with this text (in celery.backends.redis
    # up to 5.5, celery.backends.asynchronous from 5.6).
    gave_up = {getattr(sys.modules.get(name), "E_RETRY_LIMIT_EXCEEDED", None)
               for name in ("celery.backends.redis", "celery.backends.asynchronous")}
    redis_errors = sys.modules.get("redis.exceptions")
    cause = None
    if isinstance(error, RuntimeError) and str(error) in gave_up:
        cause = error.__cause__
    elif redis_errors is not None and isinstance(error, redis_errors.ConnectionError) \
            and _raised_in(error, "celery.backends."):
        cause = error  # Celery 5.5 gives up with the driver's own error
    if cause is not None:
        # A sender opens the result store before the broker.
        return (f"cannot reach the result backend ({cause}); start it, or set "
                "CELERY_RESULT_BACKEND to one that runs (the broker comes after it, and was not tried)")
    amqp_errors = sys.modules.get("amqp.exceptions")
    if amqp_errors is not None and isinstance(error, amqp_errors.AccessRefused):
        return (f"the broker refused the login ({error.reply_text}); check the user name, the password "
                "and the virtual host in CELERY_BROKER_URL")
    celery_errors = sys.modules.get("celery.exceptions")
    if isinstance(error, FileNotFoundError) or (
            celery_errors is not None and isinstance(error, celery_errors.ImproperlyConfigured)):
        # A sender before any worker ran: the embedded broker's or the file
        # backend's folder is missing (Celery's own text for the latter runs
        # over three lines).
        folder = _folders().missing_working_folder()
        if folder is not None:
            return (f"the folder {getattr(error, 'filename', None) or folder} is not there yet: "
                    "a worker creates the folders of QUOP_VAR_DIR as it starts; start one first "
                    "(make worker), or set QUOP_VAR_DIR to the folder a worker uses")
    return None


def _raised_in(error, modules):
    """Whether `error` passed through code of the modules named `modules` (a name or its prefix)."""
    frames = error.__traceback__
    while frames is not None:
        if frames.tb_frame.f_globals.get("__name__", "").startswith(modules):
            return True
        frames = frames.tb_next
    return False


def _short_setting_errors(previous):
    """An excepthook that shows a bad setting as its message alone.

    The error names the variable and says what to change; the traceback
    through Celery's command line and Django's settings loader would only
    bury it.
    """
    def hook(kind, error, traceback):
        line = setting_error_line(error)
        if line is None and _raised_in(error, "celery.bin.result"):
            # `celery result` raising the task's own error: its line is the answer, and
            # the frames of Celery's command and result code around it say nothing
            # (`celery result --traceback` shows the task's).
            # Imported here: at the package's import it would compile code of its
            # own (tokenize's named tuples) before the module's entry is made.
            from traceback import format_exception_only
            line = "".join(format_exception_only(kind, error)).rstrip("\n")
        if line is None:
            return previous(kind, error, traceback)
        sys.stderr.write(line + "\n")
    return hook


# Before anything can read the settings.
sys.excepthook = _short_setting_errors(sys.excepthook)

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
        return _masking().masked(hide(conf))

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

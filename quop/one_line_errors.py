"""Errors that say what to change, shown as one line instead of a traceback.

They are a bad setting of quop.settings, a broker's refusal that says why, a
broker or result store out of reach, a refused login, and a working folder
that no worker has made yet. The excepthook shows them so wherever they end
a command (and `celery result`'s own error of a task), and a worker stops on
them at its start in the same line.

Imports nothing but the standard library at import: the package imports it
first, before the native module's application exists.
"""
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


def install():
    """Show these errors as their line alone when they end the process (sys.excepthook)."""
    sys.excepthook = _short_setting_errors(sys.excepthook)

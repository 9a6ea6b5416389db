import sys


def _short_setting_errors(previous):
    """An excepthook that shows a bad setting of quop.settings as its message alone.

    The error names the variable and says what it must be; the traceback
    through Celery's command line and Django's settings loader would only
    bury it.
    """
    def hook(kind, error, traceback):
        if getattr(error, "quop_setting", None) is None:
            return previous(kind, error, traceback)
        sys.stderr.write(f"{kind.__module__}.{kind.__qualname__}: {error}\n")
    return hook


# Before anything can read the settings.
sys.excepthook = _short_setting_errors(sys.excepthook)

# Load the Celery application whenever Django starts, so that @shared_task
# binds to it (Celery's convention for Django projects).
from .celery import app as celery_app  # noqa: E402

# Before the first message is built: the argument texts that monitors show
# carry no URL's password (see quop.redact). Through setattr: the older
# type stubs for Celery (on 3.8) do not declare the attribute.
setattr(celery_app, "amqp_cls", "quop.redact:MaskingAMQP")

__all__ = ("celery_app",)

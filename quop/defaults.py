"""The project's settings for another Django project that runs its tasks.

In that project's settings module, with "quop.files" in INSTALLED_APPS:

    from quop.defaults import *

brings every QUOP_ and CELERY_ setting of quop.settings, read from the same
environment variables, and what the tasks and the worker derive from them;
Django's own settings (SECRET_KEY, DATABASES, TIME_ZONE, ...) stay that
project's, and Celery's time zone follows its TIME_ZONE. Without them, a
worker or a sender stops in one line that says so (check_settings).
"""
from quop import settings as _project

# What the tasks, the worker and the transports read besides QUOP_ and CELERY_ names.
_DERIVED = ("VAR_DIR", "BROKER_FOLDER", "BROKER_CONTROL_FOLDER", "RESULTS_FOLDER", "OWNERS_FOLDER",
            "EMBEDDED_BROKER", "REDIS_BROKER", "KOMBU_REDIS", "RABBITMQ_BROKER", "BROKER_URLS",
            "WORKING_FOLDERS", "GIVEN_FOLDERS", "WEEK")
# Left to Celery, which then takes the project's own TIME_ZONE.
_NOT_GIVEN = ("CELERY_TIMEZONE",)

__all__ = sorted(
    name for name in vars(_project)
    if (name.startswith(("QUOP_", "CELERY_")) or name in _DERIVED) and name not in _NOT_GIVEN)
globals().update({name: getattr(_project, name) for name in __all__})

APP = "quop.files"
HOW = "add `from quop.defaults import *` to it (see docs/configuration.md, \"In another Django project\")"


def check_settings():
    """Refuse, in one line, Django settings that lack the project's, or its app.

    Settings that hold the tasks' app need the project's settings; settings
    that configure nothing of Celery either would leave the application on
    Celery's defaults (a broker on localhost:5672, no result store, the
    queue "celery"). Settings that configure Celery for tasks of their own,
    without quop.files, are that project's choice. Called before the
    application's configuration is first used (see quop/__init__.py), and as
    the app starts. Settings made in code (settings.configure) are left as they are.
    """
    from django.conf import settings

    module = getattr(settings, "SETTINGS_MODULE", None)
    if module is None:
        return  # settings.configure(...) by hand: its caller chose every value
    # The setting a task would miss first named first.
    missing = sorted((name for name in __all__ if not hasattr(settings, name)),
                     key=lambda name: (name != "QUOP_STORAGE_ROOT", not name.startswith("QUOP_"), name))
    configures_celery = any(name.startswith("CELERY_") for name in dir(settings))
    if missing and (APP in settings.INSTALLED_APPS or not configures_celery):
        more = f" (nor {len(missing) - 1} more of quop's settings)" if len(missing) > 1 else ""
        raise _project.refuse(missing[0], f"is not set in {module}{more}; {HOW}")
    if not missing and APP not in settings.INSTALLED_APPS:
        raise _project.refuse("INSTALLED_APPS", f"of {module} lacks {APP!r}, the app of the tasks; add it")

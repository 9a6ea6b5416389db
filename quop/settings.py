"""Django settings for the quop project.

Every value can be set from the environment; the defaults run the whole
project on one machine with no server: the broker and the result store are
folders under var/.
"""
import ipaddress
import os
import secrets
from pathlib import Path

from django.core.exceptions import ImproperlyConfigured

BASE_DIR = Path(__file__).resolve().parent.parent


def env_path(name, default):
    """A folder from the environment; relative values are taken from the project folder."""
    value = os.environ.get(name)
    path = Path(value).expanduser() if value else Path(default)
    return (BASE_DIR / path).resolve()


def refuse(name, message):
    """Stop start-up over the variable `name`; quop's excepthook shows the message alone."""
    error = ImproperlyConfigured(f"{name} {message}")
    error.quop_setting = name
    return error


def env_number(name, default, kind=int, maximum=None):
    """A positive number from the environment, at most `maximum`; a bad value stops start-up."""
    value = os.environ.get(name)
    if value is None or value.strip() == "":
        return default
    try:
        number = kind(value)
    except ValueError:
        number = None
    wanted = "a whole number" if kind is int else "a number"
    if maximum is None:
        wanted += " greater than 0"
    else:
        wanted += f" greater than 0 and at most {maximum:g}"
    # NaN fails "> 0", so it is refused with the rest.
    if number is None or not number > 0 or (maximum is not None and number > maximum):
        raise refuse(name, f"must be {wanted}, got {value!r}")
    return number


def env_bool(name, default):
    value = os.environ.get(name)
    if value is None or value.strip() == "":
        return default
    return value.strip().lower() in ("1", "true", "yes", "on")


def env_list(name, default):
    value = os.environ.get(name)
    if value is None:
        return list(default)
    return [item.strip() for item in value.split(",") if item.strip()]


def env_networks(name):
    """Networks in CIDR form, comma-separated; a bad value stops start-up naming the variable."""
    networks = []
    for item in env_list(name, []):
        try:
            networks.append(ipaddress.ip_network(item))
        except ValueError as error:
            raise refuse(
                name, "must be networks in CIDR form separated by commas, such as "
                f"127.0.0.0/8,::1/128; {item!r} is not one ({error})"
            ) from None
    return tuple(networks)


# A fresh key per process when none is given: nothing here signs data that
# must outlive the process, and a key in the repository would be a leak.
SECRET_KEY = os.environ.get("DJANGO_SECRET_KEY") or secrets.token_urlsafe(50)
DEBUG = env_bool("DJANGO_DEBUG", False)
ALLOWED_HOSTS = env_list("DJANGO_ALLOWED_HOSTS", ["localhost", "127.0.0.1"])

INSTALLED_APPS = [
    "files",
]

# The tasks keep no records, so the project has no database.
DATABASES = {}

LANGUAGE_CODE = "en-us"
TIME_ZONE = os.environ.get("DJANGO_TIME_ZONE", "UTC")
USE_I18N = False
USE_TZ = True

# Working folders: var/ holds the embedded broker, the results and the files.
VAR_DIR = env_path("QUOP_VAR_DIR", "var")
QUOP_STORAGE_ROOT = env_path("QUOP_STORAGE_ROOT", VAR_DIR / "storage")
QUOP_STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
QUOP_UNZIP_MAX_BYTES = env_number("QUOP_UNZIP_MAX_BYTES", 1 << 30)
QUOP_UNZIP_MAX_MEMBERS = env_number("QUOP_UNZIP_MAX_MEMBERS", 10_000)
QUOP_UNZIP_MAX_LZMA_DICTIONARY = env_number("QUOP_UNZIP_MAX_LZMA_DICTIONARY", 1 << 25)
QUOP_DOWNLOAD_MAX_BYTES = env_number("QUOP_DOWNLOAD_MAX_BYTES", 1 << 30)
# Seconds without data, and for the whole download: bounded, so that a huge
# value cannot overflow a socket's timeout or stand for "never".
QUOP_DOWNLOAD_TIMEOUT = env_number("QUOP_DOWNLOAD_TIMEOUT", 30.0, float, maximum=3600)
QUOP_DOWNLOAD_DEADLINE = env_number("QUOP_DOWNLOAD_DEADLINE", 900.0, float, maximum=86400)
# Downloads reach only public addresses, and these networks besides.
QUOP_DOWNLOAD_ALLOWED_NETWORKS = env_networks("QUOP_DOWNLOAD_ALLOWED_NETWORKS")

# A task past the soft limit is stopped with an error it can clean up after;
# past the hard limit its process is killed. Both stay under Redis's
# visibility timeout (an hour), past which a running task is handed out again.
WEEK = 7 * 86400
QUOP_TASK_SOFT_TIME_LIMIT = env_number("QUOP_TASK_SOFT_TIME_LIMIT", 1800.0, float, maximum=WEEK)
QUOP_TASK_TIME_LIMIT = env_number("QUOP_TASK_TIME_LIMIT", QUOP_TASK_SOFT_TIME_LIMIT + 60, float, maximum=WEEK)
if not QUOP_TASK_TIME_LIMIT > QUOP_TASK_SOFT_TIME_LIMIT:
    raise refuse("QUOP_TASK_TIME_LIMIT", (
        f"must be greater than QUOP_TASK_SOFT_TIME_LIMIT={QUOP_TASK_SOFT_TIME_LIMIT:g}, "
        f"got {os.environ.get('QUOP_TASK_TIME_LIMIT')!r}"))
# A message whose task started this many times without finishing (its worker
# process died each time) fails instead of running again.
QUOP_TASK_MAX_STARTS = env_number("QUOP_TASK_MAX_STARTS", 3)

# Celery, read by quop.celery under the CELERY_ namespace.
BROKER_FOLDER = VAR_DIR / "broker"
BROKER_CONTROL_FOLDER = BROKER_FOLDER / "control"
RESULTS_FOLDER = VAR_DIR / "results"

CELERY_BROKER_URL = os.environ.get("CELERY_BROKER_URL") or "filesystem://"
EMBEDDED_BROKER = CELERY_BROKER_URL.startswith("filesystem:")
# How often an idle worker looks at the embedded broker's folder: about half of
# it is the average wait before a new task starts, and each look costs a little
# CPU (Kombu's own default, a second, makes every round trip slow).
QUOP_BROKER_POLLING_INTERVAL = env_number("QUOP_BROKER_POLLING_INTERVAL", 0.02, float, maximum=10)
# Celery's file backend takes the path after "file://" as it is, unquoted.
CELERY_RESULT_BACKEND = os.environ.get("CELERY_RESULT_BACKEND") or f"file://{RESULTS_FOLDER}"

if EMBEDDED_BROKER:
    # One folder both ways, so a sender and a worker on this machine meet;
    # the control folder carries the exchange tables that inspect and ping need.
    # Kombu's filesystem transport, writing each message whole (see quop.broker).
    CELERY_BROKER_TRANSPORT = "quop.broker:Transport"
    CELERY_BROKER_TRANSPORT_OPTIONS = {
        "data_folder_in": str(BROKER_FOLDER),
        "data_folder_out": str(BROKER_FOLDER),
        "control_folder": str(BROKER_CONTROL_FOLDER),
        "polling_interval": QUOP_BROKER_POLLING_INTERVAL,
    }
    BROKER_CONTROL_FOLDER.mkdir(parents=True, exist_ok=True)
if CELERY_RESULT_BACKEND.startswith("file://"):
    # The file backend refuses a folder that does not exist yet; it reads the
    # path after the prefix as it is, so do the same here.
    _prefix = "file://localhost" if CELERY_RESULT_BACKEND.startswith("file://localhost/") else "file://"
    Path(CELERY_RESULT_BACKEND[len(_prefix):]).mkdir(parents=True, exist_ok=True)

# The routes send the tasks to the queue "quop"; making it the default queue
# too means a worker started without -Q consumes it, and a task sent by a
# name the routes do not know goes there as well.
CELERY_TASK_DEFAULT_QUEUE = "quop"

CELERY_TASK_SERIALIZER = "json"
CELERY_RESULT_SERIALIZER = "json"
CELERY_ACCEPT_CONTENT = ["json"]
CELERY_RESULT_ACCEPT_CONTENT = ["json"]

# Acknowledge after the task ran, and give the message back when the worker
# dies under it, so a broker that can redeliver does. Prefetching one at a
# time keeps other workers from sitting on messages a busy one holds.
CELERY_TASK_ACKS_LATE = True
CELERY_TASK_REJECT_ON_WORKER_LOST = True
CELERY_WORKER_PREFETCH_MULTIPLIER = 1
if EMBEDDED_BROKER:
    # The filesystem transport deletes a message as a worker fetches it, so
    # acknowledging late protects nothing there. And with no event loop for
    # it, the worker applies acknowledgements only between rounds of its
    # blocking loop, which wait up to two seconds while the prefetch limit is
    # full: a limit of one message per process stalls it every few tasks.
    # Acknowledge on receipt, and allow enough in hand that the limit is not
    # reached before the pool has two seconds of work queued.
    CELERY_TASK_ACKS_LATE = False
    CELERY_WORKER_PREFETCH_MULTIPLIER = 64
CELERY_BROKER_CONNECTION_RETRY_ON_STARTUP = True
# Task events, so a monitor (Flower, `celery events`) sees every task from the
# moment it is sent: a few small messages per task, which the broker drops
# when no monitor listens.
QUOP_TASK_EVENTS = env_bool("QUOP_TASK_EVENTS", True)
CELERY_WORKER_SEND_TASK_EVENTS = QUOP_TASK_EVENTS
CELERY_TASK_SEND_SENT_EVENT = QUOP_TASK_EVENTS
CELERY_TIMEZONE = TIME_ZONE
CELERY_TASK_SOFT_TIME_LIMIT = QUOP_TASK_SOFT_TIME_LIMIT
CELERY_TASK_TIME_LIMIT = QUOP_TASK_TIME_LIMIT

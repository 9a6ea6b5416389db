"""Django settings for the quop project.

Every value can be set from the environment; the defaults run the whole
project on one machine with no server: the broker and the result store are
folders under var/.
"""
import inspect
import ipaddress
import os
import re
import secrets
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

from celery.app.backends import BACKEND_ALIASES
from django.core.exceptions import ImproperlyConfigured
from kombu import Connection
from kombu.transport import TRANSPORT_ALIASES

from .cpus import usable_cpus
from .monitor.masking import mask

try:
    import zoneinfo
except ImportError:  # Python 3.8: Django 4.2 brings the backport
    from backports import zoneinfo

BASE_DIR = Path(__file__).resolve().parent.parent
# A checkout has the module's sources beside the package; an installed
# package (a wheel's, in site-packages) does not, and its folder is no place
# to write in.
CHECKOUT = (BASE_DIR / "quop" / "celery.cpp").is_file()
RELATIVE_TO = BASE_DIR if CHECKOUT else Path.cwd()


def default_var_dir():
    """var/ in a checkout; for an installed package the user's state folder,
    $XDG_STATE_HOME/quop or ~/.local/state/quop, which every process of the
    user finds wherever it starts."""
    if CHECKOUT:
        return BASE_DIR / "var"
    state = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state):  # a relative one is to be ignored
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    if not os.path.isabs(state):
        raise refuse("QUOP_VAR_DIR", "is not set, and this user has no home folder for the default, "
                                     "~/.local/state/quop; set it to a folder of the worker's own")
    return Path(state) / "quop"


def env_path(name, default):
    """A folder from the environment; relative values are taken from the project
    folder in a checkout, from the current folder for an installed package.

    Nothing is created here: every process reads the settings, a sender on
    another machine too (see quop.folders). A path that is, or lies under, a
    file stops start-up.
    """
    value = os.environ.get(name)
    if not value and callable(default):
        default = default()  # asked only when the variable is unset
    path = (RELATIVE_TO / (Path(value).expanduser() if value else Path(default))).resolve()
    existing = path
    while not existing.exists() and existing != existing.parent:
        existing = existing.parent
    if not existing.is_dir():
        where = "is a file" if existing == path else f"lies under {existing}, which is a file"
        raise refuse(name, f"must name a folder, but {path} {where}; choose another path")
    return path


def refuse(name, message, advice=None):
    """Stop start-up over the variable `name`; quop's excepthook shows the message alone.

    The message, which may repeat what was given, has every URL's user name
    and password masked; the advice after it is the project's own text.
    """
    text = mask(f"{name} {message}")
    error = ImproperlyConfigured(f"{text}; {advice}" if advice else text)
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


TRUE_WORDS = ("1", "true", "yes", "on")
FALSE_WORDS = ("0", "false", "no", "off")


def env_bool(name, default):
    """A switch from the environment; a word that is neither on nor off stops start-up."""
    value = os.environ.get(name)
    if value is None or value.strip() == "":
        return default
    word = value.strip().lower()
    if word not in TRUE_WORDS + FALSE_WORDS:
        raise refuse(name, f"must be one of {', '.join(TRUE_WORDS)} or {', '.join(FALSE_WORDS)}, "
                           f"got {value!r}")
    return word in TRUE_WORDS


def env_time_zone(name, default):
    """A time zone name from the environment, as the interpreter's time zone database knows it."""
    value = os.environ.get(name) or default
    try:
        zoneinfo.ZoneInfo(value)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        raise refuse(name, f"must be a time zone name such as UTC or Europe/Paris, got {value!r}") from None
    return value


def _scheme(url):
    """The Kombu transport or Celery backend that a URL names: "redis" for redis://, "db" for db+sqlite://."""
    scheme = url.partition("://")[0]
    return scheme.partition("+")[0] if "+" in scheme else scheme


def _check_url_parses(name, url):
    """Refuse a URL whose host or port Python's parser, and so Kombu and Celery, cannot read."""
    try:
        urlsplit(url).port
    except ValueError as error:
        raise refuse(name, f"holds {url!r}, whose host or port cannot be read ({error})",
                     "write it as scheme://user:password@host:port/...") from None


BROKER_EXAMPLES = ("write a URL such as redis://host:6379/0 or amqp://user:password@host:5672//, "
                   "or leave it unset for the embedded broker")
# What Kombu sets from a broker URL's own parts: the same key in its query
# collides with them (a TypeError at the first connection).
URL_PARTS = ("transport", "hostname", "port", "userid", "password", "virtual_host")


def _check_broker_query(name, url):
    """Refuse a query key that Kombu's Connection cannot take: it makes every key a keyword of its own."""
    taken = set(inspect.signature(Connection._init_params).parameters) - {"self", *URL_PARTS}
    for key, _ in parse_qsl(urlsplit("http://" + url.partition("://")[2]).query):
        if key in ("password", "userid"):
            raise refuse(name, f"gives {key!r} in its query, which Kombu takes only from before the host",
                         "write scheme://user:password@host:port/..., such as redis://:PASSWORD@host:6379/0")
        if key == "master_name":
            raise refuse(name, f"gives {key!r} in its query, which Kombu does not take there",
                         "set QUOP_REDIS_SENTINEL_MASTER to the name of the master instead")
        if key in URL_PARTS or not (key in taken or key.startswith("ssl_")):
            raise refuse(name, f"gives {key!r} in its query, which Kombu does not take there "
                               f"(only {', '.join(sorted(taken))} and ssl_...)", "remove it")


def env_broker_url(name, default):
    """Broker URLs (alternatives separated by ";") whose transports Kombu knows."""
    value = os.environ.get(name) or default
    # Empty entries are the failover list's to refuse (below).
    for url in filter(None, map(str.strip, value.split(";"))):
        if "://" not in url and url not in TRANSPORT_ALIASES:
            raise refuse(name, f"holds {url!r}, which is no URL: '://' is missing after the "
                               "transport's name", BROKER_EXAMPLES)
        scheme = _scheme(url)
        if scheme not in TRANSPORT_ALIASES:
            # Only the scheme is shown: the rest may hold a password.
            raise refuse(name, f"names the transport {scheme!r}, which Kombu does not know", BROKER_EXAMPLES)
        _check_url_parses(name, url)
        _check_broker_query(name, url)
    return value


# What Celery takes for a backend class: module.path:Class or module.path.Class.
BACKEND_CLASS = re.compile(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*(:[A-Za-z_]\w*(\.[A-Za-z_]\w*)*)?")
BACKEND_EXAMPLES = ("write a URL such as redis://host:6379/1 or file:///absolute/folder, "
                    "or leave it unset for the results folder under QUOP_VAR_DIR")


def env_result_backend(name, default):
    """A result backend URL whose scheme Celery knows, or a backend class as module:Class."""
    value = os.environ.get(name) or default
    if "://" in value:
        if _scheme(value) not in BACKEND_ALIASES:
            raise refuse(name, f"names the result backend {_scheme(value)!r}, which Celery does not know",
                         BACKEND_EXAMPLES)
        _check_url_parses(name, value)
    elif value not in BACKEND_ALIASES and not BACKEND_CLASS.fullmatch(value):
        raise refuse(name, f"is {value!r}, neither a URL ('://' is missing after the scheme) "
                           "nor a backend class (module:Class)", BACKEND_EXAMPLES)
    return value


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
    "quop.files",
]

# The tasks keep no records, so the project has no database.
DATABASES = {}

LANGUAGE_CODE = "en-us"
TIME_ZONE = env_time_zone("DJANGO_TIME_ZONE", "UTC")
USE_I18N = False
USE_TZ = True

# Working folders: var/ holds the embedded broker, the results and the files,
# each created for the owner only (by the worker, see quop.folders).
VAR_DIR = env_path("QUOP_VAR_DIR", default_var_dir)
QUOP_STORAGE_ROOT = env_path("QUOP_STORAGE_ROOT", VAR_DIR / "storage")
QUOP_UNZIP_MAX_BYTES = env_number("QUOP_UNZIP_MAX_BYTES", 1 << 30)
QUOP_UNZIP_MAX_MEMBERS = env_number("QUOP_UNZIP_MAX_MEMBERS", 10_000)
QUOP_UNZIP_MAX_LZMA_DICTIONARY = env_number("QUOP_UNZIP_MAX_LZMA_DICTIONARY", 1 << 25)
# Folders an archive's members make, and the bytes of all their names.
QUOP_UNZIP_MAX_FOLDERS = env_number("QUOP_UNZIP_MAX_FOLDERS", 20_000)
QUOP_UNZIP_MAX_NAME_BYTES = env_number("QUOP_UNZIP_MAX_NAME_BYTES", 1 << 22)
# Threads inflating a large archive's members; unset: the CPUs the worker may
# use divided by its pool's processes (see quop.files.unzip_threads); 1: none.
QUOP_UNZIP_THREADS = env_number("QUOP_UNZIP_THREADS", None, maximum=256)
QUOP_DOWNLOAD_MAX_BYTES = env_number("QUOP_DOWNLOAD_MAX_BYTES", 1 << 30)
# Seconds without data, and for the whole download: bounded, so that a huge
# value cannot overflow a socket's timeout or stand for "never".
QUOP_DOWNLOAD_TIMEOUT = env_number("QUOP_DOWNLOAD_TIMEOUT", 30.0, float, maximum=3600)
QUOP_DOWNLOAD_DEADLINE = env_number("QUOP_DOWNLOAD_DEADLINE", 900.0, float, maximum=86400)
# Downloads reach only public addresses, and these networks besides.
QUOP_DOWNLOAD_ALLOWED_NETWORKS = env_networks("QUOP_DOWNLOAD_ALLOWED_NETWORKS")

# A task past the soft limit is stopped with an error it can clean up after;
# past the hard limit its process is killed. On Kombu's own Redis transport
# both stay under its visibility timeout (below), past which a running task
# is handed out again.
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
# The owners of the tasks' work in progress, one a pool process (see quop.owners).
OWNERS_FOLDER = VAR_DIR / "owners"

# A host, though the folder is the broker: Kombu warns of a URL without one.
CELERY_BROKER_URL = env_broker_url("CELERY_BROKER_URL", "filesystem://localhost")
EMBEDDED_BROKER = CELERY_BROKER_URL.startswith("filesystem:")
REDIS_BROKER = CELERY_BROKER_URL.partition(":")[0].lower() in ("redis", "rediss", "redis+socket", "sentinel")
# Which transport takes redis:// and rediss:// URLs: "quop" (quop.broker.redis:
# a take that no kill loses, a dead worker's tasks back once its lease runs
# out, a task never handed out twice while its worker lives and is not paused
# past its lease) or "kombu", Kombu's own.
QUOP_REDIS_TRANSPORT = os.environ.get("QUOP_REDIS_TRANSPORT", "").strip().lower() or "quop"
if QUOP_REDIS_TRANSPORT not in ("quop", "kombu"):
    raise refuse("QUOP_REDIS_TRANSPORT", f"must be quop or kombu, got {os.environ['QUOP_REDIS_TRANSPORT']!r}")
SENTINEL_BROKER = CELERY_BROKER_URL.startswith("sentinel")
# Kombu takes the transport of a redis+socket:// URL from its scheme, whatever the
# application names: a Unix socket is Kombu's transport's, as Sentinel is.
KOMBU_REDIS = REDIS_BROKER and (QUOP_REDIS_TRANSPORT == "kombu" or SENTINEL_BROKER
                                or CELERY_BROKER_URL.lower().startswith("redis+socket"))
# Kombu's own transport (and Sentinel's) hands a message that was taken and
# not acknowledged to a worker again once it is this old (seconds): how long
# the tasks of a killed worker wait, and how long a task may run before it is
# handed out twice. The project's transport has no use for it (a worker says so).
QUOP_REDIS_VISIBILITY_TIMEOUT = env_number("QUOP_REDIS_VISIBILITY_TIMEOUT", 3600.0, float, maximum=WEEK)
if (KOMBU_REDIS or QUOP_REDIS_TRANSPORT == "kombu" and "QUOP_REDIS_VISIBILITY_TIMEOUT" in os.environ) \
        and not QUOP_REDIS_VISIBILITY_TIMEOUT > QUOP_TASK_TIME_LIMIT:
    given = os.environ.get("QUOP_REDIS_VISIBILITY_TIMEOUT")
    got = f"got {given!r}" if given else f"it is {QUOP_REDIS_VISIBILITY_TIMEOUT:g} by default"
    raise refuse("QUOP_REDIS_VISIBILITY_TIMEOUT", (
        f"must be greater than QUOP_TASK_TIME_LIMIT={QUOP_TASK_TIME_LIMIT:g}, or a task still "
        f"running is handed out twice; {got}"))
# The project's transport: how long a worker's hold on the tasks it took
# outlives its last sign of life (seconds). A killed worker's tasks wait this
# long, and a bit, for another worker; a worker stopped longer than this
# (SIGSTOP, a paused container, a stalled VM) finds its running tasks handed
# out again when it resumes, and says so.
QUOP_REDIS_LEASE = env_number("QUOP_REDIS_LEASE", 30.0, float, maximum=3600)
if REDIS_BROKER and not KOMBU_REDIS:
    # Named here, for this application's connections alone: a Connection("redis://...") made
    # elsewhere in the process keeps Kombu's transport. The URL keeps its scheme.
    CELERY_BROKER_TRANSPORT = "quop.broker.redis:Transport"
    if CELERY_BROKER_URL.lower().startswith("rediss:") and "ssl_cert_reqs=" not in CELERY_BROKER_URL:
        # What Kombu does for a rediss:// URL with no TLS options, which it knows only by the scheme.
        import ssl
        CELERY_BROKER_USE_SSL = {"ssl_cert_reqs": ssl.CERT_NONE}
    CELERY_BROKER_TRANSPORT_OPTIONS = {"lease_seconds": QUOP_REDIS_LEASE}
# How often a worker looks at the embedded broker's folder though no sender
# rang its bell (see quop.broker.transport): only a safety net, so a lost wake-up
# delays a message and never loses it. Clients waiting for replies wake
# from their bell too.
QUOP_BROKER_POLLING_INTERVAL = env_number("QUOP_BROKER_POLLING_INTERVAL", 1.0, float, maximum=60)
# Kombu takes URLs separated by semicolons as a failover list: a worker or a
# sender whose broker node is lost goes on with the next.
BROKER_URLS = [url.strip() for url in CELERY_BROKER_URL.split(";") if url.strip()]
RABBITMQ_BROKER = bool(BROKER_URLS) and all(url.startswith(("amqp://", "amqps://")) for url in BROKER_URLS)
# ... or the sentinels of one Redis master, which Kombu's Sentinel transport asks in turn.
SENTINELS = bool(BROKER_URLS) and all(url.startswith("sentinel://") for url in BROKER_URLS)
if ";" in CELERY_BROKER_URL and not (RABBITMQ_BROKER or SENTINELS):
    raise refuse("CELERY_BROKER_URL", (
        "may list several URLs separated by ';' only as RabbitMQ nodes of one cluster, "
        "each amqp:// or amqps://, or as the sentinels of one Redis master, each sentinel://; "
        f"got {len(BROKER_URLS)} URLs, neither all amqp nor all sentinel"))
# Celery's file backend takes the path after "file://" as it is, unquoted.
CELERY_RESULT_BACKEND = env_result_backend("CELERY_RESULT_BACKEND", f"file://{RESULTS_FOLDER}")
SENTINEL_RESULTS = CELERY_RESULT_BACKEND.startswith("sentinel")
# The name of the Redis master that the sentinels of a sentinel:// broker or
# result backend watch (their `sentinel monitor NAME ...`).
QUOP_REDIS_SENTINEL_MASTER = os.environ.get("QUOP_REDIS_SENTINEL_MASTER", "").strip()
if (SENTINEL_BROKER or SENTINEL_RESULTS) and not QUOP_REDIS_SENTINEL_MASTER:
    raise refuse("QUOP_REDIS_SENTINEL_MASTER", (
        f"must name the Redis master that the sentinels of "
        f"{'CELERY_BROKER_URL' if SENTINEL_BROKER else 'CELERY_RESULT_BACKEND'} watch, such as mymaster "
        "(their sentinel monitor line names it); it is not set"))
if SENTINEL_RESULTS:
    CELERY_RESULT_BACKEND_TRANSPORT_OPTIONS = {"master_name": QUOP_REDIS_SENTINEL_MASTER}
if _scheme(CELERY_RESULT_BACKEND) in ("redis", "rediss", "sentinel"):
    # A sender whose Redis result store is down says so in about a second,
    # where Celery retries for twenty; a worker storing a result retries for
    # as long as it takes instead (see quop.files.worker).
    CELERY_RESULT_BACKEND_TRANSPORT_OPTIONS = dict(
        globals().get("CELERY_RESULT_BACKEND_TRANSPORT_OPTIONS", {}),
        retry_policy={"max_retries": 2, "interval_start": 0, "interval_step": 0.5, "interval_max": 0.5})

if EMBEDDED_BROKER:
    # One folder both ways, so a sender and a worker on this machine meet;
    # the control folder carries the exchange tables that inspect and ping need.
    # Kombu's filesystem transport, writing each message whole (see quop.broker.transport).
    CELERY_BROKER_TRANSPORT = "quop.broker:Transport"
    CELERY_BROKER_TRANSPORT_OPTIONS = {
        "data_folder_in": str(BROKER_FOLDER),
        "data_folder_out": str(BROKER_FOLDER),
        "control_folder": str(BROKER_CONTROL_FOLDER),
        "polling_interval": QUOP_BROKER_POLLING_INTERVAL,
    }
if KOMBU_REDIS:
    CELERY_BROKER_TRANSPORT_OPTIONS = {"visibility_timeout": QUOP_REDIS_VISIBILITY_TIMEOUT}
    if SENTINEL_BROKER:
        CELERY_BROKER_TRANSPORT_OPTIONS["master_name"] = QUOP_REDIS_SENTINEL_MASTER

# Folders a worker needs (see quop.folders): those of var/ it creates before
# it starts, and those given in a variable, which must be there already.
# The file backend refuses a folder that does not exist yet, and reads the
# path after the prefix as it is, so do the same here.
WORKING_FOLDERS = [BROKER_CONTROL_FOLDER] if EMBEDDED_BROKER else []
GIVEN_FOLDERS = {}
if CELERY_RESULT_BACKEND.startswith("file://"):
    _prefix = "file://localhost" if CELERY_RESULT_BACKEND.startswith("file://localhost/") else "file://"
    _results = Path(CELERY_RESULT_BACKEND[len(_prefix):])
    if os.environ.get("CELERY_RESULT_BACKEND"):
        GIVEN_FOLDERS["CELERY_RESULT_BACKEND"] = _results
    else:
        WORKING_FOLDERS.append(_results)
if os.environ.get("QUOP_STORAGE_ROOT"):
    # A mistyped shared mount must not become a new local folder.
    GIVEN_FOLDERS["QUOP_STORAGE_ROOT"] = QUOP_STORAGE_ROOT
else:
    WORKING_FOLDERS.append(QUOP_STORAGE_ROOT)
WORKING_FOLDERS.append(OWNERS_FOLDER)

# The routes send the tasks to the queue "quop"; making it the default queue
# too means a worker started without -Q consumes it, and a task sent by a
# name the routes do not know goes there as well.
CELERY_TASK_DEFAULT_QUEUE = "quop"

CELERY_TASK_SERIALIZER = "json"
CELERY_RESULT_SERIALIZER = "json"
CELERY_ACCEPT_CONTENT = ["json"]
CELERY_RESULT_ACCEPT_CONTENT = ["json"]

# Acknowledge after the task ran, and give the message back when the worker
# dies under it, so that every broker redelivers it, the embedded one too.
# Prefetching one at a time keeps other workers from sitting on messages a
# busy one holds.
CELERY_TASK_ACKS_LATE = True
CELERY_TASK_REJECT_ON_WORKER_LOST = True
CELERY_WORKER_PREFETCH_MULTIPLIER = 1
# A pool process for each CPU the worker may use (Celery counts every CPU of
# the machine, though taskset or a container allows two); --concurrency wins.
CELERY_WORKER_CONCURRENCY = env_number("CELERY_WORKER_CONCURRENCY", usable_cpus(), maximum=1024)
if RABBITMQ_BROKER:
    # The task queue is a quorum queue, replicated on every node of the
    # cluster, and a send returns once a majority of them has the message.
    # Celery then takes its prefetch limit per consumer (quorum queues have no
    # global one); its events and control queues stay as it makes them.
    CELERY_TASK_DEFAULT_QUEUE_TYPE = "quorum"
    CELERY_WORKER_DETECT_QUORUM_QUEUES = True
    CELERY_BROKER_TRANSPORT_OPTIONS = {"confirm_publish": True}
    # Back to work at once on the next node when one is lost (see quop.broker.rabbitmq_consumer);
    # Celery's retry of a channel error, which that consumer keeps to the seconds after a loss.
    CELERY_WORKER_CONSUMER = "quop.broker.rabbitmq_consumer:Consumer"
    CELERY_BROKER_CHANNEL_ERROR_RETRY = True
    # amqps:// checks the nodes' certificates against the system's CAs, or
    # against this file's for a cluster with a CA of its own.
    QUOP_BROKER_CA_FILE = os.environ.get("QUOP_BROKER_CA_FILE")
    if QUOP_BROKER_CA_FILE:
        if not Path(QUOP_BROKER_CA_FILE).is_file():
            raise refuse("QUOP_BROKER_CA_FILE", (
                f"must name a file of PEM certificates, got {QUOP_BROKER_CA_FILE!r}, which is not a file"))
        import ssl
        CELERY_BROKER_USE_SSL = {"ca_certs": QUOP_BROKER_CA_FILE, "cert_reqs": ssl.CERT_REQUIRED}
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

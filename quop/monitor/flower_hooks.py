"""What quop.monitor changes in Flower, which runs in its process.

- A stopped Flower removes its event queue. Flower's event thread never
  ends its consumer: the process just exits under it, so the queue stays
  bound (in the embedded broker, under var/broker/control/) and workers keep
  writing heartbeats and events into it until it expires. Here the receiver
  is told to stop when the process exits, and its consumer is cancelled,
  which deletes the queue (it is declared auto-delete).
- The task list and the worker list show every column as text. Flower's
  page puts most of their columns in as HTML (the name, the id, the worker,
  the exception...), and each comes from an event that anyone who can write
  to the broker can send, or from a task's input (a path, a URL). So every
  string of their rows is escaped here before it leaves; the page's own
  escaping of a few columns (< > and ") leaves such text as it is. The
  task's and the worker's own pages are templates that escape already.
- Requests from other sites get nothing, and change nothing (see origins):
  Flower's application is wrapped so that a refused request never reaches
  its handlers, and its wildcard CORS header is not sent.
- Alerts show text, and the task list follows the tasks and fits the
  window: Flower's page script and style are served changed (see pages).
- The Broker tab shows the queues' lengths on every broker (see queues),
  unless --broker-api names RabbitMQ's management API, which Flower reads.
"""
import atexit
import html
import threading

from . import origins, pages, queues

# How long the exiting process waits for the receiver to cancel its consumer;
# it looks at its flag about once a second.
STOP_WAIT = 5.0
# How deep a row's values are walked.
MAX_DEPTH = 8

_stopping = threading.Event()
_receivers = []


def install(served_names):
    """Change Flower before it starts; `served_names` are the host names it answers to (see origins)."""
    import flower.command
    import flower.events
    import flower.urls
    import tornado.web
    from flower.views import BaseHandler
    from flower.views.broker import BrokerView
    from flower.views.tasks import TasksDataTable
    from flower.views.workers import WorkersView

    flower.events.EventReceiver = _receiver_class(flower.events.EventReceiver)
    for table in (TasksDataTable, WorkersView):
        table.write = _rows_as_text(table.write)
    # Tornado's own, which sends no header.
    BaseHandler.set_default_headers = tornado.web.RequestHandler.set_default_headers
    flower.command.Flower = _guarded_application(flower.command.Flower, served_names)
    # Tornado serves the static folder through this class, and hashes its files' versions with it.
    flower.urls.settings["static_handler_class"] = pages.static_handler(
        tornado.web.StaticFileHandler, flower.urls.settings["static_path"])
    BrokerView.get = _broker_page(BrokerView.get)
    atexit.register(stop_receivers)


def _broker_page(flowers_own):
    import tornado.web

    async def get(self):
        app = self.application
        if app.transport == "amqp" and app.options.broker_api:
            return await flowers_own(self)
        try:
            found = await app.io_loop.run_in_executor(
                None, queues.queue_lengths, self.capp, self.get_active_queue_names())
        except queues.BrokerUnreachable as error:
            raise tornado.web.HTTPError(503, f"the queues' lengths cannot be read: {error}") from None
        self.render("broker.html", broker_url=self.capp.connection().as_uri(), queues=found)

    return tornado.web.authenticated(get)


def _guarded_application(base, served_names):
    import tornado.web

    class Refusal(tornado.web.RequestHandler):
        def initialize(self, status, text):
            self.status, self.text = status, text

        def prepare(self):
            self.set_status(self.status)
            self.set_header("Content-Type", "text/plain; charset=utf-8")
            self.set_header("X-Content-Type-Options", "nosniff")
            self.finish(self.text + "\n")

    class GuardedFlower(base):
        """Flower, answering only requests for its own host names, and changes only from its own pages."""

        def find_handler(self, request, **kwargs):
            refused = origins.refusal(request, served_names)
            if refused is not None:
                status, text = refused
                return self.get_handler_delegate(request, Refusal, {"status": status, "text": text})
            return super().find_handler(request, **kwargs)

    return GuardedFlower


def _receiver_class(base):
    class StoppingReceiver(base):
        """An event receiver that ends its consumer when the process exits, and does not start again."""

        def capture(self, *args, **kwargs):
            if not _stopping.is_set():
                self.finished = threading.Event()
                _receivers.append(self)
                try:
                    super().capture(*args, **kwargs)
                finally:
                    self.finished.set()
            # Flower's thread would capture again with a new queue.
            _stopping.wait()
            threading.Event().wait()

    return StoppingReceiver


def stop_receivers():
    _stopping.set()
    for receiver in _receivers:
        receiver.should_stop = True
    for receiver in _receivers:
        receiver.finished.wait(STOP_WAIT)


def _rows_as_text(write):
    """`write` for a handler whose JSON answer is {"data": [row, ...]}, each row's strings escaped."""
    def escaped(self, chunk):
        if isinstance(chunk, dict) and isinstance(chunk.get("data"), list):
            chunk = dict(chunk, data=[as_text(row) for row in chunk["data"]])
        return write(self, chunk)
    return escaped


def as_text(value, depth=0):
    """`value` with every string in it, through lists and dicts, escaped for HTML.

    Nesting past MAX_DEPTH becomes an empty text: no column is that deep.
    """
    if isinstance(value, str):
        return html.escape(value)
    if not isinstance(value, (list, tuple, dict)):
        return value
    if depth >= MAX_DEPTH:
        return ""
    if isinstance(value, dict):
        return {key: as_text(item, depth + 1) for key, item in value.items()}
    return [as_text(item, depth + 1) for item in value]

"""What quop.monitor changes in Flower, which runs in its process.

- A stopped Flower removes its event queue. Flower's event thread never
  ends its consumer: the process just exits under it, so the queue stays
  bound (in the embedded broker, under var/broker/control/) and workers keep
  writing heartbeats and events into it until it expires. Here the receiver
  is told to stop when the process exits, and its consumer is cancelled,
  which deletes the queue (it is declared auto-delete).
- Failures show their exception in the task list. Flower's list puts the
  exception column into the page as HTML while its other columns are
  escaped; the text comes from the task's input (a path, a URL), so it is
  escaped here before it reaches the list. The task's own page escapes it
  already.
"""
import atexit
import copy
import html
import threading

# How long the exiting process waits for the receiver to cancel its consumer;
# it looks at its flag about once a second.
STOP_WAIT = 5.0

_stopping = threading.Event()
_receivers = []


def install():
    import flower.events
    from flower.views.tasks import TasksDataTable

    flower.events.EventReceiver = _receiver_class(flower.events.EventReceiver)
    TasksDataTable.format_task = _escaping_exception(TasksDataTable.format_task)
    atexit.register(stop_receivers)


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


def _escaping_exception(format_task):
    def escaped(self, task):
        uuid, shown = format_task(self, task)
        if getattr(shown, "exception", None):
            # A copy: the task itself is Flower's state, shown escaped on its own page.
            shown = copy.copy(shown)
            shown.exception = html.escape(shown.exception)
        return uuid, shown
    return escaped

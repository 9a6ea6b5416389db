"""What the monitor changes in Flower's own page scripts and style, served in place of Flower's files.

- Alerts show text. Flower's page script puts each alert's message into the
  page as HTML, and the messages repeat what the API was asked about: a
  worker's name (Grow, Shrink, Shut down...), a task's id (Revoke), which
  come from the broker. Its replacement below builds the alert from
  elements and sets the message as text; an answer that is a whole page
  (Flower's 404 page) shows the words of that page, read from a document
  that runs nothing.
- The task list follows the tasks: it reloads its rows every second, as
  Flower's worker list does, keeping its page, order and search
  (`?autorefresh=0` stops it, `?autorefresh=5` makes it every 5 seconds).
- The task list fits a laptop's window: long texts wrap inside their
  columns rather than pushing the Exception column out of sight.

The files are Flower's, changed when first asked for; a change that no
longer finds its place (another Flower) stops the monitor at start in one
line, rather than serving a page that shows markup again.
"""
import os
import re

SHOW_ALERT = re.compile(r"\n    function show_alert\(message, type\) \{\n.*?\n    \}\n", re.S)
PARSED_ALERT = re.compile(r"show_alert\(\$\(data\.responseText\)\.text\(\), ")

ALERT_AS_TEXT = r"""
    // quop.monitor: a message repeats names and ids from the broker, so it goes in as text.
    function show_alert(message, type) {
        var alert = document.createElement('div'),
            text = document.createElement('div'),
            close = document.createElement('button');
        alert.className = 'alert alert-' + type + ' alert-dismissible';
        alert.setAttribute('role', 'alert');
        text.textContent = alert_text(message);
        close.type = 'button';
        close.className = 'btn-close';
        close.setAttribute('data-bs-dismiss', 'alert');
        close.setAttribute('aria-label', 'Close');
        alert.appendChild(text);
        alert.appendChild(close);
        alertContainer.appendChild(alert);
    }

    // A whole page (Flower's 404 page) gives its words; DOMParser's document runs and loads nothing.
    function alert_text(message) {
        var text = message === undefined || message === null ? '' : String(message);
        if (!/^\s*<!doctype html/i.test(text)) {
            return text;
        }
        var page = new DOMParser().parseFromString(text, 'text/html'),
            words = page.querySelector('.col-12') || page.body;
        return words ? words.textContent.replace(/\s+/g, ' ').trim() : '';
    }
"""

TASKS_FOLLOWED = r"""
// quop.monitor: the task list reloads its rows, keeping its page, order and search.
jQuery(function ($) {
    "use strict";
    var table = $('#tasks-table'),
        every = Number(new URLSearchParams(window.location.search).get('autorefresh') || 1),
        waiting = false;
    if (!table.length || !(every > 0)) {
        return;
    }
    table.on('preXhr.dt', function () { waiting = true; });
    table.on('xhr.dt', function () {
        waiting = false;
        // New rows' wrapped texts change the columns' widths: once drawn, the header follows them.
        setTimeout(function () { table.DataTable().columns.adjust(); }, 0);
    });
    setInterval(function () {
        if (!waiting && !document.hidden) {
            table.DataTable().ajax.reload(null, false);
        }
    }, every * 1000);
});
"""

TASKS_FIT = r"""
/* quop.monitor: the task list fits the window; long texts wrap inside their columns. */
#tasks-table {
  font-size: 0.8rem;
}
#tasks-table td.text-nowrap,
#tasks-table td.overflow-auto,
#tasks-table td {
  white-space: normal !important;
  overflow-wrap: anywhere;
  max-width: none;
  min-width: 6em;
}
#tasks-table td > a[href*="/task/"] {
  white-space: nowrap;
}
"""


class FlowerChanged(RuntimeError):
    """Flower's page script is not the one these changes were made for."""


def _replace_once(pattern, replacement, text, what):
    changed, count = pattern.subn(lambda _: replacement, text)
    if count != 1:
        raise FlowerChanged(f"Flower's flower.js has changed ({what} found {count} times, once expected); "
                            "install the Flower of requirements-monitor.txt")
    return changed


def changed_script(text):
    text = _replace_once(SHOW_ALERT, ALERT_AS_TEXT, text, "show_alert")
    text = _replace_once(PARSED_ALERT, "show_alert(data.responseText, ", text, "an alert of parsed HTML")
    return text + TASKS_FOLLOWED


def changed_style(text):
    return text + TASKS_FIT


CHANGES = {"js/flower.js": changed_script, "css/flower.css": changed_style}


def changed_files(static_path):
    """{absolute path: its new bytes} for the files of Flower's static folder that change."""
    changed = {}
    for name, change in CHANGES.items():
        # The path as Tornado's handler makes it.
        path = os.path.abspath(os.path.join(static_path, name))
        with open(path, encoding="utf-8") as original:
            changed[path] = change(original.read()).encode()
    return changed


def static_handler(base, static_path):
    """A StaticFileHandler class (`base` or a subclass) that serves the changed files in place of Flower's.

    Tornado's static_url hashes what get_content returns, so a browser that
    kept Flower's file under its long cache asks for the new one.
    """
    changed = changed_files(static_path)

    class ChangedStaticFiles(base):
        @classmethod
        def get_content(cls, abspath, start=None, end=None):
            if abspath in changed:
                return changed[abspath][start:end]
            return super().get_content(abspath, start, end)

        def get_content_size(self):
            if self.absolute_path in changed:
                return len(changed[self.absolute_path])
            return super().get_content_size()

    return ChangedStaticFiles
